// Menus over every engine: subtree moves and status cascades, the refused move under
// itself, code-path and name-search trees, subtree deletes, and seeding from a file.
#include <fstream>
#include <map>

#include "internal/mods/rbac/biz/policy.h"
#include "internal/mods/rbac/test_fixture.h"

namespace {

using rbactest::RBACTest;

// The tests write menus through the HTTP routes and mostly read them back with a fresh GET, so
// what they compare is the stored state and not the answer to the write.
class MenuTest : public RBACTest {
 protected:
  // On any status but 200 this records a failure and returns a JSON null without ending the test,
  // so a caller that goes on to read an object from the value still needs the GET to have
  // succeeded.
  boost::json::value Menu(const std::string& id) {
    auto a = Root("GET", "/api/v1/menus/" + id);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.data() : boost::json::value();
  }
  // Moves or re-statuses menu id, keeping its code and name.
  modtest::Answer Put(const std::string& id, const std::string& parent_id,
                      const std::string& status = "enabled") {
    // The current menu is read first because the PUT body carries code and name as well. The body
    // is joined without escaping, so ids, codes and names must hold no quotes or backslashes. The
    // type is fixed to "page", and an empty parent_id means the top level.
    auto m = Menu(id);
    return Root("PUT", "/api/v1/menus/" + id,
                R"({"code":")" + Str(m, "code") + R"(","name":")" + Str(m, "name") +
                    R"(","type":"page","status":")" + status + R"(","parent_id":")" + parent_id + R"("})");
  }
  // An Err tests true when it holds an error, hence EXPECT_FALSE. An absent stamp and an empty one
  // both come back as "".
  std::string Stamp() {
    std::string v;
    bool found = false;
    EXPECT_FALSE(s_->cache->Get(util::Background(), rbac::biz::kPolicyStampNS, rbac::biz::kPolicyStampKey, &v,
                                &found));
    return found ? v : "";
  }
  // Called before a write under test, so that a stamp found afterwards can have come from that
  // write alone.
  void ClearStamp() {
    (void)s_->cache->Delete(util::Background(), rbac::biz::kPolicyStampNS, rbac::biz::kPolicyStampKey);
  }

  // The codes (names where there is none) of a tree, depth first: "a(child,child)".
  static std::string Shape(const boost::json::value& list) {
    // A leaf has null children and gets no parentheses: sys with the leaves add and axd below it
    // gives "sys(add,axd)". The list itself must be an array, so an empty tree has to be answered
    // as [] to give "".
    std::string out;
    for (const auto& m : list.as_array()) {
      if (!out.empty()) out += ",";
      std::string code = Str(m, "code");
      out += code.empty() ? Str(m, "name") : code;
      const auto& children = m.as_object().at("children");
      if (!children.is_null()) out += "(" + Shape(children) + ")";
    }
    return out;
  }
};

// The chain is a > m > c > d, with b beside a. A parent_path holds the ids of the ancestors from
// the top down, each followed by a dot and without the menu's own id, so d starts with "a.m.c." in
// terms of ids.
TEST_P(MenuTest, SubtreeMovesAndStatusCascades) {
  std::string a = NewMenu("a"), b = NewMenu("b");
  std::string m = NewMenu("m", a), c = NewMenu("c", m), d = NewMenu("d", c);
  EXPECT_EQ(Str(Menu(d), "parent_path"), a + "." + m + "." + c + ".");

  // The moves build on each other: m goes from a to b, then to the top level, then back to a. The
  // middle step covers the empty path, where c's path shrinks to "m." and d's to "m.c.", and the
  // last one has to grow the prefix again from nothing.
  struct Step {
    std::string parent;  // the new parent of m
    std::string m_path, c_path, d_path;
  } steps[] = {
      {b, b + ".", b + "." + m + ".", b + "." + m + "." + c + "."},
      {"", "", m + ".", m + "." + c + "."},
      {a, a + ".", a + "." + m + ".", a + "." + m + "." + c + "."},
  };
  for (const auto& st : steps) {
    ClearStamp();
    auto r = Put(m, st.parent);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Str(Menu(m), "parent_id"), st.parent);
    EXPECT_EQ(Str(Menu(m), "parent_path"), st.m_path);
    EXPECT_EQ(Str(Menu(c), "parent_path"), st.c_path);
    // The move rewrites the paths of descendants, but their direct parent stays the same.
    EXPECT_EQ(Str(Menu(c), "parent_id"), m);
    EXPECT_EQ(Str(Menu(d), "parent_path"), st.d_path);
    EXPECT_FALSE(Stamp().empty()) << "an update writes the change stamp";
  }

  // Disabling m disables its subtree; enabling it enables the whole subtree again, also
  // a descendant disabled on its own. Menus outside stay as they are.
  ASSERT_EQ(Put(c, m, "disabled").status, 200);
  // d was not named in the request; its status changed because its parent c was disabled.
  EXPECT_EQ(Str(Menu(d), "status"), "disabled");
  // The current parent a is passed again so that the status alone changes. An empty parent here
  // would also move m to the top level.
  ASSERT_EQ(Put(m, a, "disabled").status, 200);
  for (const auto& id : {m, c, d}) EXPECT_EQ(Str(Menu(id), "status"), "disabled");
  ASSERT_EQ(Put(m, a, "enabled").status, 200);
  for (const auto& id : {m, c, d}) EXPECT_EQ(Str(Menu(id), "status"), "enabled");
  // The cascade runs downwards, so neither the parent a nor the unrelated b takes part in it.
  EXPECT_EQ(Str(Menu(a), "status"), "enabled");
  EXPECT_EQ(Str(Menu(b), "status"), "enabled");
}

