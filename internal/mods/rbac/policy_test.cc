// The policy loader over every engine and both cache kinds: rebuilds after role and
// menu changes, the revoked last grant, a change in the second a build began, and the
// files it writes.
#include "internal/mods/rbac/biz/policy.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/mods/rbac/test_fixture.h"

namespace {

using rbactest::kPwd;
using rbactest::RBACTest;

class PolicyTest : public RBACTest {
 protected:
  void Check() { rbac_->PolicyLoader->Check(util::Background()); }
  void SetStamp(int64_t v) {
    ASSERT_FALSE(s_->cache->Set(util::Background(), rbac::biz::kPolicyStampNS, rbac::biz::kPolicyStampKey,
                                std::to_string(v)));
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A user holding one role that grants a menu with GET /api/v1/users.
  struct Grant {
    std::string menu, role, user, token;
  };
  Grant UserWhoMayListUsers() {
    Grant g;
    g.menu = NewMenu("users", "", R"([{"method":"GET","path":"/api/v1/users"}])");
    g.role = NewRole("lister", {g.menu});
    g.user = NewUser("ivan", kPwd, {g.role});
    g.token = SignIn("ivan", kPwd);
    return g;
  }
  int ListUsers(const std::string& token) { return As(token, "GET", "/api/v1/users").status; }
};

TEST_P(PolicyTest, RootPassesAndTheCurrentUserRoutesAreSkipped) {
  NewUser("judy", kPwd);
  std::string token = SignIn("judy", kPwd);
  Rebuild();
  auto a = As(token, "GET", "/api/v1/users");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(ErrorID(a), "com.policy.denied");
  EXPECT_EQ(a.detail(), "Permission denied");
  EXPECT_EQ(Root("GET", "/api/v1/users").status, 200);
  EXPECT_EQ(As(token, "GET", "/api/v1/current/menus").status, 200);
}

TEST_P(PolicyTest, RoleAndMenuChangesReachThePolicy) {
  auto g = UserWhoMayListUsers();
  Check();  // the role's creation wrote the stamp
  EXPECT_EQ(ListUsers(g.token), 200);
  auto denied = As(g.token, "POST", "/api/v1/users", "{}");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(ErrorID(denied), "com.policy.denied");
  // ":id" in a resource path stands for one segment.
  EXPECT_EQ(As(g.token, "GET", "/api/v1/users/" + g.user).status, 403);

  struct Step {
    std::string name;
    std::function<void()> change;
    int list, get_one;
  } steps[] = {
      {"menu grants the item route too",
       [&] {
         ASSERT_EQ(Root("PUT", "/api/v1/menus/" + g.menu,
                        R"({"code":"users","name":"users","type":"page","status":"enabled","resources":[
                        {"method":"GET","path":"/api/v1/users"},{"method":"GET","path":"/api/v1/users/:id"}]})")
                       .status,
                   200);
       },
       200, 200},
      {"menu disabled",
       [&] {
         ASSERT_EQ(Root("PUT", "/api/v1/menus/" + g.menu,
                        R"({"code":"users","name":"users","type":"page","status":"disabled","resources":[
                        {"method":"GET","path":"/api/v1/users"}]})")
                       .status,
                   200);
       },
       403, 403},
      {"menu enabled again",
       [&] {
         ASSERT_EQ(Root("PUT", "/api/v1/menus/" + g.menu,
                        R"({"code":"users","name":"users","type":"page","status":"enabled","resources":[
                        {"method":"GET","path":"/api/v1/users"}]})")
                       .status,
                   200);
       },
       200, 403},
      {"role grants nothing",
       [&] {
         ASSERT_EQ(Root("PUT", "/api/v1/roles/" + g.role,
                        R"({"code":"lister","name":"lister","status":"enabled","menus":[]})")
                       .status,
                   200);
       },
       403, 403},
  };
  for (const auto& st : steps) {
    st.change();
    Check();
    EXPECT_EQ(ListUsers(g.token), st.list) << st.name;
    EXPECT_EQ(As(g.token, "GET", "/api/v1/users/" + g.user).status, st.get_one) << st.name;
  }
}

TEST_P(PolicyTest, RevokingTheLastGrantTakesEffect) {
  auto g = UserWhoMayListUsers();
  Rebuild();
  ASSERT_EQ(ListUsers(g.token), 200);
  const std::string lines = Read(PolicyFile());
  EXPECT_EQ(lines, "p, " + g.role + ", /api/v1/users, GET \n");

  // The only role disabled: no enabled role is left, and nothing may pass.
  ASSERT_EQ(Root("PUT", "/api/v1/roles/" + g.role,
                 R"({"code":"lister","name":"lister","status":"disabled","menus":[{"menu_id":")" + g.menu +
                     R"("}]})")
                .status,
            200);
  Check();
  EXPECT_EQ(ListUsers(g.token), 403);
  EXPECT_EQ(Read(PolicyFile()), "");
  EXPECT_EQ(Read(PolicyFile().string() + ".bak"), lines);
  ASSERT_TRUE(rbac_->GetEnforcer());

  // Enabled again, then the grant's menu deleted: the last line goes the same way.
  ASSERT_EQ(Root("PUT", "/api/v1/roles/" + g.role,
                 R"({"code":"lister","name":"lister","status":"enabled","menus":[{"menu_id":")" + g.menu +
                     R"("}]})")
                .status,
            200);
  Check();
  ASSERT_EQ(ListUsers(g.token), 200);
  ASSERT_EQ(Root("DELETE", "/api/v1/menus/" + g.menu).status, 200);
  Check();
  EXPECT_EQ(ListUsers(g.token), 403);
  EXPECT_EQ(Read(PolicyFile()), "");
}

