// End-to-end tests of the quendo executable: the commands, the detached start and stop
// protocol, and the server's reaction to signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/testing/client.h"
#include "test/e2e.h"

namespace {

using e2e::Binary;
using e2e::FreePort;
using e2e::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds for waiting on a loaded machine; the tests never assert on elapsed time.
constexpr auto kStartWait = 90s;
constexpr auto kExitWait = 60s;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quendo-e2e-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  TempDir(const TempDir&) = delete;
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts the binary in cwd with its output in files; the child leads its own process
// group so that a stray group signal from it never reaches the test.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
            const fs::path& err, std::string argv0 = "") {
  std::string bin = Binary();
  std::vector<std::string> all = {argv0.empty() ? bin : argv0};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::dup2(in, 0);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for pid; returns the raw wait status, or -1 when it did not end in time.
int WaitFor(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

struct Result {
  int status = -1;  // raw wait status
  std::string out, err;
  bool Exited(int code) const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool Failed() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0; }
};

Result RunCmd(const std::vector<std::string>& args, const fs::path& cwd, std::string argv0 = "") {
  TempDir io;
  pid_t pid = Spawn(args, cwd, io.path() / "out", io.path() / "err", std::move(argv0));
  Result r;
  r.status = WaitFor(pid, kExitWait);
  if (r.status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  r.out = ReadFile(io.path() / "out");
  r.err = ReadFile(io.path() / "err");
  return r;
}

// Orphans of the detached start are handed to this process, so their exit status can
// be read; anything left at the end of a test is killed by its id.
class Reaped {
 public:
  Reaped() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Reaped() {
    for (pid_t p : pids_) {
      if (::waitpid(p, nullptr, WNOHANG) == 0) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
  }
  void Add(pid_t p) { pids_.push_back(p); }

 private:
  std::vector<pid_t> pids_;
};

// ---------------------------------------------------------------------------
// Plain commands.

TEST(Cli, Version) {
  TempDir cwd;
  Result r = RunCmd({"version"}, cwd.path());
  EXPECT_TRUE(r.Exited(0));
  EXPECT_EQ(r.out, "v1.0.0\n");

  for (const char* flag : {"-v", "--version"}) {
    r = RunCmd({flag}, cwd.path());
    EXPECT_TRUE(r.Exited(0)) << flag;
    EXPECT_EQ(r.out, "quendo version v1.0.0\n") << flag;
  }
}

TEST(Cli, Help) {
  TempDir cwd;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    Result r = RunCmd(args, cwd.path());
    EXPECT_TRUE(r.Exited(0));
    EXPECT_NE(r.out.find("岱徕小程序"), std::string::npos) << r.out;
    for (const char* text : {"start", "Start server", "stop server", "Show version"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
  }
  Result r = RunCmd({"start", "--help"}, cwd.path());
  EXPECT_TRUE(r.Exited(0));
  for (const char* text :
       {"--workdir", "-d", "Working directory", "--config",
        "Runtime configuration files or directory (relative to workdir, multiple separated by commas)",
        "--static", "Static files directory", "--daemon", "Run as a daemon"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

TEST(Cli, UsageErrors) {
  TempDir cwd;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"bogus"}, {"start", "--bogus"}, {"stop", "extra"}, {"start", "-x"}}) {
    Result r = RunCmd(args, cwd.path());
    EXPECT_TRUE(r.Failed()) << args.back();
    EXPECT_FALSE(r.err.empty()) << args.back();
  }
}

TEST(Cli, ForegroundStartFailureIsReported) {
  TempDir cwd;
  Result r = RunCmd({"start", "-d", cwd.path().string(), "-c", "missing"}, cwd.path());
  EXPECT_TRUE(r.Failed());
  EXPECT_NE(r.err.find("failed to get config file missing: stat "), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// stop

TEST(Stop, WithoutLockFile) {
  TempDir cwd;
  Result r = RunCmd({"stop"}, cwd.path());
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(r.err, "open quendo.lock: no such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST(Stop, ContentThatIsNoProcessSignalsNothing) {
  // A bystander process group: a lock file naming it as a negative number must not reach it.
  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(bystander, bystander);

  // A process that has ended: its ID is written, nothing is there to signal.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  const std::vector<std::string> contents = {
      "garbage", "", "0", "-" + std::to_string(bystander), "12abc", " 1", std::to_string(gone)};
  for (const auto& content : contents) {
    SCOPED_TRACE("lock content: \"" + content + "\"");
    TempDir cwd;
    WriteFile(cwd.path() / "quendo.lock", content);
    // stop leads its own process group, so "0" would signal stop itself.
    Result r = RunCmd({"stop"}, cwd.path());
    EXPECT_TRUE(r.Exited(0)) << r.status << " " << r.err;
    EXPECT_EQ(r.out, "service quendo stopped \n");
    EXPECT_FALSE(fs::exists(cwd.path() / "quendo.lock"));
    EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "bystander was signalled";
  }
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

TEST(Stop, SignalsTheProcessInTheLockFile) {
  pid_t target = ::fork();
  if (target == 0) {
    ::pause();
    ::_exit(0);
  }
  TempDir cwd;
  WriteFile(cwd.path() / "quendo.lock", std::to_string(target));
  Result r = RunCmd({"stop"}, cwd.path());
  EXPECT_TRUE(r.Exited(0));
  EXPECT_EQ(r.out, "service quendo stopped \n");
  EXPECT_FALSE(fs::exists(cwd.path() / "quendo.lock"));
  int status = WaitFor(target, kExitWait);
  ASSERT_GE(status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// ---------------------------------------------------------------------------
// Detached start

TEST(Daemon, WritesItsFilesInTheCurrentDirectory) {
  Reaped reaped;
  TempDir cwd, work;
  Result r = RunCmd({"start", "--daemon", "-d", work.path().string(), "-c", "missing"}, cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;

  std::string lock = ReadFile(cwd.path() / "quendo.lock");
  ASSERT_FALSE(lock.empty());
  ASSERT_EQ(lock.find_first_not_of("0123456789"), std::string::npos) << lock;
  pid_t child = std::stoi(lock);
  reaped.Add(child);
  EXPECT_EQ(r.out, "execute command: " + Binary() + " start -d " + work.path().string() +
                       " -c missing -s  \n" + "Service quendo daemon thread started successfully\n" +
                       "service quendo daemon thread started with pid " + lock + " \n");

  // The child is an ordinary foreground start: with no configuration it fails, into the log.
  int status = WaitFor(child, kExitWait);
  ASSERT_GE(status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_FALSE(ReadFile(cwd.path() / "quendo.log").empty());  // the child's error
  EXPECT_FALSE(fs::exists(work.path() / "quendo.log"));
  EXPECT_FALSE(fs::exists(work.path() / "quendo.lock"));

  struct stat st;
  ASSERT_EQ(::stat((cwd.path() / "quendo.log").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Daemon, DefaultsAndARelativeProgramPath) {
  Reaped reaped;
  TempDir cwd;
  WriteFile(cwd.path() / "quendo.log", "earlier\n");
  WriteFile(cwd.path() / "quendo.lock", "99999999");
  // Started through a relative path, the program is still named by its absolute path.
  std::string rel = fs::relative(Binary(), cwd.path()).string();
  Result r = RunCmd({"start", "--daemon"}, cwd.path(), rel);
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::string lock = ReadFile(cwd.path() / "quendo.lock");
  ASSERT_FALSE(lock.empty());
  pid_t child = std::stoi(lock);
  reaped.Add(child);
  std::string abs = (cwd.path() / rel).lexically_normal().string();
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "execute command: " + abs + " start -d configs -c dev -s  \n");
  ASSERT_GE(WaitFor(child, kExitWait), 0);
  // The log is appended to, never truncated.
  EXPECT_EQ(ReadFile(cwd.path() / "quendo.log").rfind("earlier\n", 0), 0u);
}

// ---------------------------------------------------------------------------
// A running server

// GET path on the loopback port (status 0 when nothing answered).
http::testing::Reply Get(int port, const std::string& path, const http::testing::Headers& headers = {}) {
  return http::testing::Do(static_cast<uint16_t>(port), "GET", path, headers, {}, {.timeout = 5s});
}

bool Healthy(int port) {
  auto r = Get(port, "/health");
  return r.status == 200 && r.body == "{\"success\":true}";
}

// Polls /health until it answers, or the process ends, or the bound passes.
bool WaitHealthy(int port, pid_t pid, bool own_child) {
  auto until = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < until) {
    if (Healthy(port)) return true;
    if (own_child && ::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    if (!own_child && ::kill(pid, 0) != 0) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A work directory with one configuration: loopback port, SQLite in the directory.
int WriteServerConfig(const fs::path& work) {
  int port = FreePort();
  std::ostringstream toml;
  // WorkDir and Static.Dir from a file are replaced by the command line.
  toml
      << "[General]\nDisableSwagger = true\nWorkDir = \"/nowhere\"\n[Middleware.Static]\nDir = \"/nowhere\"\n"
      << "[General.HTTP]\nAddr = \"127.0.0.1:" << port << "\"\nShutdownTimeout = 5\n"
      << "[Storage.DB]\nType = \"sqlite3\"\nDSN = \"" << (work / "quendo.db").string()
      << "\"\nAutoMigrate = true\n"
      << "[Storage.Cache]\nType = \"memory\"\n[Middleware.Auth.Store]\nType = \"memory\"\n";
  WriteFile(work / "test" / "server.toml", toml.str());
  // A key of its own (the built-in one is refused outside debug mode); a later file may
  // set another.
  WriteFile(work / "test" / "00-key.toml", "[Middleware.Auth]\nSigningKey = \"e2e-signing-key\"\n");
  if (const char* src = std::getenv("QUENDO_SOURCE_DIR")) {
    fs::path model = fs::path(src) / "configs" / "rbac_model.conf";
    if (fs::exists(model)) fs::copy_file(model, work / "rbac_model.conf");
  }
  return port;
}

TEST(Server, HangUpIsIgnoredAndTerminateExitsZero) {
  TempDir cwd, work;
  int port = WriteServerConfig(work.path());
  TempDir static_dir;
  pid_t pid = Spawn({"start", "-d", work.path().string(), "-c", "test", "-s", static_dir.path().string()},
                    cwd.path(), cwd.path() / "out", cwd.path() / "err");
  struct Guard {
    pid_t pid;
    ~Guard() {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } guard{pid};
  ASSERT_TRUE(WaitHealthy(port, pid, true)) << ReadFile(cwd.path() / "out") << ReadFile(cwd.path() / "err");

  const std::string out = ReadFile(cwd.path() / "out");
  EXPECT_NE(out.find("\"WorkDir\": \"" + work.path().string() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Dir\": \"" + static_dir.path().string() + "\""), std::string::npos) << out;

  ::kill(pid, SIGHUP);
  // The hang-up is handled by the signal wait; the server keeps answering afterwards.
  EXPECT_TRUE(Healthy(port));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  EXPECT_TRUE(Healthy(port));

  ::kill(pid, SIGTERM);
  int status = WaitFor(pid, kExitWait);
  ASSERT_GE(status, 0) << "did not exit after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Healthy(port));
}

TEST(Server, DetachedStartThenStop) {
  Reaped reaped;
  TempDir cwd, work;
  int port = WriteServerConfig(work.path());
  Result r = RunCmd({"start", "--daemon", "-d", work.path().string(), "-c", "test"}, cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::string lock = ReadFile(cwd.path() / "quendo.lock");
  ASSERT_FALSE(lock.empty());
  pid_t child = std::stoi(lock);
  reaped.Add(child);
  ASSERT_TRUE(WaitHealthy(port, child, true)) << ReadFile(cwd.path() / "quendo.log");

  // Its own session: a hang-up of our terminal's session can't reach it.
  EXPECT_EQ(::getsid(child), child);

  r = RunCmd({"stop"}, cwd.path());
  EXPECT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(r.out, "service quendo stopped \n");
  EXPECT_FALSE(fs::exists(cwd.path() / "quendo.lock"));

  int status = WaitFor(child, kExitWait);
  ASSERT_GE(status, 0) << "did not exit after stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(ReadFile(cwd.path() / "quendo.log").find("Load configurations start"), std::string::npos);
}

// Outside debug mode the server does not start with a credential everyone knows, and
// says which key to set; in debug mode it starts and warns.
TEST(Server, StartRefusedWithPublicCredentials) {
  const std::string key_text =
      "Token signing key is the built-in one (Middleware.Auth.SigningKey): anyone can sign tokens; set your "
      "own";
  const std::string empty_text = "Token signing key is empty (Middleware.Auth.SigningKey)";
  const std::string old_text = "Old token signing key is the built-in one (Middleware.Auth.OldSigningKey)";
  const std::string metrics_text = "Metrics password is the built-in one (Util.Prometheus.BasicPassword)";
  const std::string metrics =
      "[Util.Prometheus]\nEnable = true\nAddr = \"127.0.0.1\"\nPort = " + std::to_string(FreePort()) + "\n";
  struct Case {
    std::string name;
    bool own_key;      // the work directory's key file stays
    std::string toml;  // applied after it
    bool starts;
    std::string text;  // in the error output (refused) or the log (started)
  } cases[] = {
      {"built-in key", false, "", false, key_text},
      {"empty key", true, "[Middleware.Auth]\nSigningKey = \"\"\n", false, empty_text},
      {"built-in old key", true, "[Middleware.Auth]\nOldSigningKey = \"XnEsT0S@\"\n", false, old_text},
      {"built-in metrics password", true, metrics, false, metrics_text},
      {"built-in key in debug mode", false, "[General]\nDebug = true\n", true, key_text},
      {"built-in metrics password in debug mode", true, metrics + "[General]\nDebug = true\n", true,
       metrics_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd, work;
    int port = WriteServerConfig(work.path());
    if (!c.own_key) fs::remove(work.path() / "test" / "00-key.toml");
    WriteFile(work.path() / "test" / "zz-case.toml", c.toml);
    pid_t pid = Spawn({"start", "-d", work.path().string(), "-c", "test"}, cwd.path(), cwd.path() / "out",
                      cwd.path() / "err");
    if (c.starts) {
      bool healthy = WaitHealthy(port, pid, true);
      ::kill(pid, SIGTERM);
      if (WaitFor(pid, kExitWait) < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      const std::string out = ReadFile(cwd.path() / "out") + ReadFile(cwd.path() / "err");
      EXPECT_TRUE(healthy) << out;
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
      continue;
    }
    int status = WaitFor(pid, kStartWait);
    if (status < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_GE(status, 0) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_FALSE(Healthy(port));
    const std::string err = ReadFile(cwd.path() / "err");
    EXPECT_NE(err.find("refusing to start outside debug mode (General.Debug): " + c.text), std::string::npos)
        << err;
  }
}

// A metrics listener that cannot listen ends the start with status 1, after saying why.
TEST(Server, MetricsPortInUseExitsWithStatusOne) {
  TempDir cwd, work;
  WriteServerConfig(work.path());
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  std::ofstream(work.path() / "test" / "metrics.toml")
      << "[Util.Prometheus]\nEnable = true\nBasicPassword = \"metrics-e2e\"\nPort = " << port << "\n";
  pid_t pid = Spawn({"start", "-d", work.path().string(), "-c", "test"}, cwd.path(), cwd.path() / "out",
                    cwd.path() / "err");
  int status = WaitFor(pid, kStartWait);
  ::close(taken);
  if (status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_GE(status, 0) << "still running with the metrics port taken";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string err = ReadFile(cwd.path() / "err");
  EXPECT_NE(err.find("Prometheus listening on: " + std::to_string(port)), std::string::npos) << err;
  EXPECT_NE(err.find("listen tcp :" + std::to_string(port)), std::string::npos) << err;
}

// The standard output of a shell command, without the final line break.
std::string Capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[1024];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The system's python3, which has python3-jwt (another one may be first on PATH).
std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Tokens made by an independent JWT implementation (python3-jwt) with the configured key.
std::string PythonToken(const std::string& alg, const std::string& key, long exp_offset) {
  std::string cmd =
      Python() +
      " -c 'import jwt,time,json,sys; n=int(time.time()); "
      "print(jwt.encode({\"exp\":n+int(sys.argv[3]),\"iat\":n,\"nbf\":n,"
      "\"sub\":json.dumps({\"id\":\"root\",\"type\":\"SYSTEM\"})},sys.argv[2],algorithm=sys.argv[1]))' " +
      alg + " '" + key + "' " + std::to_string(exp_offset);
  return Capture(cmd);
}

// A token whose header names another algorithm but whose signature is an HMAC with
// the key: "none" (no signature) and RS256 must both be refused.
std::string ForgedToken(const std::string& alg, const std::string& key) {
  std::string cmd = Python() +
                    " -c 'import base64,hmac,hashlib,json,time,sys\n"
                    "b=lambda x: base64.urlsafe_b64encode(x).rstrip(b\"=\").decode()\n"
                    "n=int(time.time())\n"
                    "h=b(json.dumps({\"alg\":sys.argv[1],\"typ\":\"JWT\"}).encode())\n"
                    "c=b(json.dumps({\"exp\":n+600,\"iat\":n,\"nbf\":n,\"sub\":json.dumps({\"id\":\"root\","
                    "\"type\":\"SYSTEM\"})}).encode())\n"
                    "s=\"\" if sys.argv[1]==\"none\" else "
                    "b(hmac.new(sys.argv[2].encode(),(h+\".\"+c).encode(),hashlib.sha256).digest())\n"
                    "print(h+\".\"+c+\".\"+s)' " +
                    alg + " '" + key + "'";
  return Capture(cmd);
}

TEST(Server, RootTokenFromAnIndependentLibraryReachesTheAreas) {
  TempDir cwd, work;
  int port = WriteServerConfig(work.path());
  const std::string key = "e2e-signing-key";
  std::ofstream(work.path() / "test" / "auth.toml") << "[Middleware.Auth]\nSigningKey = \"" << key << "\"\n";
  pid_t pid = Spawn({"start", "-d", work.path().string(), "-c", "test"}, cwd.path(), cwd.path() / "out",
                    cwd.path() / "err");
  struct Guard {
    pid_t pid;
    ~Guard() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } guard{pid};
  ASSERT_TRUE(WaitHealthy(port, pid, true)) << ReadFile(cwd.path() / "err");

  // The configured method (HS512 by default) is the only one that passes.
  std::string token = PythonToken("HS512", key, 600);
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << "python3-jwt is missing: " << token;
  auto ok = Get(port, "/api/v1/areas", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(ok.status, 200) << ok.body << ok.error;
  EXPECT_NE(ok.body.find("{\"success\":true,\"data\":[]}"), std::string::npos) << ok.body;

  const std::string good = token;
  std::string tampered = good;
  tampered[tampered.find('.') + 3] ^= 1;
  const std::string refused =
      R"({"success":false,"error":{"id":"internal_server_error","code":401,"detail":"Invalid token","status":"Internal Server Error"}})";
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {{"HS256 while HS512 is configured", PythonToken("HS256", key, 600)},
               {"HS384 while HS512 is configured", PythonToken("HS384", key, 600)},
               {"tampered", tampered},
               {"expired", PythonToken("HS512", key, -10)},
               {"other key", PythonToken("HS512", "not-the-key", 600)},
               {"none", ForgedToken("none", key)},
               {"RS256", ForgedToken("RS256", key)}};
  for (const auto& c : cases) {
    auto r = Get(port, "/api/v1/areas?accessToken=" + c.token);
    EXPECT_EQ(r.status, 401) << c.name << "\n" << r.body << r.error;
    EXPECT_EQ(r.body, refused) << c.name;
  }
}

// ---------------------------------------------------------------------------
// backup

// A server with a known signing key in work; returns its port. Stopped by the guard.
struct Running {
  pid_t pid = -1;
  ~Running() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (WaitFor(pid, kExitWait) < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

// The operator's round: a copy taken while a client keeps creating records, the server
// stopped, the copy put back in place of the database, the server started on it: every
// create answered before the copy began is there.
TEST(Backup, CopyTakenUnderWritesRestores) {
  TempDir cwd, work;
  const int port = WriteServerConfig(work.path());
  const std::string key = "e2e-backup-key";
  std::ofstream(work.path() / "test" / "auth.toml") << "[Middleware.Auth]\nSigningKey = \"" << key << "\"\n";
  const std::vector<std::string> start = {"start", "-d", work.path().string(), "-c", "test"};
  Running server{Spawn(start, cwd.path(), cwd.path() / "out", cwd.path() / "err")};
  ASSERT_TRUE(WaitHealthy(port, server.pid, true)) << ReadFile(cwd.path() / "err");
  const std::string token = PythonToken("HS512", key, 600);
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << "python3-jwt is missing: " << token;
  const http::testing::Headers auth = {{"Authorization", "Bearer " + token},
                                       {"Content-Type", "application/json"}};

  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 1; !stop; ++n) {
      auto r = http::testing::Do(static_cast<uint16_t>(port), "POST", "/api/v1/areas", auth,
                                 "{\"name\":\"area " + std::to_string(n) + "\"}", {.timeout = 10s});
      if (r.status != 200) return;
      acked = n;
    }
  });
  auto wait_past = [&](int n) {
    for (auto until = std::chrono::steady_clock::now() + kStartWait; acked <= n;) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  const bool writing = wait_past(10);
  const int before = acked;
  const fs::path copy = cwd.path() / "copy.db";
  Result r = RunCmd({"backup", "-d", work.path().string(), "-c", "test", copy.string()}, cwd.path());
  const bool kept_writing = wait_past(acked + 5);
  stop = true;
  writer.join();
  ASSERT_TRUE(writing) << "no create answered";
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_TRUE(kept_writing) << "the server kept serving";
  EXPECT_TRUE(
      r.out.starts_with("backup of " + (work.path() / "quendo.db").string() + " written to " + copy.string()))
      << r.out;
  EXPECT_NE(r.out.find("integrity check ok"), std::string::npos) << r.out;

  // Restore as the README says: stop, put the copy in place (no journal files beside it), start.
  server.Stop();
  const fs::path live = work.path() / "quendo.db";
  fs::copy_file(copy, live, fs::copy_options::overwrite_existing);
  fs::remove(live.string() + "-wal");
  fs::remove(live.string() + "-shm");
  server.pid = Spawn(start, cwd.path(), cwd.path() / "out2", cwd.path() / "err2");
  ASSERT_TRUE(WaitHealthy(port, server.pid, true)) << ReadFile(cwd.path() / "err2");
  auto list = Get(port, "/api/v1/areas?current=1&pageSize=1", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(list.status, 200) << list.body;
  auto total = boost::json::parse(list.body).at("total").to_number<int64_t>();
  EXPECT_GE(total, before) << list.body;
  EXPECT_LE(total, acked.load());
}

// What the command refuses: other engines (naming their tools), a missing database, the
// database itself as the copy, no file named.
TEST(Backup, Refusals) {
  TempDir cwd, work;
  auto config = [&](const std::string& type, const std::string& dsn) {
    WriteFile(work.path() / type / "db.toml",
              "[Storage.DB]\nType = \"" + type + "\"\nDSN = \"" + dsn + "\"\n");
  };
  const std::string live = (work.path() / "quendo.db").string();
  config("mysql", "u:p@tcp(127.0.0.1:1)/q");
  config("postgres", "host=127.0.0.1 port=1");
  config("sqlite3", live);
  std::ofstream(live) << "";  // an empty file is an empty database
  const std::string d = work.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string want;  // in stderr
  } cases[] = {
      {{"backup", "-d", d, "-c", "mysql", "x.db"}, "mariadb-dump --single-transaction"},
      {{"backup", "-d", d, "-c", "postgres", "x.db"}, "with its own tool: pg_dump"},
      {{"backup", "-d", d, "-c", "sqlite3", live}, live + " is the database itself"},
      {{"backup", "-d", d, "-c", "missing", "x.db"}, "failed to get config file missing"},
      {{"backup", "-d", d, "-c", "sqlite3"}, "file is required"},
  };
  for (const auto& c : cases) {
    Result r = RunCmd(c.args, cwd.path());
    EXPECT_TRUE(r.Failed()) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(cwd.path() / "x.db")) << c.want;
  }
  fs::remove(live);
  Result r = RunCmd({"backup", "-d", d, "-c", "sqlite3", "x.db"}, cwd.path());
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(r.err, "backup failed: no database at " + live + ": nothing to back up\n");
  EXPECT_FALSE(fs::exists(live)) << "never created";
}

}  // namespace