TEST_P(MenuTest, RefusesAMoveUnderItselfOrItsDescendants) {
  std::string a = NewMenu("a"), m = NewMenu("m", a), c = NewMenu("c", m), d = NewMenu("d", c);
  // The three targets are the menu itself, its child and its grandchild, so a check that compared
  // direct parents alone would let d through and close a loop.
  for (const auto& target : {m, c, d}) {
    auto r = Put(m, target);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.detail(), "Menu cannot be moved under itself or its descendants");
  }
  // After three refusals both the moved menu and the far end of its subtree must still have their
  // old paths, which shows that a refused move leaves nothing half written.
  EXPECT_EQ(Str(Menu(m), "parent_path"), a + ".");
  EXPECT_EQ(Str(Menu(d), "parent_path"), a + "." + m + "." + c + ".");
  auto tree = Root("GET", "/api/v1/menus");
  EXPECT_EQ(Shape(tree.data()), "a(m(c(d)))");
}

// The last argument of NewMenu is the sequence, which fixes the order in the expected shapes: sys
// (9) comes before other (1), user (5) before role (1), and add (2) before axd (1).
TEST_P(MenuTest, CodePathAndNameSearchTrees) {
  // sys(user(add, axd), role), other; a larger sequence sorts first.
  std::string sys = NewMenu("sys", "", "[]", "enabled", 9);
  std::string user = NewMenu("user", sys, "[]", "enabled", 5);
  NewMenu("add", user, "[]", "enabled", 2);
  NewMenu("axd", user, "[]", "enabled", 1);
  NewMenu("role", sys, "[]", "disabled", 1);
  NewMenu("other", "", "[]", "enabled", 1);

  // A code path is walked from the top level, so "user" alone is not found although sys has such a
  // child, and a failed walk names the path up to the first missing step: "sys.nope", not
  // "sys.nope.add". Empty steps are dropped, which makes ".sys..user." equal to "sys.user".
  // Results keep their ancestors but not the siblings on the way: "sys.user" shows sys without
  // role.
  struct Case {
    std::string query;
    int status;
    std::string shape_or_detail;
  } cases[] = {
      {"", 200, "sys(user(add,axd),role),other"},
      {"?code=sys", 200, "sys(user(add,axd),role)"},
      {"?code=sys.user", 200, "sys(user(add,axd))"},
      {"?code=.sys..user.", 200, "sys(user(add,axd))"},
      {"?code=sys.user.add", 200, ""},  // the subtree of a leaf is empty, and so is the tree
      {"?code=sys.nope.add", 404, "Menu not found by code 'sys.nope'"},
      {"?code=user", 404, "Menu not found by code 'user'"},
      {"?name=add", 200, "sys(user(add))"},
      {"?name=a_d", 200, "sys(user(add,axd))"},   // "_" matches any one character
      {"?name=user", 200, "sys(user(add,axd))"},  // a match comes with its subtree
      {"?name=role", 200, "sys(role)"},           // disabled menus are listed too
      {"?name=nothing", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Root("GET", "/api/v1/menus" + c.query);
    // Stops at a wrong status, because the branch below reads either the tree or the error detail
    // depending on it.
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Shape(r.data()), c.shape_or_detail) << c.query;
      // The tree is answered whole, so there is no paging total beside it.
      EXPECT_FALSE(r.json.as_object().contains("total"));
    } else {
      EXPECT_EQ(r.detail(), c.shape_or_detail) << c.query;
    }
  }
}

