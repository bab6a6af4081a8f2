// User and role management and the log query, on every engine.
#include <map>

#include "internal/mods/rbac/test_fixture.h"
#include "internal/mods/testing/conformance.h"
#include "pkg/apidoc/apidoc.h"
#include "pkg/datetime/datetime.h"
#include "pkg/logging/dbhook.h"

// Users and roles are resources of the common pattern (their lists keep their own
// parameters); the password never comes back, the links are replaced with the row.
QUENDO_RESOURCE_CONFORMANCE(
    User, {.prefix = "users",
           .schema = &rbac::schema::User::Describe(),
           .not_found = "User not found",
           .body = R"({"username":"ann","name":"Ann","password":"p","phone":"139",)"
                   R"("email":"a@b.cn","remark":"r","status":"activated","roles":[]})",
           .update_body = R"({"username":"bob","name":"Bob","status":"freezed","roles":[]})",
           .distinct = {"username"}});
// The update body leaves out menus, description and sequence, so the role update is also exercised
// with those keys absent, while the create body sends an empty menus list.
QUENDO_RESOURCE_CONFORMANCE(Role, {.prefix = "roles",
                                   .schema = &rbac::schema::Role::Describe(),
                                   .not_found = "Role not found",
                                   .body = R"({"code":"ops","name":"Ops","description":"d","sequence":3,)"
                                           R"("status":"enabled","menus":[]})",
                                   .update_body = R"({"code":"dev","name":"Dev","status":"disabled"})",
                                   .distinct = {"code"}});

namespace {

using rbactest::kOtherPwd;
using rbactest::kPwd;
using rbactest::RBACTest;

// Adds nothing to the fixture; the separate type gives these tests a suite name of their own,
// which the instantiation at the end runs once per engine.
class AdminTest : public RBACTest {};

// Walks users through create, list, update, password reset and delete. The steps share one
// database and build on each other: the case table leaves behind a user that a later filter
// counts, and kim has to keep both roles until the delete at the end.
TEST_P(AdminTest, Users) {
  std::string r1 = NewRole("r1", {}), r2 = NewRole("r2", {});
  // Created without a password: the default one (the digest the console sends).
  Settings().user.default_password = kPwd;
  // The empty password makes the service fall back to the default set just above, so the login
  // with kPwd below succeeds only if that default was hashed and stored.
  std::string kim = NewUser("kim", "", {r1, r2});
  std::string lee = NewUser("lee", kOtherPwd);
  EXPECT_EQ(Login("kim", kPwd).status, 200);

  auto list = Root("GET", "/api/v1/users?current=1&pageSize=10");
  ASSERT_EQ(list.status, 200) << list.body;
  // Just kim and lee are counted; the root account that sends these requests is not among the
  // listed users.
  EXPECT_EQ(list.json.at("total").as_int64(), 2);
  // Searches the raw body rather than a parsed field, so the word may not turn up anywhere in the
  // answer, neither as a key nor inside a value.
  EXPECT_EQ(list.body.find("password"), std::string::npos);
  const auto& users = list.data().as_array();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(Str(users[0], "username"), "lee") << "newest first";
  EXPECT_TRUE(users[0].as_object().at("roles").is_null()) << "a user without links keeps none";
  auto roles = users[1].as_object().at("roles").as_array();
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(Str(roles[0], "role_name"), "r1");

  auto one = Root("GET", "/api/v1/users/" + kim);
  ASSERT_EQ(one.status, 200);
  // The role link itself is still returned here, but its role_name is filled by the list query
  // alone, so a single read leaves it empty.
  EXPECT_EQ(Str(one.data().as_object().at("roles").as_array()[0], "role_name"), "") << "no join for one user";

  struct Case {
    std::string name, method, target, body;
    int status;
    std::string detail;
  } cases[] = {
      {"user name taken", "POST", "/api/v1/users",
       R"({"username":"kim","name":"x","status":"activated","roles":[]})", 400, "Username already exists"},
      {"display names may repeat", "POST", "/api/v1/users",
       R"({"username":"kim2","name":"kim","status":"activated","roles":[]})", 200, ""},
      {"bad address", "POST", "/api/v1/users",
       R"({"username":"x","name":"x","email":"x","status":"activated","roles":[]})", 400,
       "Invalid email address"},
      {"rename onto another", "PUT", "/api/v1/users/" + lee,
       R"({"username":"kim","name":"lee","status":"activated","roles":[]})", 400, "Username already exists"},
      {"update without password", "PUT", "/api/v1/users/" + lee,
       R"({"username":"lee","name":"Lee","status":"activated","roles":[{"role_id":")" + r2 + R"("}]})", 200,
       ""},
      {"unknown user", "PUT", "/api/v1/users/nope",
       R"({"username":"z","name":"z","status":"activated","roles":[]})", 404, "User not found"},
      {"unknown user's reset", "PATCH", "/api/v1/users/nope/reset-pwd", "", 404, "User not found"},
      {"unknown user's delete", "DELETE", "/api/v1/users/nope", "", 404, "User not found"},
      {"list filter", "GET", "/api/v1/users?status=sleeping", "", 400, ""},
  };
  // The cases run in order on the same data. The second one really creates kim2 with the display
  // name "kim", and the update without a password gives lee the role r2.
  for (const auto& c : cases) {
    auto a = Root(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    // The message is compared only for failures that state one; the list filter case leaves it
    // empty and checks just the 400.
    if (c.status != 200 && !c.detail.empty()) {
      EXPECT_EQ(a.detail(), c.detail) << c.name;
    }
  }
  EXPECT_EQ(Login("lee", kOtherPwd).status, 200) << "the stored hash stays without a form password";
  // The username filter matches part of the name: "ki" finds kim and kim2. The name filter keeps
  // both as well, since kim2 was created above with the display name "kim".
  EXPECT_EQ(Root("GET", "/api/v1/users?username=ki&name=kim").json.at("total").as_int64(), 2);

  ASSERT_EQ(
      Root("PUT", "/api/v1/users/" + lee,
           R"({"username":"lee","name":"Lee","password":")" + kPwd + R"(","status":"activated","roles":[]})")
          .status,
      200);
  EXPECT_EQ(Login("lee", kPwd).status, 200) << "a form password replaces the hash";
  ASSERT_EQ(Root("PUT", "/api/v1/current/password", "").status, 400);  // (root has no stored password)

  // Moves lee away from kPwd first. The default password is kPwd too, so without this step the
  // login after the reset would pass even if the reset did nothing.
  ASSERT_EQ(Root("PUT", "/api/v1/users/" + lee,
                 R"({"username":"lee","name":"Lee","password":")" + kOtherPwd +
                     R"(","status":"activated","roles":[]})")
                .status,
            200);
  ASSERT_EQ(Root("PATCH", "/api/v1/users/" + lee + "/reset-pwd").status, 200);
  EXPECT_EQ(Login("lee", kPwd).status, 200) << "a reset brings the default password back";

