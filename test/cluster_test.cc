// Two quendo processes over one PostgreSQL database and one Redis server behind nginx, as
// replicas behind a balancer run: the newcomer's walk works with every request landing on
// either, and what one of them changes in roles, users, tokens and rate counts holds at
// the other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/dbx/testing/dbtest.h"
#include "test/e2e.h"
#include "test/newcomer.h"

namespace {

using e2e::Call;
using e2e::Str;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds for waiting on a loaded machine; the test asserts on outcomes, and prints how
// long the policy took to follow.
constexpr auto kFollowWait = 60s;
constexpr int kCheckInterval = 1;  // seconds between two checks of the change stamp

using e2e::kPwd;
using e2e::kRootPwd;

// Polls until cond holds or the bound passes; returns the time it took, or -1.
double Follow(const std::function<bool()>& cond) {
  auto start = Clock::now();
  if (!e2e::WaitFor(kFollowWait, cond)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A replica's configuration: the shared database and Redis (cache, tokens, captchas and
// rate limits), its run's table prefix and Redis key namespace, the development
// configuration's pipeline and menus, captcha codes printed for the test to read.
std::string ReplicaConfig(const std::string& prefix, const std::string& pg_dsn,
                          const std::string& redis_addr) {
  // The delimiter carries the run's prefix, so that its Redis keys are its own.
  const std::string delimiter = ":" + prefix + ":";
  std::ostringstream toml;
  toml << "[General]\nDisableSwagger = true\nDisablePrintConfig = true\nMenuFile = \"menu.json\"\n"
       << "[General.Root]\nUsername = \"admin\"\nPassword = \"" << kRootPwd << "\"\n"
       << "[General.HTTP]\nShutdownTimeout = 5\n"
       << "[Logger]\nLevel = \"warn\"\n"
       << "[Storage.DB]\nType = \"postgres\"\nDSN = \"" << pg_dsn << "\"\nTablePrefix = \"" << prefix
       << "\"\nAutoMigrate = true\n"
       << "[Storage.Cache]\nType = \"redis\"\nDelimiter = \"" << delimiter << "\"\n"
       << "[Storage.Cache.Redis]\nAddr = \"" << redis_addr << "\"\n"
       << "[Middleware.Auth.Store]\nType = \"redis\"\nDelimiter = \"" << delimiter << "\"\n"
       << "[Middleware.Policy]\nAutoLoadInterval = " << kCheckInterval
       << "\n"
       // One request an hour for each signed-in user, counted in Redis, on the paths
       // the newcomer's walk does not use.
       << "[Middleware.RateLimiter]\nEnable = true\nPeriod = 3600\nMaxRequestsPerUser = 1\n"
       << "SkippedPathPrefixes = [\"/api/v1/captcha/\", \"/api/v1/login\", \"/api/v1/apps/\", "
          "\"/api/v1/current/\", \"/api/v1/menus\", \"/api/v1/roles\", \"/api/v1/users\", "
          "\"/api/v1/areas\", \"/api/v1/product\", \"/api/v1/activit\", \"/api/v1/balances\", "
          "\"/api/v1/customers\"]\n"
       << "[Middleware.RateLimiter.Store]\nType = \"redis\"\n"
       << "[Util.Captcha]\nPrint = true\nCacheType = \"redis\"\n"
       << "[Util.Captcha.Redis]\nKeyPrefix = \"" << prefix << ":captcha:\"\n";
  return toml.str();
}

// nginx in front of the replicas, round-robin with no affinity, configured by the
// cluster script; runs in the foreground as our child until destroyed.
class Balancer {
 public:
  Balancer(const std::vector<int>& upstreams) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "quendo-nginx-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    port_ = e2e::FreePort();
    const char* src = std::getenv("QUENDO_SOURCE_DIR");
    std::string cmd = "bash '" + std::string(src ? src : ".") + "/scripts/cluster.sh' nginx-conf '" +
                      dir_.string() + "' " + std::to_string(port_);
    for (int p : upstreams) cmd += " " + std::to_string(p);
    if (std::system(cmd.c_str()) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (!std::freopen((dir_ / "out").c_str(), "w", stdout) ||
          !std::freopen((dir_ / "err").c_str(), "w", stderr))
        ::_exit(126);
      ::execl(kNginx, kNginx, "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), "-g", "daemon off;",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Balancer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool WaitHealthy() {
    for (int i = 0; i < 300; ++i) {
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      if (e2e::Call(port_, "GET", "/health").status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string Output() const { return e2e::ReadFile(dir_ / "err") + e2e::ReadFile(dir_ / "nginx-error.log"); }
  int port() const { return port_; }
  static constexpr const char* kNginx = "/usr/sbin/nginx";

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// Two replicas on one PostgreSQL database and one Redis server, with nginx in front;
// started once for the tests below.
class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* pg = std::getenv("QUENDO_TEST_PG_DSN");
    const char* redis = std::getenv("QUENDO_TEST_REDIS_ADDR");
    if (!pg || !redis) {
      why_ = "QUENDO_TEST_PG_DSN or QUENDO_TEST_REDIS_ADDR is not set";
      return;
    }
    if (::access(Balancer::kNginx, X_OK) != 0) {
      why_ = "nginx is not installed (Debian's nginx-light)";
      return;
    }
    prefix_ = dbtest::RandomPrefix();
    for (auto* slot : {&a_, &b_}) {
      *slot = new e2e::Instance(ReplicaConfig(prefix_, pg, redis));
      // The development configuration's pipeline settings (skip lists) and menus.
      if (!(*slot)->CopyFromSource("configs/dev/middleware.toml", "test/05-middleware.toml") ||
          !(*slot)->CopyFromSource("configs/menu.json", "menu.json")) {
        why_ = "QUENDO_SOURCE_DIR is not set";
        return;
      }
      // One after the other: both migrate the same tables at start.
      (*slot)->Start();
      if (!(*slot)->WaitHealthy()) {
        why_ = "a replica did not start: " + (*slot)->Output();
        return;
      }
    }
    nginx_ = new Balancer({a_->port(), b_->port()});
    if (!nginx_->WaitHealthy()) why_ = "nginx did not start: " + nginx_->Output();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete a_;
    delete b_;
    nginx_ = nullptr;
    a_ = b_ = nullptr;
    if (prefix_.empty()) return;
    std::shared_ptr<dbx::DB> db;
    std::string why;
    if (dbtest::Open("postgres", prefix_, &db, &why)) dbtest::DropPrefixed(db, prefix_);
  }
  void SetUp() override {
    if (why_.empty()) return;
    if (dbtest::InCI()) FAIL() << why_;
    GTEST_SKIP() << why_;
  }
  void TearDown() override {
    if (HasFailure() && a_ && b_) std::printf("A:\n%s\nB:\n%s\n", a_->Output().c_str(), b_->Output().c_str());
  }

  // Requests at the given port; codes read back from whichever replica printed them.
  static newcomer::Site At(int port, const std::string& tag) {
    return {.port = port, .output = [] { return a_->Stdout() + b_->Stdout(); }, .tag = tag};
  }

  static inline e2e::Instance* a_ = nullptr;
  static inline e2e::Instance* b_ = nullptr;
  static inline Balancer* nginx_ = nullptr;
  static inline std::string prefix_;
  static inline std::string why_;
};

// Every request of the walk may land on either replica: captchas and SMS codes are
// checked by the one that did not issue them, tokens and grants work at both.
TEST_F(Cluster, NewcomerThroughTheBalancer) { newcomer::Scenario(At(nginx_->port(), "lb-" + prefix_)); }

// A user may make one request an hour on the limited paths, wherever it lands.
TEST_F(Cluster, RateLimitsAreSharedThroughRedis) {
  const std::string root = newcomer::SignIn(At(a_->port(), prefix_), "admin", kRootPwd);
  auto user = Call(a_->port(), "POST", "/api/v1/users",
                   R"({"username":"rl-)" + prefix_ + R"(","name":"RL","password":")" + kPwd +
                       R"(","status":"activated","roles":[]})",
                   root);
  ASSERT_EQ(user.status, 200) << user.body;
  const std::string token = newcomer::SignIn(At(b_->port(), prefix_), "rl-" + prefix_, kPwd);
  ASSERT_FALSE(token.empty());
  // Past the limiter, the user holds no grant: 403 at A; B has counted it already.
  EXPECT_EQ(Call(a_->port(), "GET", "/api/v1/notices", "", token).status, 403);
  auto refused = Call(b_->port(), "GET", "/api/v1/notices", "", token);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(Call(a_->port(), "GET", "/api/v1/notices", "", token).status, 429);
}

TEST_F(Cluster, ChangesThroughOneReplicaAreEnforcedByTheOther) {
  e2e::Instance& a = *a_;
  e2e::Instance& b = *b_;
  auto login = [](const e2e::Instance& r, const std::string& user, const std::string& pwd) {
    return newcomer::SignIn(At(r.port(), prefix_), user, pwd);
  };
  const std::string root = login(a, "admin", kRootPwd);
  ASSERT_FALSE(root.empty());

  // Through A: a menu granting the user list, a role granting the menu, a user holding it.
  auto menu = Call(a.port(), "POST", "/api/v1/menus",
                   R"({"code":"users-)" + prefix_ + R"(","name":"Users","type":"page","status":"enabled",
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