TEST_P(MenuTest, IncludeResourcesAndGet) {
  std::string a = NewMenu(
      "a", "", R"([{"method":"GET","path":"/api/v1/users"},{"method":"POST","path":"/api/v1/users"}])");
  std::string b = NewMenu("b");
  auto r = Root("GET", "/api/v1/menus?includeResources=true");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& m : r.data().as_array()) {
    const auto& res = m.as_object().at("resources");
    ASSERT_TRUE(res.is_array()) << "loaded resources are a list, [] when none";
    // Menu a was created with two resources and b with none, so the list must show both the filled
    // and the empty case.
    EXPECT_EQ(res.as_array().size(), Str(m, "id") == a ? 2u : 0u);
  }
  r = Root("GET", "/api/v1/menus");
  // Without includeResources the member is null, meaning not loaded, which a client can tell apart
  // from [] for a menu that has none.
  EXPECT_TRUE(r.data().as_array()[0].as_object().at("resources").is_null());
  auto one = Menu(a);
  // Reading a single menu loads its resources without being asked to.
  EXPECT_EQ(one.as_object().at("resources").as_array().size(), 2u);
  auto missing = Root("GET", "/api/v1/menus/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Menu not found");
}

TEST_P(MenuTest, CreateRulesAndAnswer) {
  std::string a = NewMenu("a");
  auto created = Root("POST", "/api/v1/menus",
                      R"({"code":"x","name":"x","type":"button","status":"enabled","parent_id":")" + a +
                          R"(","resources":[{"method":"GET","path":"/api/v1/x"}]})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(created.data().as_object().at("resources").is_null()) << "the answer does not carry resources";
  EXPECT_EQ(Str(created.data(), "parent_path"), a + ".");

  // Codes must be unique among the children of one parent. With "x" already under a, a second "x"
  // there is refused while one at the top level is accepted. The rows run in order and leave their
  // menus behind: the top-level "x" made by the second row is what the later move lands beside.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {R"({"code":"x","name":"y","type":"page","status":"enabled","parent_id":")" + a + R"("})", 400,
       "Menu code already exists at the same level"},
      {R"({"code":"x","name":"y","type":"page","status":"enabled"})", 200, ""},  // at another level
      {R"({"code":"y","name":"y","type":"page","status":"enabled","parent_id":"nope"})", 404,
       "Parent not found"},
      {R"({"code":"z","name":"z","type":"page","status":"enabled","properties":"{"})", 400,
       "invalid properties"},
  };
  for (const auto& c : cases) {
    auto r = Root("POST", "/api/v1/menus", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.detail(), c.detail);
  }
  // The code is checked when it changes, not when only the parent does: the "x" under a
  // moves to the top level, beside the other "x".
  auto moved = Put(Str(created.data(), "id"), "");
  EXPECT_EQ(moved.status, 200) << moved.body;

  // The menu service holds a pointer into the same settings object, so the change reaches it
  // without building the module again.
  Settings().menu.deny_operate = true;
  // The first path is spelled out as a std::string because the elements of a braced list must
  // share one type, here a tuple of const char*, std::string and const char*.
  for (auto [method, target, detail] :
       {std::tuple{"POST", std::string("/api/v1/menus"), "Menu creation is not allowed"},
        std::tuple{"PUT", "/api/v1/menus/" + a, "Menu update is not allowed"},
        std::tuple{"DELETE", "/api/v1/menus/" + a, "Menu deletion is not allowed"}}) {
    // Menu a still exists, so the 400 answers below come from the setting and not from a missing
    // menu.
    auto r = Root(
        method, target,
        method == std::string("DELETE") ? "" : R"({"code":"q","name":"q","type":"page","status":"enabled"})");
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.detail(), detail);
  }
}