TEST_P(PolicyTest, AChangeInTheSecondABuildBeganIsPickedUp) {
  auto g = UserWhoMayListUsers();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  SetStamp(now + 1000);  // newer than anything an earlier test left behind
  Check();
  const int64_t began = rbac_->PolicyLoader->LastBuildBegan();
  ASSERT_GT(began, 0);
  ASSERT_EQ(ListUsers(g.token), 200);

  // Another grant, stamped with the very second in which that build began: the stamp
  // is not newer than the last one, yet the build may not have seen the change.
  std::string create = NewMenu("create", "", R"([{"method":"POST","path":"/api/v1/users"}])");
  rbac::schema::RoleMenu grant;
  grant.id = util::NewXID();
  grant.role_id = g.role;
  grant.menu_id = create;
  ASSERT_FALSE(rbac_->DAL->role_menus->Create(util::Background(), &grant));  // no stamp written
  SetStamp(began);
  Check();
  EXPECT_NE(As(g.token, "POST", "/api/v1/users", "{}").status, 403) << "the change was missed";

  // A stamp older than the last build and not newer than the last one seen: no build.
  ASSERT_FALSE(rbac_->DAL->role_menus->DeleteBy(util::Background(), {{"menu_id", create}}));
  SetStamp(rbac_->PolicyLoader->LastBuildBegan() - 1);
  Check();
  EXPECT_NE(As(g.token, "POST", "/api/v1/users", "{}").status, 403) << "a build ran without a change";

  // A stamp that is no number is reported and never builds.
  ASSERT_FALSE(
      s_->cache->Set(util::Background(), rbac::biz::kPolicyStampNS, rbac::biz::kPolicyStampKey, "soon"));
  Check();
  EXPECT_NE(As(g.token, "POST", "/api/v1/users", "{}").status, 403);
}

TEST_P(PolicyTest, FilesAndWhatContributesLines) {
  // sys (disabled) > page (enabled, granted); off (disabled, granted); a disabled role.
  std::string sys = NewMenu("sys", "", R"([{"method":"GET","path":"/api/v1/sys"}])", "disabled");
  std::string page =
      NewMenu("page", sys, R"([{"method":"GET","path":"/api/v1/page"},{"method":"GET","path":"no-slash"}])");
  std::string off = NewMenu("off", "", R"([{"method":"GET","path":"/api/v1/off"}])", "disabled");
  std::string role = NewRole("r", {page, off});
  std::string idle = NewRole("idle", {page}, "disabled");
  Rebuild();
  const std::string first = Read(PolicyFile());
  // The disabled ancestor of a granted menu contributes; the disabled granted menu and
  // the disabled role do not; a path that is no absolute path is left out.
  std::vector<std::string> lines;
  std::istringstream in(first);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"p, " + role + ", /api/v1/page, GET ",
                                             "p, " + role + ", /api/v1/sys, GET "}));
  EXPECT_EQ(first.find(idle), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat(PolicyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444) << "the policy file is read-only";
  EXPECT_FALSE(std::filesystem::exists(PolicyFile().string() + ".bak"));

  ASSERT_EQ(Root("DELETE", "/api/v1/roles/" + role).status, 200);
  Rebuild();
  EXPECT_EQ(Read(PolicyFile().string() + ".bak"), first);
  EXPECT_EQ(Read(PolicyFile()), "");

  // A model file that cannot be read fails the build and keeps the engine.
  auto before = rbac_->GetEnforcer();
  std::filesystem::remove(work_ / "rbac_model.conf");
  EXPECT_FALSE(rbac_->PolicyLoader->Rebuild(util::Background()).ok());
  EXPECT_EQ(rbac_->GetEnforcer(), before);
}

TEST(PolicySettings, WritersAndIntervalBelowOne) {
  struct Case {
    int64_t threads, interval, want_threads, want_interval;
  } cases[] = {{2, 3, 2, 3}, {0, 0, 1, 3}, {-4, -1, 1, 3}, {8, 1, 8, 1}};
  for (const auto& c : cases) {
    const rbac::PolicySettings p{.load_thread = c.threads, .auto_load_interval = c.interval};
    EXPECT_EQ(rbac::biz::PolicyLoader::LoadThreads(p), c.want_threads);
    EXPECT_EQ(rbac::biz::PolicyLoader::IntervalSeconds(p), c.want_interval);
  }
}

INSTANTIATE_TEST_SUITE_P(EnginesAndCaches, PolicyTest, ::testing::ValuesIn(rbactest::EnginesAndCaches()),
                         rbactest::ParamName);

}  // namespace
