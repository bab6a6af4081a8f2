// Two quendo processes over one PostgreSQL database and one Redis server, as two
// replicas behind a balancer run: what one of them changes in roles, users and tokens is
// enforced by the other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/dbx/testing/dbtest.h"
#include "test/e2e.h"

namespace {

using e2e::Call;
using e2e::Str;


using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds for waiting on a loaded machine; the test asserts on outcomes, and prints how
// long the policy took to follow.
constexpr auto kFollowWait = 60s;
constexpr int kCheckInterval = 1;  // seconds between two checks of the change stamp

const std::string kRootPwd = "21232f297a57a5a743894a0e4a801fc3";  // MD5 of "admin"
const std::string kPwd = "e10adc3949ba59abbe56e057f20f883e";      // MD5 of "123456"

// Polls until cond holds or the bound passes; returns the time it took, or -1.
double Follow(const std::function<bool()>& cond) {
  auto start = Clock::now();
  while (Clock::now() - start < kFollowWait) {
    if (cond()) return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// A replica's configuration: the shared database and Redis, its run's table prefix and
// Redis key namespace, the captcha switch on.
std::string ReplicaConfig(const std::string& prefix, const std::string& pg_dsn, const std::string& redis_addr) {
  // The delimiter carries the run's prefix, so that its Redis keys are its own.
  const std::string delimiter = ":" + prefix + ":";
  std::ostringstream toml;
  toml << "[General]\nDisableSwagger = true\nDisablePrintConfig = true\nMenuFile = \"\"\n"
       << "[General.Root]\nUsername = \"admin\"\nPassword = \"" << kRootPwd << "\"\n"
       << "[General.HTTP]\nShutdownTimeout = 5\n"
       << "[Logger]\nLevel = \"warn\"\n"
       << "[Storage.DB]\nType = \"postgres\"\nDSN = \"" << pg_dsn << "\"\nTablePrefix = \"" << prefix
       << "\"\nAutoMigrate = true\n"
       << "[Storage.Cache]\nType = \"redis\"\nDelimiter = \"" << delimiter << "\"\n"
       << "[Storage.Cache.Redis]\nAddr = \"" << redis_addr << "\"\n"
       << "[Middleware.Auth]\nSkippedPathPrefixes = [\"/api/v1/captcha/\", \"/api/v1/login\"]\n"
       << "[Middleware.Auth.Store]\nType = \"redis\"\nDelimiter = \"" << delimiter << "\"\n"
       << "[Middleware.Policy]\nSkippedPathPrefixes = [\"/api/v1/captcha/\", \"/api/v1/login\", "
          "\"/api/v1/current/\"]\nAutoLoadInterval = "
       << kCheckInterval << "\n"
       << "[Util.Captcha]\nDisable = true\n";
  return toml.str();
}

TEST(Cluster, ChangesThroughOneReplicaAreEnforcedByTheOther) {
  const char* pg = std::getenv("QUENDO_TEST_PG_DSN");
  const char* redis = std::getenv("QUENDO_TEST_REDIS_ADDR");
  if (!pg || !redis) {
    if (dbtest::InCI()) FAIL() << "QUENDO_TEST_PG_DSN and QUENDO_TEST_REDIS_ADDR are needed";
    GTEST_SKIP() << "QUENDO_TEST_PG_DSN or QUENDO_TEST_REDIS_ADDR is not set";
  }
  const std::string prefix = dbtest::RandomPrefix();
  struct Drop {
    std::string prefix;
    ~Drop() {
      std::shared_ptr<dbx::DB> db;
      std::string why;
      if (dbtest::Open("postgres", prefix, &db, &why)) dbtest::DropPrefixed(db, prefix);
    }
  } drop{prefix};

  // One after the other: both migrate the same tables at start.
  e2e::Instance a(ReplicaConfig(prefix, pg, redis)), b(ReplicaConfig(prefix, pg, redis));
  a.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Output();
  b.Start();
  ASSERT_TRUE(b.WaitHealthy()) << b.Output();

  auto login = [](const e2e::Instance& r, const std::string& user, const std::string& pwd) {
    auto ans = Call(
        r.port(), "POST", "/api/v1/login",
        R"({"username":")" + user + R"(","password":")" + pwd + R"(","captcha_id":"-","captcha_code":"-"})");
    EXPECT_EQ(ans.status, 200) << ans.body;
    return Str(ans.data(), "access_token");
  };
  const std::string root = login(a, "admin", kRootPwd);
  ASSERT_FALSE(root.empty());

  // Through A: a menu granting the user list, a role granting the menu, a user holding it.
  auto menu = Call(a.port(), "POST", "/api/v1/menus",
                 R"({"code":"users","name":"Users","type":"page","status":"enabled",
                     "resources":[{"method":"GET","path":"/api/v1/users"}]})",
                 root);
  ASSERT_EQ(menu.status, 200) << menu.body;
  const std::string menu_id = Str(menu.data(), "id");
  const std::string role_body =
      R"({"code":"lister","name":"Lister","status":"enabled","menus":[{"menu_id":")" + menu_id + R"("}]})";
  auto role = Call(a.port(), "POST", "/api/v1/roles", role_body, root);
  ASSERT_EQ(role.status, 200) << role.body;
  const std::string role_id = Str(role.data(), "id");
  auto user = Call(a.port(), "POST", "/api/v1/users",
                 R"({"username":"ivan","name":"Ivan","password":")" + kPwd +
                     R"(","status":"activated","roles":[{"role_id":")" + role_id + R"("}]})",
                 root);
  ASSERT_EQ(user.status, 200) << user.body;
  const std::string user_id = Str(user.data(), "id");
  const std::string token = login(a, "ivan", kPwd);
  ASSERT_FALSE(token.empty());

  auto list_at_b = [&](const std::string& t) { return Call(b.port(), "GET", "/api/v1/users", "", t).status; };
  double granted = Follow([&] { return list_at_b(token) == 200; });
  ASSERT_GE(granted, 0) << "B never enforced the new grant";

  // The role's grant withdrawn through A.
  auto revoke = Call(a.port(), "PUT", "/api/v1/roles/" + role_id,
                   R"({"code":"lister","name":"Lister","status":"enabled","menus":[]})", root);
  ASSERT_EQ(revoke.status, 200) << revoke.body;
  double revoked = Follow([&] { return list_at_b(token) == 403; });
  ASSERT_GE(revoked, 0) << "B never enforced the revocation";

  // Granted again, then the role disabled through A: the last grant goes at B too.
  ASSERT_EQ(Call(a.port(), "PUT", "/api/v1/roles/" + role_id, role_body, root).status, 200);
  ASSERT_GE(Follow([&] { return list_at_b(token) == 200; }), 0);
  ASSERT_EQ(Call(a.port(), "PUT", "/api/v1/roles/" + role_id,
               R"({"code":"lister","name":"Lister","status":"disabled","menus":[{"menu_id":")" + menu_id +
                   R"("}]})",
               root)
                .status,
            200);
  double disabled = Follow([&] { return list_at_b(token) == 403; });
  ASSERT_GE(disabled, 0) << "B never enforced the disabled last role";
  std::printf(
      "policy followed at B after %.2fs (grant), %.2fs (revoke), %.2fs (last role disabled); "
      "check interval %ds\n",
      granted, revoked, disabled, kCheckInterval);

  // Signing out through A refuses the token at B at once: the token store is shared.
  ASSERT_EQ(Call(b.port(), "GET", "/api/v1/current/user", "", token).status, 200);
  ASSERT_EQ(Call(a.port(), "POST", "/api/v1/current/logout", "", token).status, 200);
  auto refused = Call(b.port(), "GET", "/api/v1/current/user", "", token);
  EXPECT_EQ(refused.status, 401) << refused.body;

  // A user frozen through A is refused at B on the next request.
  const std::string again = login(b, "ivan", kPwd);
  ASSERT_EQ(Call(b.port(), "GET", "/api/v1/current/user", "", again).status, 200);
  ASSERT_EQ(Call(a.port(), "PUT", "/api/v1/users/" + user_id,
               R"({"username":"ivan","name":"Ivan","status":"freezed","roles":[]})", root)
                .status,
            200);
  EXPECT_EQ(Call(b.port(), "GET", "/api/v1/current/user", "", again).status, 401);
}

}  // namespace