  // bcrypt takes 72 bytes at most: a longer default password is refused, never cut.
  Settings().user.default_password = std::string(73, 'd');
  // Covers both paths that hash the default password: a create without a password and a reset. At
  // 73 bytes the value is one over the limit, so each must answer 400 with the hashing error.
  for (const auto& [method, target, body] :
       {std::tuple{"POST", std::string("/api/v1/users"),
                   R"({"username":"m","name":"m","status":"activated","roles":[]})"},
        std::tuple{"PATCH", "/api/v1/users/" + lee + "/reset-pwd", ""}}) {
    auto a = Root(method, target, body);
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.detail(), "Failed to generate hash password: password length exceeds 72 bytes");
  }

  ASSERT_EQ(Root("DELETE", "/api/v1/users/" + kim).status, 200);
  EXPECT_EQ(Root("GET", "/api/v1/users/" + kim).status, 404);
  // Counts the link rows straight in the database, because the deleted user can no longer be read
  // through the API. Kim had links to r1 and r2, so zero shows that the delete removed them along
  // with the user.
  auto links = dbx::Query(s_->db, util::Background())
                   .Model(rbac::schema::UserRole::Describe())
                   .Where(s_->db->Quote("user_id") + "=?", {kim})
                   .Count();
  ASSERT_TRUE(links.ok()) << links.err().Message();
  EXPECT_EQ(*links, 0);
}