TEST_P(MenuTest, DeleteRemovesTheSubtreeWithResourcesAndGrants) {
  const std::string res = R"([{"method":"GET","path":"/api/v1/users"}])";
  // Each of the four menus has one resource row, so four rows exist before the delete and the one
  // of keep must be left after it.
  std::string a = NewMenu("a", "", res), b = NewMenu("b", a, res), c = NewMenu("c", b, res);
  std::string keep = NewMenu("keep", "", res);
  // b is left out of the role although it lies between a and c, so the grants to be removed sit at
  // both the top and the bottom of the deleted subtree.
  std::string role = NewRole("r", {a, c, keep});
  // Creating the role wrote a stamp as well; without clearing it the check after the delete would
  // pass on the old one.
  ClearStamp();

  auto r = Root("DELETE", "/api/v1/menus/" + a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Stamp().empty());
  for (const auto& id : {a, b, c}) EXPECT_EQ(Root("GET", "/api/v1/menus/" + id).status, 404);
  EXPECT_EQ(Menu(keep).as_object().at("resources").as_array().size(), 1u);

  // Counts the rows in the table itself, since resources left behind by a deleted menu could not
  // be seen through the menu routes.
  auto resources =
      dbx::Query(s_->db, util::Background()).Model(rbac::schema::MenuResource::Describe()).Count();
  ASSERT_TRUE(resources.ok()) << resources.err().Message();
  EXPECT_EQ(*resources, 1);
  auto grants = Root("GET", "/api/v1/roles/" + role).data().as_object().at("menus").as_array();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(Str(grants[0], "menu_id"), keep);
  EXPECT_EQ(Root("DELETE", "/api/v1/menus/" + a).status, 404);
}

// ---- seeding

class SeedTest : public MenuTest {
 protected:
  // The id shows up a menu that was deleted and made again, and updated_at one that was written
  // again with the same values. Comparing code and name alone would miss both.
  struct Row {
    std::string id, code, name, parent_path, status, type;
    int64_t sequence;
    std::string updated_at;
    bool operator==(const Row&) const = default;
  };
  // Sorting by id gives two snapshots the same row order, so they can be compared as whole
  // vectors.
  std::vector<Row> Snapshot() {
    std::vector<std::shared_ptr<rbac::schema::Menu>> menus;
    EXPECT_FALSE(dbx::Query(s_->db, util::Background())
                     .Model(rbac::schema::Menu::Describe())
                     .Order(s_->db->Quote("id"))
                     .Find(&menus));
    std::vector<Row> out;
    for (const auto& m : menus)
      out.push_back({m->id, m->code, m->name, m->parent_path, m->status, m->type, m->sequence,
                     std::to_string(m->updated_at.time_since_epoch().count())});
    return out;
  }
  int64_t ResourceCount() {
    auto n = dbx::Query(s_->db, util::Background()).Model(rbac::schema::MenuResource::Describe()).Count();
    EXPECT_TRUE(n.ok()) << n.err().Message();
    return n.ok() ? *n : 0;
  }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = work_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a seeder opens it. Writing to the same name again replaces the old text.
    std::ofstream(p) << text;
    return p.string();
  }
  errors::Err Seed(const std::string& file) {
    return rbac_->MenuSeeder->InitFromFile(util::Background(), file);
  }
};

TEST_P(SeedTest, ApplyingTheSameFileTwiceChangesNothing) {
  const std::string json = R"([
    {"code":"sys","name":"System","type":"page","children":[
      {"code":"user","name":"Users","type":"page","resources":[
        {"method":"GET","path":"/api/v1/users"},{"id":"res-user-add","method":"POST","path":"/api/v1/users"}]},
      {"name":"Roles","type":"page","sequence":7},
      {"id":"menu-logs","code":"logs","name":"Logs","type":"page","status":"disabled"}]},
    {"code":"other","name":"Other","type":"page"}])";
  const std::string yaml = R"(
- code: sys
  name: System
  type: page
  children:
    - code: user
      name: Users
      type: page
      resources:
        - method: GET
          path: /api/v1/users
        - id: res-user-add
          method: POST
          path: /api/v1/users
    - name: Roles
      type: page
      sequence: 7
    - id: menu-logs
      code: logs
      name: Logs
      type: page
      status: disabled
