// Faults the server must live through without losing what it confirmed: a termination
// signal in the middle of a burst of creates; its database or Redis server going away
// and coming back under load; clients that hold connections with slow headers or
// large bodies while ordinary clients are served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/dbx/testing/dbtest.h"
#include "test/e2e.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Str;

using e2e::IdOf;
using e2e::kPwd;
using e2e::kRootPwd;
using e2e::WaitFor;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Whether the body is the envelope of a failure.
bool FailureEnvelope(const e2e::Answer& a) {
  const auto* s = a.json.is_object() ? a.json.as_object().if_contains("success") : nullptr;
  return s && s->is_bool() && !s->as_bool() && a.json.as_object().if_contains("error");
}

// The servers a configuration reaches.
struct Backends {
  std::string db_type = "sqlite3";
  std::string dsn;     // empty: the default file in the work directory
  std::string prefix;  // table prefix
  std::string redis;   // when set: the cache and the token store in Redis
  std::string http;    // more [General.HTTP] keys
  std::string extra;   // more tables
};

// Root with a password, captcha off, sign-in open, warnings and errors logged only.
std::string Toml(const Backends& b) {
  std::ostringstream t;
  t << "[General]\nDisableSwagger = true\nDisablePrintConfig = true\nMenuFile = \"\"\n"
    << "[General.Root]\nUsername = \"admin\"\nPassword = \"" << kRootPwd << "\"\n"
    << "[General.HTTP]\nShutdownTimeout = 5\n"
    << b.http << "[Logger]\nLevel = \"warn\"\n"
    << "[Storage.DB]\nType = \"" << b.db_type << "\"\nAutoMigrate = true\nTablePrefix = \"" << b.prefix
    << "\"\n";
  if (!b.dsn.empty()) t << "DSN = \"" << b.dsn << "\"\n";
  if (!b.redis.empty()) {
    t << "[Storage.Cache]\nType = \"redis\"\n[Storage.Cache.Redis]\nAddr = \"" << b.redis << "\"\n"
      << "[Middleware.Auth.Store]\nType = \"redis\"\n";
  }
  t << "[Middleware.Auth]\nSkippedPathPrefixes = [\"/api/v1/captcha/\", \"/api/v1/login\"]\n"
    << "[Middleware.Policy]\nSkippedPathPrefixes = [\"/api/v1/captcha/\", \"/api/v1/login\", "
       "\"/api/v1/current/\"]\nAutoLoadInterval = 1\n"
    << "[Util.Captcha]\nDisable = true\n"
    << b.extra;
  return t.str();
}

std::string Login(int port, const std::string& user, const std::string& pwd) {
  auto a = e2e::Call(
      port, "POST", "/api/v1/login",
      R"({"username":")" + user + R"(","password":")" + pwd + R"(","captcha_id":"-","captcha_code":"-"})");
  EXPECT_EQ(a.status, 200) << a.body;
  return Str(a.data(), "access_token");
}

// A console user whose one role grants the area list: its requests pass the policy
// step and the per-user cache entry, which root's skip.
std::string MakeAreaReader(int port, const std::string& root) {
  auto menu = e2e::Call(port, "POST", "/api/v1/menus",
                        R"({"code":"areas","name":"Areas","type":"page","status":"enabled",
                            "resources":[{"method":"GET","path":"/api/v1/areas"}]})",
                        root);
  EXPECT_EQ(menu.status, 200) << menu.body;
  auto role = e2e::Call(port, "POST", "/api/v1/roles",
                        R"({"code":"reader","name":"Reader","status":"enabled","menus":[{"menu_id":")" +
                            Str(menu.data(), "id") + R"("}]})",
                        root);
  EXPECT_EQ(role.status, 200) << role.body;
  auto user =
      e2e::Call(port, "POST", "/api/v1/users",
                R"({"username":"reader","name":"Reader","password":")" + kPwd +
                    R"(","status":"activated","roles":[{"role_id":")" + Str(role.data(), "id") + R"("}]})",
                root);
  EXPECT_EQ(user.status, 200) << user.body;
  std::string token = Login(port, "reader", kPwd);
  bool granted =
      WaitFor(30s, [&] { return e2e::Call(port, "GET", "/api/v1/areas", "", token).status == 200; });
  EXPECT_TRUE(granted) << "the reader's grant never took effect";
  return token;
}