// Follows two roles through list, select, read, failed writes and delete, then checks that
// deleting one role also clears its user links and menu grants.
TEST_P(AdminTest, Roles) {
  std::string m1 = NewMenu("m1"), m2 = NewMenu("m2");
  // Role a holds both menus. Role b, created next, sends no menus key, reuses the display name "a"
  // and sets sequence 5: names may repeat, while codes must be unique.
  std::string a = NewRole("a", {m1, m2});
  auto b_created =
      Root("POST", "/api/v1/roles", R"({"code":"b","name":"a","sequence":5,"status":"enabled"})");
  ASSERT_EQ(b_created.status, 200) << b_created.body;
  // A missing menus key comes back as null, not as an empty array.
  EXPECT_TRUE(b_created.data().as_object().at("menus").is_null());
  std::string b = Str(b_created.data(), "id");
  NewUser("nia", kPwd, {a, b});

  auto page = Root("GET", "/api/v1/roles?current=1&pageSize=10");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.json.at("total").as_int64(), 2);
  EXPECT_EQ(Str(page.data().as_array()[0], "code"), "b") << "larger sequence first";
  EXPECT_TRUE(page.data().as_array()[0].as_object().at("menus").is_null());

  auto select = Root("GET", "/api/v1/roles?resultType=select");
  ASSERT_EQ(select.status, 200);
  // The select form returns the plain list without paging, so the answer has no total at all.
  EXPECT_FALSE(select.json.as_object().contains("total"));
  ASSERT_EQ(select.data().as_array().size(), 2u);
  // Both roles are named "a", so this check does not depend on which of them comes second.
  EXPECT_EQ(Str(select.data().as_array()[1], "name"), "a");
  EXPECT_EQ(Str(select.data().as_array()[1], "code"), "") << "ids and names only";

  auto got = Root("GET", "/api/v1/roles/" + a);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.data().as_object().at("menus").as_array().size(), 2u);

  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  } cases[] = {
      {"POST", "/api/v1/roles", R"({"code":"a","name":"x","status":"enabled"})", 400,
       "Role code already exists"},
      {"PUT", "/api/v1/roles/" + b, R"({"code":"a","name":"x","status":"enabled"})", 400,
       "Role code already exists"},
      {"PUT", "/api/v1/roles/nope", R"({"code":"z","name":"x","status":"enabled"})", 404, "Role not found"},
      {"GET", "/api/v1/roles/nope", "", 404, "Role not found"},
      {"DELETE", "/api/v1/roles/nope", "", 404, "Role not found"},
  };
  // Each case is refused, so the two roles and their links are unchanged when the delete below
  // runs.
  for (const auto& c : cases) {
    auto r = Root(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(r.detail(), c.detail);
  }

  // Nia is the only user and holds both roles. After role a is deleted, her list entry must still
  // show the link to b and nothing else.
  ASSERT_EQ(Root("DELETE", "/api/v1/roles/" + a).status, 200);
  auto user_roles =
      Root("GET", "/api/v1/users?current=1&pageSize=10").data().as_array()[0].as_object().at("roles");
  ASSERT_EQ(user_roles.as_array().size(), 1u) << "the deleted role's user links are gone";
  EXPECT_EQ(Str(user_roles.as_array()[0], "role_id"), b);
  // Counts the whole table without a condition. Only role a was ever given menus, two of them, so
  // any row left here would be a grant that outlived its role.
  auto grants = dbx::Query(s_->db, util::Background()).Model(rbac::schema::RoleMenu::Describe()).Count();
  ASSERT_TRUE(grants.ok()) << grants.err().Message();
  EXPECT_EQ(*grants, 0);
}

// Adds the log table to the common fixture and writes entries directly, so that each test picks
// the time, user and trace of its rows itself.
class LoggerQueryTest : public RBACTest {
 protected:
  // The base set-up has to run first, since it provides s_ and its database.
  void SetUp() override {
    RBACTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that call. Without this check
    // the lines below would go on to use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto& s = logging::schema::Logger::Describe();
    // The migration returns an error value that tests false on success. It comes before Clear
    // because the table has to exist before it can be emptied.
    ASSERT_FALSE(dbx::AutoMigrate(util::Background(), s_->db, {&s}));
    s_->Clear(s);
  }
  // Inserts one entry with a given creation time. The function returns void because the ASSERT
  // macros leave with a plain return. The default trace "T" keeps rows apart from the one row that
  // a test gives its own trace.
  void Log(const std::string& level, const std::string& user_id, const std::string& tag,
           const std::string& msg, record::Time at, const std::string& trace = "T") {
    logging::schema::Logger row;
    row.id = util::NewXID();
    row.level = level, row.user_id = user_id, row.tag = tag, row.message = msg, row.trace_id = trace;
    row.created_at = at;
    ASSERT_FALSE(dbx::Query(s_->db, util::Background())
                     .Model(logging::schema::Logger::Describe())
                     .Create(&row, logging::schema::Logger::Describe()));
  }
};

