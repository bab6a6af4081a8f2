// The pure parts of the access-control module: list functions, forms, record JSON,
// policy lines, menu data files and the log query's time texts.
#include <gtest/gtest.h>

#include "internal/mods/rbac/biz/logger.h"
#include "internal/mods/rbac/biz/menu.h"
#include "internal/mods/rbac/biz/menu_file.h"
#include "internal/mods/rbac/biz/policy.h"
#include "internal/mods/rbac/biz/role.h"
#include "internal/mods/rbac/biz/user.h"
#include "internal/mods/rbac/password_routes.h"
#include "internal/mods/rbac/schema/login.h"
#include "internal/mods/rbac/schema/menu.h"
#include "internal/mods/rbac/schema/role.h"
#include "internal/mods/rbac/schema/user.h"
#include "pkg/answer/response.h"
#include "pkg/datetime/datetime.h"
#include "pkg/record/bind.h"

namespace {

using rbac::schema::Menu;
using rbac::schema::Menus;

// Builds a time from seconds since the epoch plus milliseconds: At(9, 900) is 9.9 seconds, which
// lets a case differ within one second.
record::Time At(int64_t seconds, int64_t millis = 0) {
  return record::Time(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

// Makes a menu whose parent_id agrees with its path. The path lists the ancestors from the top
// down, each id followed by a dot; an empty path leaves parent_id empty, as for a top menu.
std::shared_ptr<Menu> M(std::string id, std::string parent_path, int64_t sequence = 0,
                        record::Time created = {}) {
  auto m = std::make_shared<Menu>();
  m->id = std::move(id);
  m->parent_path = std::move(parent_path);
  if (!m->parent_path.empty()) {
    std::string_view p = m->parent_path;
    // Cuts the closing dot so that rfind meets the separator before the last id: "A.a1." becomes
    // "A.a1" and yields "a1", while "A." has no dot left and yields "A". A path without the
    // closing dot would lose the last letter of its id.
    p.remove_suffix(1);
    auto dot = p.rfind('.');
    m->parent_id = std::string(dot == std::string_view::npos ? p : p.substr(dot + 1));
  }
  m->sequence = sequence;
  m->created_at = created;
  return m;
}

std::vector<std::string> IDs(const Menus& l) {
  std::vector<std::string> out;
  for (const auto& m : l) out.push_back(m->id);
  return out;
}

// The 9.9 and 9.1 second pair has equal sequences and falls within the same second, so Less must
// answer false although the times differ.
TEST(Menus, LessOrdersBySequenceThenCreationSecond) {
  struct Case {
    int64_t seq_i, seq_j;
    record::Time at_i, at_j;
    bool less;
  } cases[] = {
      {2, 1, At(0), At(9), true},  // larger sequence first
      {1, 2, At(9), At(0), false},
      {1, 1, At(10), At(9), true},            // then later creation
      {1, 1, At(9, 900), At(9, 100), false},  // within one second: no order
  };
  for (const auto& c : cases) {
    Menu i, j;
    i.sequence = c.seq_i, j.sequence = c.seq_j, i.created_at = c.at_i, j.created_at = c.at_j;
    EXPECT_EQ(rbac::schema::Less(i, j), c.less) << c.seq_i << " " << c.seq_j;
  }
}

// Ids are collected in the order met, leaving out those already seen as a menu or an ancestor. In
// the fourth case x gives A and B, y adds C, and the second x is passed over, so its Z never
// appears. In the last case B is listed first, so the path of x adds nothing after A.
TEST(Menus, SplitParentIDs) {
  struct Case {
    Menus in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{M("c", "A."), M("A", "")}, {"A"}},  // A is named although it is in the list
      {{M("A", ""), M("c", "A.")}, {}},     // A came first: already seen
      {{M("x", "A.B."), M("y", "A.C."), M("x", "Z.")}, {"A", "B", "C"}},  // a repeated id is skipped whole
      {{M("B", "A."), M("x", "A.B.")}, {"A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rbac::schema::SplitParentIDs(c.in), c.want);
}

// Checks nesting, the order of siblings and what happens to menus whose parent is not in the list:
// "orphan" and "lost" vanish without an error instead of moving to the top.
TEST(Menus, ToTree) {
  EXPECT_TRUE(rbac::schema::ToTree({}).empty());
  EXPECT_TRUE(rbac::schema::ToTree({M("orphan", "gone.")}).empty());

  Menus list{M("A", "", 3), M("B", "", 2), M("a1", "A."), M("a2", "A."), M("x", "A.a1."), M("lost", "Q.")};
  Menus tree = rbac::schema::ToTree(list);
  ASSERT_EQ(IDs(tree), (std::vector<std::string>{"A", "B"}));
  // Stops the test here if there are no children, since the next lines dereference the optional.
  ASSERT_TRUE(tree[0]->children);
  EXPECT_EQ(IDs(*tree[0]->children), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(IDs(*(*tree[0]->children)[0]->children), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(tree[1]->children);  // null, not []: the menu has none

  // The tree is rebuilt, not appended to, when asked again.
  tree = rbac::schema::ToTree(list);
  // The second call gets the same shared menu objects, so children left from the first call would
  // make this 4 if they were appended to.
  EXPECT_EQ(tree[0]->children->size(), 2u);

  // A menu naming itself as its parent is dropped instead of hanging below itself.
  auto self = M("S", "");
  // Set by hand because M derives parent_id from the path, which is empty here. The menu therefore
  // looks like a top one by its path, and parent_id alone must keep it out of the tree.
  self->parent_id = "S";
  EXPECT_TRUE(rbac::schema::ToTree({self}).empty());
}

template <typename Form>
errors::Err Bind(const std::string& body) {
  // The form is thrown away, as the table below needs just the error. Being a template with one
  // signature, Bind gives each form type a function that fits the same pointer field.
  Form f;
  return record::BindJSON(body, &f);
}

// Covers two separate steps: the declared rules that run while JSON is bound, then the checks made
// by Validate. Messages name the form and the C++ style field, such as UserForm.Roles, not the
// JSON key. An empty roles list passes "required" while null fails it, and the 65-letter name is
// one past a limit of 64.
TEST(Forms, BindingRulesAndValidation) {
  struct Case {
    errors::Err (*bind)(const std::string&);
    std::string body;
    std::string bind_error;  // "" when binding passes
  } cases[] = {
      {Bind<rbac::schema::LoginForm>, R"({"username":"u","password":"p","captcha_id":"i"})",
       "Key: 'LoginForm.CaptchaCode' Error:Field validation for 'CaptchaCode' failed on the 'required' tag"},
      {Bind<rbac::biz::UserForm>, R"({"username":"u","name":"n","status":"activated","roles":[]})", ""},
      {Bind<rbac::biz::UserForm>, R"({"username":"u","name":"n","status":"activated","roles":null})",
       "Key: 'UserForm.Roles' Error:Field validation for 'Roles' failed on the 'required' tag"},
      {Bind<rbac::biz::UserForm>, R"({"username":"u","name":"n","status":"on","roles":[]})",
       "Key: 'UserForm.Status' Error:Field validation for 'Status' failed on the 'oneof' tag"},
      {Bind<rbac::biz::RoleForm>, R"({"code":"c","name":"n","status":"enabled"})", ""},
      {Bind<rbac::biz::MenuForm>, R"({"code":"c","name":"n","type":"tab","status":"enabled"})",
       "Key: 'MenuForm.Type' Error:Field validation for 'Type' failed on the 'oneof' tag"},
      {Bind<rbac::schema::UpdateCurrentUser>, R"({"name":")" + std::string(65, 'x') + R"("})",
       "Key: 'UpdateCurrentUser.Name' Error:Field validation for 'Name' failed on the 'max' tag"},
  };
  for (const auto& c : cases) {
    auto err = c.bind(c.body);
    EXPECT_EQ(err ? err.Message() : "", c.bind_error) << c.body;
  }

  rbac::biz::UserForm uf;
  for (auto [email, ok] : {std::pair{"", true}, {"a@b.cn", true}, {"x", false}}) {
    // Assigns the whole record again on each round, so the address under test is the one thing
    // that varies. Roles is set to an empty list, which counts as present.
    uf.values = {.username = "u", .name = "n", .status = "activated", .roles = rbac::schema::UserRoles{}};
    uf.values.email = email;
    auto err = uf.Validate();
    EXPECT_EQ(!err, ok) << email;
    if (err) {
      EXPECT_EQ(errors::As(err)->detail, "Invalid email address");
    }
  }
  rbac::biz::MenuForm mf;
  mf.values = {.code = "c", .name = "n", .type = "page", .status = "enabled"};
  // Properties is a text that must itself hold JSON: empty is accepted, an object is accepted, and
  // a lone brace is refused.
  for (auto [props, ok] : {std::pair{"", true}, {R"({"icon":"user"})", true}, {"{", false}}) {
    mf.values.properties = props;
    auto err = mf.Validate();
    EXPECT_EQ(!err, ok) << props;
    if (err) {
      EXPECT_EQ(errors::As(err)->detail, "invalid properties");
    }
  }

  rbac::schema::LoginForm lf{" admin\t", " pass ", "id", " 1234 "};
  // Trimming takes tabs as well as blanks, from the user name and the captcha code.
  lf.Trim();
  EXPECT_EQ(lf.username, "admin");
  EXPECT_EQ(lf.password, " pass ");  // passwords are never trimmed
  EXPECT_EQ(lf.captcha_code, "1234");
}

// Pins the JSON that clients read: which keys appear, how they are spelled and that unloaded lists
// are written as null.
TEST(Records, JSONKeys) {
  rbac::schema::User u;
  u.id = "u1";
  u.password = "$2b$10$secret";
  u.company_id = 7;
  std::string out = util::MarshalToString(u);
  // Looks for the key and for a piece of the value, so the hash would also be noticed under
  // another key.
  EXPECT_EQ(out.find("password"), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_NE(out.find(R"("companyId":7)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("roles":null)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("created_at":)"), std::string::npos) << out;

  Menu m;
  out = util::MarshalToString(m);
  // One search text spans four neighbouring keys, so this also fixes their order: parent_id,
  // parent_path, children, created_at.
  EXPECT_NE(out.find(R"("parent_id":"","parent_path":"","children":null,"created_at")"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("resources":null)"), std::string::npos) << out;

  rbac::schema::UserRole link;
  // The role name has no column of its own, yet it must still be written to JSON.
  link.role_name = "Admin";
  EXPECT_NE(util::MarshalToString(link).find(R"("role_name":"Admin")"), std::string::npos);
}

// Checks the policy text made for one role and the ids of the resources left out of it.
TEST(Policy, LinesOfARole) {
  using rbac::schema::MenuResource;
  auto r = [](std::string id, std::string method, std::string path) {
    auto x = std::make_shared<MenuResource>();
    x->id = std::move(id), x->method = std::move(method), x->path = std::move(path);
    return x;
  };
  std::vector<std::string> skipped;
  // Resources a and b give the same line twice, so duplicates are kept. Left out are d with no
  // method, e whose path lacks the leading slash, f whose comma would split the path into two
  // fields, and g with no path.
  std::string lines = rbac::biz::PolicyLines(
      "R1",
      {r("a", "GET", "/api/v1/users"), r("b", "GET", "/api/v1/users"), r("c", "PUT", "/api/v1/users/:id"),
       r("d", "", "/api/v1/x"), r("e", "GET", "api/v1/x"), r("f", "GET", "/api/v1/a,b"), r("g", "GET", "")},
      &skipped);
  // Each line ends with a blank before the newline, and the comparison is exact, so that blank
  // counts.
  EXPECT_EQ(lines,
            "p, R1, /api/v1/users, GET \np, R1, /api/v1/users, GET \np, R1, /api/v1/users/:id, PUT \n");
  EXPECT_EQ(skipped, (std::vector<std::string>{"d", "e", "f", "g"}));
}

// Reads the same menu from both formats. JSON spells the key parent_id while YAML spells it
// parentid, and both must fill the same member.
TEST(MenuFile, JSONAndYAMLKeys) {
  const std::string json = R"([{"id":"m1","code":"sys","name":"System","sequence":5,"parent_id":"ignored",
    "children":[{"code":"user","name":"Users","type":"page","resources":[{"id":"r1","method":"GET","path":"/api/v1/users"}]}]}])";
  const std::string yaml = R"(
- id: m1
  code: sys
  name: System
  sequence: 5
  parentid: ignored
  createdat: 2024-03-05T14:07:09+08:00
  children:
    - code: user
      name: Users
      type: page
      resources:
        - id: r1
          method: GET
          path: /api/v1/users
)";
  for (bool is_yaml : {false, true}) {
    auto parsed = rbac::biz::ParseMenuFile(is_yaml ? yaml : json, is_yaml, "menu");
    ASSERT_TRUE(parsed.ok()) << parsed.err().Message();
    const Menus& items = *parsed;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->id, "m1");
    EXPECT_EQ(items[0]->sequence, 5);
    EXPECT_EQ(items[0]->parent_id, "ignored");
    ASSERT_TRUE(items[0]->children);
    const auto& child = *(*items[0]->children)[0];
    EXPECT_EQ(child.code, "user");
    ASSERT_TRUE(child.resources);
    EXPECT_EQ((*child.resources)[0]->path, "/api/v1/users");
    if (is_yaml) {
      // Only the YAML text carries a creation time. 14:07:09 at +08:00 is 06:07:09 UTC, which is
      // 1709618829 seconds after the epoch.
      EXPECT_EQ(items[0]->created_at, At(1709618829));
    }
  }

  auto bad = rbac::biz::ParseMenuFile("{", false, "/x/menu.json");
  ASSERT_FALSE(bad.ok());
  // A search that may match at position 0 alone is a starts-with test. The rest of the message is
  // the parser's own wording and is left open.
  EXPECT_EQ(bad.err().Message().rfind("Unmarshal JSON file '/x/menu.json' failed: ", 0), 0u)
      << bad.err().Message();
  bad = rbac::biz::ParseMenuFile("- [", true, "/x/menu.yaml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message().rfind("Unmarshal YAML file '/x/menu.yaml' failed: ", 0), 0u)
      << bad.err().Message();
}

// YAML is read as the JSON it stands for: a plain scalar that fills a text stays the
// text as written, one that fills a number is a number only where JSON has one.
TEST(MenuFile, YAMLScalars) {
  // The name member labels the case, so the menu's expected name is held in title. The rows show
  // 007 and 1.50 kept as written, ~ read as an empty text, Sequence matched whatever its case, and
  // the unknown key colour ignored.
  struct Case {
    std::string name, yaml;
    std::string code, title, description;  // code, name, description of the one menu
    int64_t sequence = 0;
    bool fails = false;
  } cases[] = {
      {"numbers and words in texts", "- {code: 007, name: yes, description: 1.50, sequence: 12}", "007",
       "yes", "1.50", 12},
      {"true, a number and null in texts", "- {code: true, name: 12, description: ~}", "true", "12", ""},
      {"tagged and quoted", "- {code: !!str 5, name: '5', sequence: -3}", "5", "5", "", -3},
      {"no key of the record", "- {code: a, Sequence: 4, colour: red}", "a", "", "", 4},
      {"a quoted number where a number belongs", "- {code: a, sequence: '7'}", "", "", "", 0, true},
      {"not a JSON number", "- {code: a, sequence: 0x10}", "", "", "", 0, true},
      {"a mapping where a text belongs", "- {code: {a: 1}}", "", "", "", 0, true},
      {"not a list of menus", "code: a", "", "", "", 0, true},
      // Aliases: a node repeated past all proportion, and a node inside itself.
      {"repeated aliases",
       "- code: a\n  u: &a [x, x, x, x, x, x, x, x]\n  v: &b [*a, *a, *a, *a, *a, *a, *a, *a]\n"
       "  w: &c [*b, *b, *b, *b, *b, *b, *b, *b]\n  x: &d [*c, *c, *c, *c, *c, *c, *c, *c]\n"
       "  y: [*d, *d, *d, *d, *d, *d, *d, *d]\n",
       "", "", "", 0, true},
      {"a menu inside itself", "- &m {code: a, children: [*m]}", "", "", "", 0, true},
  };
  for (const auto& c : cases) {
    auto parsed = rbac::biz::ParseMenuFile(c.yaml, true, "menu.yml");
    // A failing case ends here, since there is no menu to compare. The repeated aliases multiply
    // by 8 at each step, 8, 64, 512, 4096 and then 32768 scalars, and must give an error instead
    // of being accepted as an unknown key.
    if (c.fails) {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.err().Message().rfind("Unmarshal YAML file 'menu.yml' failed: ", 0), 0u)
          << c.name << ": " << parsed.err().Message();
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.err().Message();
    ASSERT_EQ(parsed->size(), 1u) << c.name;
    const auto& m = *(*parsed)[0];
    EXPECT_EQ(m.code, c.code) << c.name;
    EXPECT_EQ(m.name, c.title) << c.name;
    EXPECT_EQ(m.description, c.description) << c.name;
    EXPECT_EQ(m.sequence, c.sequence) << c.name;
  }
}

// Accepts a zoneless text as local time and a text with a zone as that instant.
TEST(LoggerQuery, TimeTexts) {
  // 2024-03-05 14:07:09 in the local zone, whatever it is.
  record::Time local{};
  // The text is parsed and formatted back in the local zone, so the check holds on a machine in
  // any zone; comparing with a fixed instant would not.
  ASSERT_TRUE(rbac::biz::ParseLogTime("2024-03-05 14:07:09", &local));
  EXPECT_EQ(datetime::Format(local, "%Y-%m-%d %H:%M:%S"), "2024-03-05 14:07:09");

  record::Time t{};
  ASSERT_TRUE(rbac::biz::ParseLogTime("2024-03-05T06:07:09Z", &t));
  EXPECT_EQ(t, At(1709618829));
  // The half second must survive: 14:07:09.5 at +08:00 is 500 milliseconds after the instant
  // checked above.
  ASSERT_TRUE(rbac::biz::ParseLogTime("2024-03-05T14:07:09.5+08:00", &t));
  EXPECT_EQ(t, At(1709618829, 500));
  // Refused are an empty text, a missing time, missing seconds, month 13, another field order and
  // a trailing blank, so the whole text has to match.
  for (const char* bad : {"", "2024-03-05", "2024-03-05 14:07", "2024-13-05 14:07:09", "05/03/2024 14:07:09",
                          "2024-03-05 14:07:09 "}) {
    EXPECT_FALSE(rbac::biz::ParseLogTime(bad, &t)) << bad;
  }
}

// Method and path decide together: POST to login waits, GET to it does not. The near misses
// users-import and apps/login show that neither a shared beginning nor a shared ending of the path
// is enough.
TEST(PasswordRoutes, WhichWaitForBcrypt) {
  struct Case {
    const char* method;
    const char* path;
    bool want;
  } cases[] = {
      {"POST", "/api/v1/login", true},
      {"PUT", "/api/v1/current/password", true},
      {"POST", "/api/v1/users", true},
      {"PUT", "/api/v1/users/cl5v5rg2c3rd0000abcd", true},
      {"PATCH", "/api/v1/users/cl5v5rg2c3rd0000abcd/reset-pwd", true},
      {"GET", "/api/v1/users", false},
      {"DELETE", "/api/v1/users/x", false},
      {"POST", "/api/v1/users-import", false},
      {"PUT", "/api/v1/current/user", false},
      {"GET", "/api/v1/login", false},
      {"POST", "/api/v1/apps/login", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rbac::WaitsForPasswordHash(c.method, c.path), c.want) << c.method << " " << c.path;
}

}  // namespace
