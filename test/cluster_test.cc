// Two quendo processes over one PostgreSQL database and one Redis server, as two
// replicas behind a balancer run: what one of them changes in roles, users and tokens is
// enforced by the other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/dbx/testing/dbtest.h"
#include "pkg/http/testing/client.h"
#include "test/e2e.h"

namespace {

using e2e::Binary;
using e2e::FreePort;
using e2e::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds for waiting on a loaded machine; the test asserts on outcomes, and prints how
// long the policy took to follow.
constexpr auto kStartWait = 90s;
constexpr auto kFollowWait = 60s;
constexpr int kCheckInterval = 1;  // seconds between two checks of the change stamp

const std::string kRootPwd = "21232f297a57a5a743894a0e4a801fc3";  // MD5 of "admin"
const std::string kPwd = "e10adc3949ba59abbe56e057f20f883e";      // MD5 of "123456"

struct Answer {
  int status = 0;
  std::string body;
  boost::json::value json;
  const boost::json::value& data() const {
    static const boost::json::value none;
    const auto* d = json.is_object() ? json.as_object().if_contains("data") : nullptr;
    return d ? *d : none;
  }
};

// One request on a connection of its own; status 0 when the server could not be reached.
Answer Do(int port, const std::string& method, const std::string& target, const std::string& body = "",
          const std::string& token = "") {
  http::testing::Headers headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto reply = http::testing::Do(static_cast<uint16_t>(port), method, target, headers, body);
  Answer out;
  out.status = reply.status;
  out.body = std::move(reply.body);
  boost::system::error_code ec;
  out.json = boost::json::parse(out.body, ec);
  return out;
}

std::string Str(const boost::json::value& v, std::string_view key) {
  const auto* f = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

// Polls until cond holds or the bound passes; returns the time it took, or -1.
double Follow(const std::function<bool()>& cond) {
  auto start = Clock::now();
  while (Clock::now() - start < kFollowWait) {
    if (cond()) return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// One server process with a work directory of its own (each writes its own policy file).
class Replica {
 public:
  Replica(const std::string& prefix, const std::string& pg_dsn, const std::string& redis_addr) {
    std::string tmpl = (fs::temp_directory_path() / "quendo-cluster-XXXXXX").string();
    work_ = ::mkdtemp(tmpl.data());
    port_ = FreePort();
    // The delimiter carries the run's prefix, so that its Redis keys are its own.
    const std::string delimiter = ":" + prefix + ":";
    std::ostringstream toml;
    toml << "[General]\nDisableSwagger = true\nDisablePrintConfig = true\nMenuFile = \"\"\n"
         << "[General.Root]\nUsername = \"admin\"\nPassword = \"" << kRootPwd << "\"\n"
         << "[General.HTTP]\nAddr = \"127.0.0.1:" << port_ << "\"\nShutdownTimeout = 5\n"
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
    fs::create_directories(work_ / "test");
    std::ofstream(work_ / "test" / "server.toml") << toml.str();
    const char* src = std::getenv("QUENDO_SOURCE_DIR");
    if (src) fs::copy_file(fs::path(src) / "configs" / "rbac_model.conf", work_ / "rbac_model.conf");
  }
  Replica(const Replica&) = delete;
  ~Replica() {
    Stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  void Start() {
    std::vector<std::string> args = {Binary(), "start", "-d", work_.string(),
                                     "-c",     "test",  "-s", work_.string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(work_.c_str()) != 0) ::_exit(126);
      if (!std::freopen((work_ / "out").c_str(), "w", stdout) ||
          !std::freopen((work_ / "err").c_str(), "w", stderr))
        ::_exit(126);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  bool WaitHealthy() {
    auto until = Clock::now() + kStartWait;
    while (Clock::now() < until) {
      if (Do(port_, "GET", "/health").status == 200) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = Clock::now() + 30s;
    while (Clock::now() < until && ::waitpid(pid_, nullptr, WNOHANG) == 0) std::this_thread::sleep_for(50ms);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  std::string Output() const { return ReadFile(work_ / "out") + ReadFile(work_ / "err"); }
  int port() const { return port_; }

 private:
  fs::path work_;
  int port_ = 0;
  pid_t pid_ = 0;
};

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
  Replica a(prefix, pg, redis), b(prefix, pg, redis);
  a.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Output();
  b.Start();
  ASSERT_TRUE(b.WaitHealthy()) << b.Output();

  auto login = [](const Replica& r, const std::string& user, const std::string& pwd) {
    auto ans = Do(
        r.port(), "POST", "/api/v1/login",
        R"({"username":")" + user + R"(","password":")" + pwd + R"(","captcha_id":"-","captcha_code":"-"})");
    EXPECT_EQ(ans.status, 200) << ans.body;
    return Str(ans.data(), "access_token");
  };
  const std::string root = login(a, "admin", kRootPwd);
  ASSERT_FALSE(root.empty());

  // Through A: a menu granting the user list, a role granting the menu, a user holding it.
  auto menu = Do(a.port(), "POST", "/api/v1/menus",
                 R"({"code":"users","name":"Users","type":"page","status":"enabled",
                     "resources":[{"method":"GET","path":"/api/v1/users"}]})",
                 root);
  ASSERT_EQ(menu.status, 200) << menu.body;
  const std::string menu_id = Str(menu.data(), "id");
  const std::string role_body =
      R"({"code":"lister","name":"Lister","status":"enabled","menus":[{"menu_id":")" + menu_id + R"("}]})";
  auto role = Do(a.port(), "POST", "/api/v1/roles", role_body, root);
  ASSERT_EQ(role.status, 200) << role.body;
  const std::string role_id = Str(role.data(), "id");
  auto user = Do(a.port(), "POST", "/api/v1/users",
                 R"({"username":"ivan","name":"Ivan","password":")" + kPwd +
                     R"(","status":"activated","roles":[{"role_id":")" + role_id + R"("}]})",
                 root);
  ASSERT_EQ(user.status, 200) << user.body;
  const std::string user_id = Str(user.data(), "id");
  const std::string token = login(a, "ivan", kPwd);
  ASSERT_FALSE(token.empty());

  auto list_at_b = [&](const std::string& t) { return Do(b.port(), "GET", "/api/v1/users", "", t).status; };
  double granted = Follow([&] { return list_at_b(token) == 200; });
  ASSERT_GE(granted, 0) << "B never enforced the new grant";

  // The role's grant withdrawn through A.
  auto revoke = Do(a.port(), "PUT", "/api/v1/roles/" + role_id,
                   R"({"code":"lister","name":"Lister","status":"enabled","menus":[]})", root);
  ASSERT_EQ(revoke.status, 200) << revoke.body;
  double revoked = Follow([&] { return list_at_b(token) == 403; });
  ASSERT_GE(revoked, 0) << "B never enforced the revocation";

  // Granted again, then the role disabled through A: the last grant goes at B too.
  ASSERT_EQ(Do(a.port(), "PUT", "/api/v1/roles/" + role_id, role_body, root).status, 200);
  ASSERT_GE(Follow([&] { return list_at_b(token) == 200; }), 0);
  ASSERT_EQ(Do(a.port(), "PUT", "/api/v1/roles/" + role_id,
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
  ASSERT_EQ(Do(b.port(), "GET", "/api/v1/current/user", "", token).status, 200);
  ASSERT_EQ(Do(a.port(), "POST", "/api/v1/current/logout", "", token).status, 200);
  auto refused = Do(b.port(), "GET", "/api/v1/current/user", "", token);
  EXPECT_EQ(refused.status, 401) << refused.body;

  // A user frozen through A is refused at B on the next request.
  const std::string again = login(b, "ivan", kPwd);
  ASSERT_EQ(Do(b.port(), "GET", "/api/v1/current/user", "", again).status, 200);
  ASSERT_EQ(Do(a.port(), "PUT", "/api/v1/users/" + user_id,
               R"({"username":"ivan","name":"Ivan","status":"freezed","roles":[]})", root)
                .status,
            200);
  EXPECT_EQ(Do(b.port(), "GET", "/api/v1/current/user", "", again).status, 401);
}

}  // namespace