// Drops a run's tables from a shared database at the end.
struct DropTables {
  std::string engine, prefix;
  ~DropTables() {
    if (engine == "sqlite3") return;
    std::shared_ptr<dbx::DB> db;
    std::string why;
    if (dbtest::Open(engine, prefix, &db, &why)) dbtest::DropPrefixed(db, prefix);
  }
};

std::string Script() {
  const char* src = std::getenv("QUENDO_SOURCE_DIR");
  return std::string(src ? src : ".") + "/scripts/test-services.sh";
}

// Runs the test-services script with args, bounded; its exit status, or -1.
int RunScript(const std::vector<std::string>& args, std::chrono::seconds bound = 120s) {
  std::vector<std::string> argv = {"/bin/bash", Script()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  auto until = Clock::now() + bound;
  int status = 0;
  while (Clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A free loopback port below the range the kernel picks outgoing ports from. A server
// that is down leaves its port free; inside that range an outgoing connection could
// take it meanwhile (so that the server cannot bind it again), or a client connecting
// to it could be given it as its own port and be connected to itself.
int ServicePort() {
  int low = 32768, high = 60999;
  std::istringstream(e2e::ReadFile("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
  std::random_device rd;
  const int from = std::max(1024, std::min(20000, low - 2000));
  for (int i = 0; i < 200 && low - from > 0; ++i) {
    int port = from + static_cast<int>(rd() % static_cast<unsigned>(low - from));
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return e2e::FreePort();
}

// A PostgreSQL, MariaDB or Redis server of this test alone, on a free port with its data
// in a directory of its own: the shared test services are never stopped. The server is
// this process's child (the script execs it) and is killed if this process dies.
class PrivateService {
 public:
  explicit PrivateService(std::string name) : name_(std::move(name)) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("quendo-fault-" + name_ + "-XXXXXX")).string();
    dir_ = ::mkdtemp(tmpl.data());
    ::chmod(dir_.c_str(), 0755);
    port_ = ServicePort();
  }
  ~PrivateService() {
    // PostgreSQL's immediate shutdown takes its backends along; a killed postmaster
    // would leave them behind.
    if (!Stop(name_ == "pg" ? SIGQUIT : SIGKILL, 30s)) Stop(SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static bool Installed(const std::string& name) { return RunScript({"have", name}, 30s) == 0; }

  void Start() {
    pid_t parent = ::getpid();
    std::string port = std::to_string(port_), dir = dir_.string(), script = Script(),
                log = (dir_ / "serve.out").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Tied to this thread's life: a test killed on its time-out leaves no server behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2), ::close(fd);
      ::execl("/bin/bash", "bash", script.c_str(), "serve", name_.c_str(), dir.c_str(), port.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Waits (bounded by the script) until the server answers.
  bool Ready() { return RunScript({"ready", name_, std::to_string(port_)}) == 0; }
  // Signals the server and reaps it; false when it had to be killed after the bound.
  bool Stop(int sig, std::chrono::seconds bound = 60s) {
    if (pid_ <= 0) return true;
    ::kill(pid_, sig);
    auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return false;
  }
  int port() const { return port_; }
  std::string Log() const { return e2e::ReadFile(dir_ / "serve.out"); }

 private:
  std::string name_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// ---- a termination signal under a load of creates ----

constexpr int kShutdownTimeout = 5;  // General.HTTP.ShutdownTimeout of these runs
// Beyond the drain: the release of the graph, the logger's flush, the final 100 ms and
// the process's own exit, on a loaded machine.
constexpr auto kExitMargin = 3s;

class SigtermUnderLoad : public ::testing::TestWithParam<std::string> {};

TEST_P(SigtermUnderLoad, ExitsCleanAndKeepsEveryConfirmedCreate) {
  const std::string engine = GetParam();
  Backends b{.db_type = engine, .prefix = dbtest::RandomPrefix()};
  if (engine != "sqlite3") {
    const char* dsn = std::getenv(engine == "postgres" ? "QUENDO_TEST_PG_DSN" : "QUENDO_TEST_MYSQL_DSN");
    if (!dsn) {
      if (dbtest::InCI()) FAIL() << "the " << engine << " test service is not configured";
      GTEST_SKIP() << "the " << engine << " test service is not configured";
    }
    b.dsn = dsn;
  }
  DropTables drop{engine, b.prefix};
  e2e::Instance inst(Toml(b));
  inst.Start();
  ASSERT_TRUE(inst.WaitHealthy()) << inst.Output();
  const std::string token = Login(inst.port(), "admin", kRootPwd);
  ASSERT_FALSE(token.empty());

  struct Created {
    uint64_t id;
    std::string name;
  };
  constexpr int kThreads = 16;
  std::vector<std::vector<Created>> created(kThreads);
  std::vector<std::map<int, int>> statuses(kThreads);
  std::atomic<int> confirmed{0};
  std::atomic<int> finished{0};
  std::atomic<bool> signalled{false}, give_up{false};
  const int port = inst.port();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; !give_up; ++n) {
        bool after = signalled;
        std::string name = b.prefix + std::to_string(t) + "-" + std::to_string(n);
        auto a = e2e::Call(port, "POST", "/api/v1/areas", R"({"name":")" + name + R"(","status":"enabled"})",
                           token);
        ++statuses[t][a.status];
        if (a.status == 200) {
          created[t].push_back({IdOf(a.data()), name});
          ++confirmed;
        } else if (a.status == 0 && after) {
          break;  // no connection any more: the listener is closed
        }
      }
      ++finished;
    });
  }
  // The signal lands in the middle of the burst.
  bool busy = WaitFor(60s, [&] { return confirmed >= 200; });
  signalled = true;
  auto sent = Clock::now();
  int status = inst.Stop(60s);
  double exit_after = Secs(Clock::now() - sent);
  // The writers end on their own once connections are refused; the bound is for a
  // server that goes on accepting.
  bool refused = WaitFor(30s, [&] { return finished == kThreads; });
  give_up = true;
  for (auto& th : threads) th.join();
  ASSERT_TRUE(busy) << "fewer than 200 creates were confirmed in 60 s";
  EXPECT_TRUE(refused) << "connections were still accepted 30 s after the exit";

  std::map<int, int> all;
  std::vector<Created> stored;
  for (int t = 0; t < kThreads; ++t) {
    for (auto [s, n] : statuses[t]) all[s] += n;
    stored.insert(stored.end(), created[t].begin(), created[t].end());
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << inst.Output();
  EXPECT_LE(exit_after, Secs(std::chrono::seconds(kShutdownTimeout) + kExitMargin));

  // Every create answered 200 is there after a restart on the same database.
  inst.Start();
  ASSERT_TRUE(inst.WaitHealthy()) << inst.Output();
  const std::string again = Login(inst.port(), "admin", kRootPwd);
  std::atomic<int> missing{0};
  std::mutex mu;
  std::vector<std::string> lost;
  std::vector<std::thread> checkers;
  constexpr int kCheckers = 4;
  for (int c = 0; c < kCheckers; ++c) {
    checkers.emplace_back([&, c] {
      for (size_t i = c; i < stored.size(); i += kCheckers) {
        auto a = e2e::Call(inst.port(), "GET", "/api/v1/areas/" + std::to_string(stored[i].id), "", again);
        if (a.status != 200 || Str(a.data(), "name") != stored[i].name) {
          ++missing;
          std::lock_guard lock(mu);
          if (lost.size() < 5)
            lost.push_back(std::to_string(stored[i].id) + " " + stored[i].name + ": " + a.body);
        }
      }
    });
  }
  for (auto& th : checkers) th.join();
  std::string answers;
  for (auto [s, n] : all) answers += " " + std::to_string(s) + "x" + std::to_string(n);
  std::printf(
      "%s: SIGTERM under %d writers: exit status 0 after %.2fs (bound %ds + %llds); answers:%s; "
      "%zu creates confirmed, %zu stored after restart\n",
      engine.c_str(), kThreads, exit_after, kShutdownTimeout, static_cast<long long>(kExitMargin.count()),
      answers.c_str(), stored.size(), stored.size() - static_cast<size_t>(missing.load()));
  EXPECT_EQ(missing, 0) << "confirmed creates lost, e.g.:\n"
                        << [&] {
                             std::string s;
                             for (auto& l : lost) s += l + "\n";
                             return s;
                           }();
}

// ---- the database or Redis stopped and started again under load ----

// Every request must be answered well within this while a server is down: it is above
// the clients' own connect time-outs (MariaDB 10 s, Redis 5 s) and below the test
// client's 30 s, so a request that hangs shows.
constexpr auto kAnswerBound = 15s;
// After the server answers again, quendo must serve again within this, with no restart.
constexpr auto kRecoverBound = 30s;
// How long requests must all succeed to count as recovered.
constexpr auto kCleanWindow = 2s;

struct Outage {
  std::string service;  // redis, mysql or pg
  int signal;           // how the server is stopped
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.service << " stopped by signal " << o.signal; }

class ServiceOutage : public ::testing::TestWithParam<Outage> {};

TEST_P(ServiceOutage, AnswersWhileDownAndRecoversWithoutRestart) {
  const Outage o = GetParam();
  if (!PrivateService::Installed(o.service)) {
    if (dbtest::InCI()) FAIL() << "the " << o.service << " server programs are not installed";
    GTEST_SKIP() << "the " << o.service << " server programs are not installed";
  }
  PrivateService svc(o.service);
  svc.Start();
  ASSERT_TRUE(svc.Ready()) << svc.Log();

  const std::string port = std::to_string(svc.port());
  Backends b{.prefix = dbtest::RandomPrefix()};
  if (o.service == "pg") {
    b.db_type = "postgres";
    b.dsn = "host=127.0.0.1 port=" + port + " user=postgres password=quendo dbname=postgres sslmode=disable";
  } else if (o.service == "mysql") {
    b.db_type = "mysql";
    b.dsn = "root:quendo@tcp(127.0.0.1:" + port + ")/quendo_fault?charset=utf8mb4&parseTime=True&loc=Local";
  } else {
    b.redis = "127.0.0.1:" + port;
  }
  e2e::Instance inst(Toml(b));
  inst.Start();
  ASSERT_TRUE(inst.WaitHealthy()) << inst.Output();
  const std::string root = Login(inst.port(), "admin", kRootPwd);
  ASSERT_FALSE(root.empty());
  const std::string reader = MakeAreaReader(inst.port(), root);
  ASSERT_FALSE(reader.empty());
  auto first =
      e2e::Call(inst.port(), "POST", "/api/v1/areas", R"({"name":"first","status":"enabled"})", root);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string first_path = "/api/v1/areas/" + std::to_string(IdOf(first.data()));

  // Reads and writes of root (token check only) and reads of a user with a role (token
  // check, user cache, policy).
  struct Kind {
    std::string method, target;
    bool as_root, write;
  };
  const std::vector<Kind> kinds = {
      {"GET", "/api/v1/areas?current=1&pageSize=10", true, false},
      {"GET", first_path, true, false},
      {"POST", "/api/v1/areas", true, true},
      {"POST", "/api/v1/areas", true, true},
      {"GET", "/api/v1/areas?current=1&pageSize=10", false, false},
      {"GET", "/api/v1/areas?current=1&pageSize=10", false, false},
  };
  struct Done {
    Clock::time_point begin, end;
    int status;
    bool failure_envelope;
    std::string body;
  };
  std::vector<std::vector<Done>> done(kinds.size());
  std::vector<std::unique_ptr<std::mutex>> mus;
  for (size_t i = 0; i < kinds.size(); ++i) mus.push_back(std::make_unique<std::mutex>());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t k = 0; k < kinds.size(); ++k) {
    threads.emplace_back([&, k] {
      const Kind& kind = kinds[k];
      for (int n = 0; !stop; ++n) {
        std::string body;
        if (kind.write)
          body = R"({"name":"w)" + std::to_string(k) + "-" + std::to_string(n) + R"(","status":"enabled"})";
        auto begin = Clock::now();
        auto a = e2e::Call(inst.port(), kind.method, kind.target, body, kind.as_root ? root : reader);
        auto end = Clock::now();
        {
          std::lock_guard lock(*mus[k]);
          done[k].push_back({begin, end, a.status, FailureEnvelope(a), a.status == 200 ? "" : a.body});
        }
        std::this_thread::sleep_for(10ms);  // a steady load, not a flood
      }
    });
  }
  auto join = [&] {
    stop = true;
    for (auto& th : threads) th.join();
    threads.clear();
  };

  std::this_thread::sleep_for(2s);
  const auto down = Clock::now();
  ASSERT_TRUE(svc.Stop(o.signal)) << "the " << o.service << " server did not stop";
  std::this_thread::sleep_for(4s);
  const bool alive_while_down = inst.Running();
  const auto restart = Clock::now();
  svc.Start();
  const bool ready = svc.Ready();
  const auto up = Clock::now();
  // Load goes on until every thread has had a clean window, or the bound passes.
  auto clean = [&] {
    auto now = Clock::now();
    if (now - up < kCleanWindow) return false;
    for (size_t k = 0; k < kinds.size(); ++k) {
      std::lock_guard lock(*mus[k]);
      int recent = 0;
      for (auto it = done[k].rbegin(); it != done[k].rend() && it->begin >= now - kCleanWindow;
           ++it, ++recent)
        if (it->status != 200) return false;
      if (recent == 0) return false;
    }
    return true;
  };
  const bool recovered = ready && WaitFor(kRecoverBound + kCleanWindow, clean);
  join();
  ASSERT_TRUE(ready) << svc.Log();

  // Every request got an answer in time; every failure was the 500 envelope, a token
  // that could not be checked against the token store in Redis included (its holder is
  // not told to sign in again).
  const std::set<int> allowed = {200, 500};
  std::map<int, int> during;
  Clock::duration slowest{};
  Clock::time_point last_failure{}, all_served{};
  int before_failures = 0;
  std::string example;
  for (size_t k = 0; k < kinds.size(); ++k) {
    // When this kind of request was first served again after the restart.
    Clock::time_point served{};
    for (const auto& d : done[k])
      if (d.begin >= restart && d.status == 200) {
        served = d.end;
        break;
      }
    all_served = std::max(all_served, served);
    for (const auto& d : done[k]) {
      slowest = std::max(slowest, d.end - d.begin);
      EXPECT_NE(d.status, 0) << kinds[k].method << " " << kinds[k].target << " got no answer";
      EXPECT_TRUE(allowed.count(d.status)) << d.status << " " << d.body;
      if (d.status != 200) {
        EXPECT_TRUE(d.failure_envelope) << d.body;
        last_failure = std::max(last_failure, d.end);
        if (example.empty()) example = d.body;
      }
      if (d.end <= down && d.status != 200) ++before_failures;
      if (d.begin >= down && d.end <= restart) ++during[d.status];
    }
  }
  EXPECT_LE(slowest, kAnswerBound) << "a request waited " << Secs(slowest) << " s";
  EXPECT_EQ(before_failures, 0) << "requests failed before the server was stopped";
  EXPECT_GT(during.size() - during.count(200), 0u) << "no request failed while the server was down";
  EXPECT_TRUE(alive_while_down) << inst.Output();
  EXPECT_TRUE(inst.Running()) << inst.Output();
  EXPECT_TRUE(recovered) << "requests still failed " << Secs(kRecoverBound)
                         << " s after the server came back";

  std::string answers;
  for (auto [s, n] : during) answers += " " + std::to_string(s) + "x" + std::to_string(n);
  std::printf(
      "%s stopped (signal %d) for %.1fs under %zu threads: answers while down:%s; slowest answer %.0f ms; "
      "restarted: answering %.2fs after its start; every kind of request served again %.2fs after its start, "
      "last failure %.2fs after it; e.g. %s\n",
      o.service.c_str(), o.signal, Secs(restart - down), kinds.size(), answers.c_str(), Millis(slowest),
      Secs(up - restart), Secs(all_served - restart), Secs(last_failure - restart), example.c_str());

  // Restarted while quendo sat idle, its pools full of connections to the old server:
  // those are dead, and none may fail a request.
  std::vector<std::thread> burst;
  for (int i = 0; i < 12; ++i) {
    burst.emplace_back([&] {
      for (int n = 0; n < 10; ++n) {
        e2e::Call(inst.port(), "GET", "/api/v1/areas", "", root);
        e2e::Call(inst.port(), "GET", "/api/v1/areas", "", reader);
      }
    });
  }
  for (auto& th : burst) th.join();
  ASSERT_TRUE(svc.Stop(o.signal));
  svc.Start();
  ASSERT_TRUE(svc.Ready()) << svc.Log();
  std::map<int, int> after_idle;
  std::string failed;
  for (int n = 0; n < 20; ++n) {
    for (const auto* token : {&root, &reader}) {
      auto a = e2e::Call(inst.port(), "GET", "/api/v1/areas", "", *token);
      ++after_idle[a.status];
      if (a.status != 200 && failed.empty()) failed = a.body;
    }
  }
  std::string idle_answers;
  for (auto [s, n] : after_idle) idle_answers += " " + std::to_string(s) + "x" + std::to_string(n);
  std::printf("%s restarted while quendo was idle: the next 40 reads answered%s\n", o.service.c_str(),
              idle_answers.c_str());
  EXPECT_EQ(after_idle[200], 40) << failed;
}

// Redis and MariaDB are killed outright. PostgreSQL gets its immediate shutdown (SIGQUIT:
// no checkpoint, crash recovery at the next start): on SIGTERM it would wait for the
// pool's connections to end, and a killed postmaster leaves its backends behind it.
INSTANTIATE_TEST_SUITE_P(Services, ServiceOutage,
                         ::testing::Values(Outage{"pg", SIGQUIT}, Outage{"mysql", SIGKILL},
                                           Outage{"redis", SIGKILL}),
                         [](const auto& info) { return info.param.service; });

INSTANTIATE_TEST_SUITE_P(Engines, SigtermUnderLoad, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// ---- slow clients and large bodies ----

constexpr uint64_t kBodyLimit = 4ull << 20;    // Middleware.CopyBody.MaxContentLen of this run
constexpr uint64_t kBodyBudget = 64ull << 20;  // General.HTTP.BodyBudget: 16 bodies at the limit
constexpr int kSlowClients = 500;
constexpr int kBigClients = 50;
// Sessions, buffers and allocator slack of 550 open connections, on top of the bodies;
// under AddressSanitizer also its shadow memory and the red zones around each body.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kRssMargin = 112ull << 20;
#else
constexpr uint64_t kRssMargin = 48ull << 20;
#endif
// Loopback latency when idle can be a fraction of a millisecond, and a machine shared by
// several builds stalls a process for milliseconds now and then: the reference is never
// taken below this.
constexpr auto kLatencyFloor = 5ms;
constexpr int kLatencyFactor = 10;

uint64_t RssBytes(pid_t pid) {
  std::istringstream in(e2e::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

Clock::duration P99(std::vector<Clock::duration> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// GET /health on a fresh connection each, paced, until stop or n samples.
std::vector<Clock::duration> HealthLatencies(int port, size_t n, const std::atomic<bool>* stop = nullptr) {
  std::vector<Clock::duration> out;
  while (out.size() < n && !(stop && *stop)) {
    auto begin = Clock::now();
    auto r = http::testing::Do(static_cast<uint16_t>(port), "GET", "/health");
    auto took = Clock::now() - begin;
    EXPECT_EQ(r.status, 200) << r.error;
    out.push_back(took);
    std::this_thread::sleep_for(5ms);
  }
  return out;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads an answer's status line and whatever follows until the server closes or the
// wait passes.
std::string ReadAnswer(int fd, std::chrono::milliseconds wait) {
  std::string out;
  auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int StatusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

TEST(SlowClients, OrdinaryClientsAreServedAndMemoryStaysWithinTheBudget) {
  // 550 attack connections and the server's own: more descriptors than a default soft
  // limit of 1024 leaves room for; the server inherits the raised limit.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, 2048u) << "too few file descriptors for the attack";

  Backends b;
  // The held bodies stall one byte short on purpose: their time to arrive is long here.
  b.http = "MaxConns = 2000\nBodyBudget = " + std::to_string(kBodyBudget) +
           "\nReadTimeout = 60\nBodyTimeout = 120\n";
  b.extra = "[Middleware.CopyBody]\nMaxContentLen = " + std::to_string(kBodyLimit) + "\n";
  e2e::Instance inst(Toml(b));
#if defined(__SANITIZE_ADDRESS__)
  // Bodies refused part-way are freed into AddressSanitizer's quarantine (256 MiB by
  // default), which would count as the server's memory: the server gets a small one.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=16").c_str(), 1);
#endif
  inst.Start();
  ASSERT_TRUE(inst.WaitHealthy()) << inst.Output();
  const int port = inst.port();
  const pid_t pid = inst.pid();

  // Idle: three rounds; the middle p99 is the reference.
  HealthLatencies(port, 50);  // warm-up
  std::vector<Clock::duration> idle_rounds;
  for (int i = 0; i < 3; ++i) idle_rounds.push_back(P99(HealthLatencies(port, 200)));
  std::sort(idle_rounds.begin(), idle_rounds.end());
  const auto idle_p99 = idle_rounds[1];
  const uint64_t idle_rss = RssBytes(pid);

  std::atomic<bool> stop{false}, release{false};
  std::atomic<uint64_t> peak_rss{idle_rss};
  std::thread rss([&] {
    while (!stop) {
      peak_rss = std::max<uint64_t>(peak_rss, RssBytes(pid));
      std::this_thread::sleep_for(20ms);
    }
  });

  // 500 connections sending a request head one byte every 500 ms; it never ends.
  std::vector<int> slow;
  std::atomic<int> slow_open{0};
  std::thread loris([&] {
    for (int i = 0; i < kSlowClients; ++i)
      if (int fd = Connect(port); fd >= 0) slow.push_back(fd);
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4096, 'a');
    for (size_t at = 0; !stop && at < head.size(); ++at) {
      int open = 0;
      for (int fd : slow) open += ::send(fd, head.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
      slow_open = open;
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(50ms);
    }
  });

  // 50 clients sending a body at the limit at once, slowly and one byte short, held
  // until released. The budget counts what has arrived: it holds at most 16 whole
  // bodies, and refuses a client whose next piece finds no room.
  std::vector<std::string> answers(kBigClients);
  std::atomic<int> settled{0};  // sent one byte short, or refused
  std::vector<std::thread> big;
  for (int i = 0; i < kBigClients; ++i) {
    big.emplace_back([&, i] {
      int fd = Connect(port);
      if (fd < 0) {
        ++settled;
        return;
      }
      std::string head =
          "POST /api/v1/areas HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
          "Content-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(kBodyLimit) + "\r\n\r\n";
      bool ok = SendAll(fd, head);
      const std::string chunk(256 << 10, 'x');
      uint64_t sent = 0;
      while (ok && sent + chunk.size() < kBodyLimit) {
        ok = SendAll(fd, chunk);
        sent += chunk.size();
        std::this_thread::sleep_for(100ms);
      }
      if (ok) ok = SendAll(fd, std::string_view(chunk).substr(0, kBodyLimit - sent - 1));
      ++settled;
      while (ok && !release) std::this_thread::sleep_for(20ms);
      if (ok) SendAll(fd, "x");
      answers[i] = ReadAnswer(fd, 30000ms);
      ::close(fd);
    });
  }

  // Ordinary clients meanwhile, until the held bodies are all in and a while after.
  std::atomic<bool> sampled{false};
  std::vector<Clock::duration> attack;
  std::thread sampler([&] { attack = HealthLatencies(port, 100000, &sampled); });
  const bool all_held = WaitFor(60s, [&] { return settled == kBigClients; });
  std::this_thread::sleep_for(3s);
  const int slow_still_open = slow_open;
  const bool server_alive = inst.Running();
  sampled = true;
  sampler.join();
  release = true;
  for (auto& t : big) t.join();
  stop = true;
  loris.join();
  rss.join();
  for (int fd : slow) ::close(fd);

  std::map<int, int> statuses;
  for (const auto& a : answers) {
    ++statuses[StatusOf(a)];
    if (StatusOf(a) == 503) {
      EXPECT_NE(a.find(R"("success":false)"), std::string::npos) << a;
    }
  }
  std::string counts;
  for (auto [s, n] : statuses) counts += " " + std::to_string(s) + "x" + std::to_string(n);
  const auto attack_p99 = P99(attack);
  const auto reference = std::max<Clock::duration>(idle_p99, kLatencyFloor);
  std::printf(
      "slow clients: idle p99 %.2f ms (rounds %.2f/%.2f/%.2f), under attack p99 %.2f ms over %zu requests "
      "(bound %d x %.2f ms); %d slow connections open; big bodies answered:%s; RSS idle %.1f MiB, "
      "peak %.1f MiB (bound idle + %llu MiB budget + %llu MiB)\n",
      Millis(idle_p99), Millis(idle_rounds[0]), Millis(idle_rounds[1]), Millis(idle_rounds[2]),
      Millis(attack_p99), attack.size(), kLatencyFactor, Millis(reference), slow_still_open, counts.c_str(),
      idle_rss / 1048576.0, peak_rss / 1048576.0, static_cast<unsigned long long>(kBodyBudget >> 20),
      static_cast<unsigned long long>(kRssMargin >> 20));

  EXPECT_TRUE(server_alive) << inst.Output();
  EXPECT_TRUE(all_held) << "the big bodies were neither sent nor refused";
  EXPECT_GE(slow_still_open, kSlowClients * 9 / 10) << "the slow connections were not held";
  // The bodies the budget took reached the handler chain (no token: 401), never more
  // than it holds; the others were refused with the busy envelope. Bodies arriving
  // side by side may all find the budget spent on each other, so none may get through.
  EXPECT_LE(statuses[401], static_cast<int>(kBodyBudget / kBodyLimit)) << counts;
  EXPECT_EQ(statuses[401] + statuses[503], kBigClients) << counts;
  EXPECT_GE(attack.size(), 100u);
  EXPECT_LE(attack_p99, kLatencyFactor * reference);
  EXPECT_LE(peak_rss, idle_rss + kBodyBudget + kRssMargin);

  // One byte past the limit: refused by the body step after reading, or by the server
  // at the head when it is further past; both with the same envelope.
  const std::string too_large =
      R"({"success":false,"error":{"id":"request_entity_too_large","code":413,"detail":"Request body too large, limit )" +
      std::to_string(kBodyLimit) + R"( byte","status":"Request Entity Too Large"}})";
  // Once those are answered, the budget takes a body at the limit again.
  EXPECT_EQ(http::testing::Do(static_cast<uint16_t>(port), "POST", "/api/v1/areas",
                              {{"Content-Type", "application/json"}}, std::string(kBodyLimit, 'x'))
                .status,
            401);
  auto over = http::testing::Do(static_cast<uint16_t>(port), "POST", "/api/v1/areas",
                                {{"Content-Type", "application/json"}}, std::string(kBodyLimit + 1, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, too_large);
  http::testing::Client far(static_cast<uint16_t>(port));
  ASSERT_TRUE(far.SendRaw("POST /api/v1/areas HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(kBodyLimit + 2) + "\r\n\r\n"));
  auto refused = far.Read();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, too_large);
  EXPECT_EQ(http::testing::Do(static_cast<uint16_t>(port), "GET", "/health").status, 200);
}

}  // namespace