// Checks the filters, the joined user names and the time range on four known entries, one hour
// apart from 06:00Z to 09:00Z.
TEST_P(LoggerQueryTest, FiltersJoinsAndTimeRange) {
  std::string olga = NewUser("olga", kPwd);
  std::string pete = NewUser("pete_x", kPwd);
  using std::chrono::seconds;
  // 2024-03-05 06:00:00Z and the following hours.
  const record::Time t0{seconds(1709618400)};
  // The four rows cover the cases of the user join: two existing users, an id that matches no
  // user, and an empty id.
  Log("info", olga, "login", "Login success", t0);
  Log("error", pete, "system", "Internal server error", t0 + seconds(3600), "T2");
  Log("info", "gone-user", "request", "[HTTP] /api/v1/users-GET-200 (3ms)", t0 + seconds(7200));
  Log("info", "", "main", "starting service ...", t0 + seconds(10800));

  struct Case {
    std::string query;
    std::vector<std::string> messages;  // newest first
  } cases[] = {
      {"",
       {"starting service ...", "[HTTP] /api/v1/users-GET-200 (3ms)", "Internal server error",
        "Login success"}},
      {"&level=error", {"Internal server error"}},
      {"&tag=login", {"Login success"}},
      {"&traceID=T2", {"Internal server error"}},
      {"&message=HTTP", {"[HTTP] /api/v1/users-GET-200 (3ms)"}},
      {"&userName=olg", {"Login success"}},  // the login name, not the display name
      {"&userName=pete_", {"Internal server error"}},
      {"&startTime=2024-03-05T06:30:00Z&endTime=2024-03-05T08:00:00Z",
       {"[HTTP] /api/v1/users-GET-200 (3ms)", "Internal server error"}},
      {"&startTime=2024-03-05T07:00:00Z&endTime=2024-03-05T07:00:00Z",
       {"Internal server error"}},  // bounds included
      {"&startTime=2024-03-05T07:00:00Z",
       {"starting service ...", "[HTTP] /api/v1/users-GET-200 (3ms)", "Internal server error",
        "Login success"}},  // one bound alone
      {"&endTime=2024-03-05T07:00:00Z",
       {"starting service ...", "[HTTP] /api/v1/users-GET-200 (3ms)", "Internal server error",
        "Login success"}},
  };
  // The messages are compared as ordered vectors, so a wrong sort order fails just like a missing
  // row. For example, 06:30 to 08:00 must give the 08:00 entry first and then the 07:00 one.
  for (const auto& c : cases) {
    auto a = Root("GET", "/api/v1/loggers?current=1&pageSize=10" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    std::vector<std::string> got;
    for (const auto& e : a.data().as_array()) got.push_back(Str(e, "message"));
    EXPECT_EQ(got, c.messages) << c.query;
    // Every case expects at least one message, so an answer without a total counts as 0 here and
    // fails.
    EXPECT_EQ(a.json.as_object().contains("total") ? a.json.at("total").as_int64() : 0,
              static_cast<int64_t>(c.messages.size()));
  }

  // Local wall-clock texts compare against the stored instants as well.
  std::string local_start = datetime::Format(t0 + seconds(1800), "%Y-%m-%d %H:%M:%S");
  // The window runs from 06:30Z to 07:30Z (1800 and 5400 seconds after t0), written in local time,
  // so only the 07:00Z entry lies inside.
  std::string local_end = datetime::Format(t0 + seconds(5400), "%Y-%m-%d %H:%M:%S");
  // Index 10 is the space between date and time, as in "2024-03-05 06:30:00". It must be written
  // as %20 to be valid in a URL.
  auto a = Root("GET", "/api/v1/loggers?startTime=" + local_start.replace(10, 1, "%20") +
                           "&endTime=" + local_end.replace(10, 1, "%20"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.data().as_array().size(), 1u);
  const auto& e = a.data().as_array()[0];
  EXPECT_EQ(Str(e, "message"), "Internal server error");
  // The row stores only a user id; both names come from the joined user. They are equal here, as
  // NewUser was given just the one name.
  EXPECT_EQ(Str(e, "login_name"), "pete_x");
  EXPECT_EQ(Str(e, "user_name"), "pete_x");

  // Newest first, all[0] is the 09:00Z entry with no user and all[1] the 08:00Z one from
  // "gone-user". Both must stay in the list although no user matches them.
  auto all = Root("GET", "/api/v1/loggers?pageSize=10").data().as_array();
  EXPECT_EQ(Str(all[1], "login_name"), "") << "the user no longer exists";
  EXPECT_EQ(Str(all[0], "user_id"), "");

  auto bad = Root("GET", "/api/v1/loggers?startTime=yesterday&endTime=today");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 tests for a prefix, so the rest of the parser's message is left open.
  // Both bounds are invalid, and the error has to name startTime.
  EXPECT_EQ(bad.detail().rfind("Failed to parse query: startTime \"yesterday\"", 0), 0u) << bad.detail();
}

// Without a database log hook nothing else makes the log table: the module's own
// migration does, and the log view answers an empty list rather than a database error.
TEST_P(AdminTest, LogViewWithoutLogHook) {
  // Drops the table in case an earlier test on the same database has made it; IF EXISTS lets the
  // statement pass when there is none.
  ASSERT_FALSE(dbx::Query(s_->db, util::Background())
                   .Exec("DROP TABLE IF EXISTS " + s_->db->Quote(s_->db->TableName("logger"))));
  // Runs the module's migration again after the drop. If it did not create the log table, the
  // request below would meet a missing table.
  ASSERT_FALSE(rbac_->AutoMigrate(util::Background()));
  auto a = Root("GET", "/api/v1/loggers?current=1&pageSize=10");
  ASSERT_EQ(a.status, 200) << a.body;
  // An empty page may arrive as null or as an empty array, and the total may be left out; either
  // form is accepted.
  EXPECT_TRUE(a.data().is_null() || a.data().as_array().empty()) << a.body;
  EXPECT_EQ(a.json.as_object().contains("total") ? a.json.at("total").as_int64() : 0, 0);
}

// Fixes the module's route table and its order. The order of want is used twice: for the
// comparison with the router, and for the open routes, which must be the first three entries.
TEST(Routes, TheModulesRoutesInOrderAndWhichNeedNoToken) {
  modtest::Server* s = nullptr;
  QUENDO_MODULE_SERVER("sqlite3", s);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/api/v1/captcha/id"},
      {"GET", "/api/v1/captcha/image"},
      {"POST", "/api/v1/login"},
      {"POST", "/api/v1/current/refresh-token"},
      {"GET", "/api/v1/current/user"},
      {"GET", "/api/v1/current/menus"},
      {"PUT", "/api/v1/current/password"},
      {"PUT", "/api/v1/current/user"},
      {"POST", "/api/v1/current/logout"},
      {"GET", "/api/v1/menus"},
      {"GET", "/api/v1/menus/:id"},
      {"POST", "/api/v1/menus"},
      {"PUT", "/api/v1/menus/:id"},
      {"DELETE", "/api/v1/menus/:id"},
      {"GET", "/api/v1/roles"},
      {"GET", "/api/v1/roles/:id"},
      {"POST", "/api/v1/roles"},
      {"PUT", "/api/v1/roles/:id"},
      {"DELETE", "/api/v1/roles/:id"},
      {"GET", "/api/v1/users"},
      {"GET", "/api/v1/users/:id"},
      {"POST", "/api/v1/users"},
      {"PUT", "/api/v1/users/:id"},
      {"DELETE", "/api/v1/users/:id"},
      {"PATCH", "/api/v1/users/:id/reset-pwd"},
      {"GET", "/api/v1/loggers"},
  };
  // The access-control module registers first.
  const auto& all = s->router.Routes();
  // Keeps the first 26 routes under /api/v1/, as many as want holds, so routes that other modules
  // register afterwards do not disturb the comparison.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : all)
    if (r.second.starts_with("/api/v1/") && got.size() < want.size()) got.push_back(r);
  EXPECT_EQ(got, want);

  // Looks up by method and path together, because one path can serve several methods, such as GET
  // and PUT on current/user.
  std::map<std::pair<std::string, std::string>, bool> open;
  for (const auto& e : apidoc::Default().Entries()) open[{e.method, e.path}] = e.op.open;
  for (size_t i = 0; i < want.size(); ++i) {
    // Checked before the lookup below, since operator[] on a map would add a missing route as
    // false and so hide that it was never documented.
    ASSERT_TRUE(open.count(want[i])) << want[i].second;
    // Indexes 0 to 2 are the two captcha routes and login. From index 3, refresh-token, onwards a
    // token is required.
    EXPECT_EQ(open[want[i]], i < 3) << want[i].first << " " << want[i].second;
  }
}

// A TEST_P suite runs only once it is instantiated, so each fixture class needs its own line here;
// ParamName supplies the readable suffix for each engine.
INSTANTIATE_TEST_SUITE_P(Engines, AdminTest, ::testing::ValuesIn(rbactest::Engines()), rbactest::ParamName);
INSTANTIATE_TEST_SUITE_P(Engines, LoggerQueryTest, ::testing::ValuesIn(rbactest::Engines()),
                         rbactest::ParamName);

}  // namespace