- code: other
  name: Other
  type: page
)";
  // Both texts describe the same five menus and two resources, so one set of expectations serves
  // both formats.
  for (const auto& [name, text] : {std::pair{"menu.json", json}, {"menu.yml", yaml}}) {
    SCOPED_TRACE(name);
    // Empties the tables so that the YAML round creates its menus instead of matching those of the
    // JSON round.
    for (const auto* schema : {&rbac::schema::Menu::Describe(), &rbac::schema::MenuResource::Describe()})
      s_->Clear(*schema);
    std::string file = Write(name, text);
    ASSERT_FALSE(Seed(file));
    auto first = Snapshot();
    ASSERT_EQ(first.size(), 5u);
    // Items without a sequence take their place in the file: of n items the first gets n.
    EXPECT_EQ(Shape(Root("GET", "/api/v1/menus").data()), "sys(Roles,user,logs),other");
    // The top level has two items, giving System 2 and Other 1. Of the three children Users gets 3
    // and Logs 1, while Roles has its own 7 in place of the 2 its position would give, which is
    // why it is listed before user above.
    const std::map<std::string, int64_t> sequences{
        {"System", 2}, {"Other", 1}, {"Users", 3}, {"Roles", 7}, {"Logs", 1}};
    for (const auto& r : first) {
      EXPECT_EQ(r.sequence, sequences.at(r.name)) << r.name;
      EXPECT_EQ(r.status, r.name == "Logs" ? "disabled" : "enabled") << r.name;
    }
    // An id given in the file becomes the id of the stored menu.
    EXPECT_EQ(Str(Menu("menu-logs"), "code"), "logs");
    EXPECT_EQ(ResourceCount(), 2);

    ASSERT_FALSE(Seed(file));
    // One resource in the file has an id and the other has none, and Roles has no code, so the
    // second run has to recognise items by other means than an id or a code.
    EXPECT_EQ(Snapshot(), first) << "the second run changed menus";
    EXPECT_EQ(ResourceCount(), 2);
  }
}

TEST_P(SeedTest, FileChangesUpdateMatchedMenus) {
  std::string file = Write("menu.json", R"([{"code":"sys","name":"System","type":"page","sequence":3}])");
  ASSERT_FALSE(Seed(file));
  std::string id = Snapshot()[0].id;
  // Disabled by hand between the two runs, so that the second one has a status to turn back.
  ASSERT_EQ(Put(id, "", "disabled").status, 200);
  Write("menu.json",
        R"([{"code":"sys","name":"Settings","type":"page","sequence":4,"properties":"{\"x\":1}"}])");
  ASSERT_FALSE(Seed(file));
  // Read by the id from the first run: the item was matched by its code and updated in place,
  // although its name had changed.
  auto m = Menu(id);
  EXPECT_EQ(Str(m, "name"), "Settings");
  EXPECT_EQ(m.as_object().at("sequence").as_int64(), 4);
  EXPECT_EQ(Str(m, "status"), "enabled") << "an item without status stands for enabled";
  EXPECT_EQ(Str(m, "properties"), "") << "properties are stored on create only";
}

TEST_P(SeedTest, BadFiles) {
  EXPECT_FALSE(Seed((work_ / "missing.json").string())) << "a missing file only logs a warning";
  // The file type is taken from the extension with its case, so ".JSON" is refused although
  // ".json" is known. In the last row the first item is complete and the text breaks off in the
  // second; the snapshot at the end proves that the good item was not stored either.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"menu.JSON", "[]", "Unsupported file type '.JSON'"},
      {"menu", "[]", "Unsupported file type ''"},
      {"menu.json", R"([{"code":"a","name":"A","type":"page"},{"code":)", "Unmarshal JSON file '"},
  };
  for (const auto& c : cases) {
    auto err = Seed(Write(c.name, c.text));
    ASSERT_TRUE(err) << c.name;
    // rfind from position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
  }
  EXPECT_TRUE(Snapshot().empty()) << "a failed file leaves the menus as they were";
}

INSTANTIATE_TEST_SUITE_P(Engines, MenuTest, ::testing::ValuesIn(rbactest::Engines()), rbactest::ParamName);
// SeedTest derives from MenuTest, but parameterized tests belong to the fixture they name. This
// line therefore runs the seeding tests alone, and without it they would not run on any engine.
INSTANTIATE_TEST_SUITE_P(Engines, SeedTest, ::testing::ValuesIn(rbactest::Engines()), rbactest::ParamName);

}  // namespace
