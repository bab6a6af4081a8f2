// What the end-to-end tests share: where the built executable is, reading a file, a free
// loopback port, one server process with a work directory of its own, and a JSON call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/http/testing/client.h"

namespace e2e {

// Passwords as the console sends them (MD5 text): root's, and the users' the tests create.
inline const std::string kRootPwd = "21232f297a57a5a743894a0e4a801fc3";  // MD5 of "admin"
inline const std::string kPwd = "e10adc3949ba59abbe56e057f20f883e";      // MD5 of "123456"

inline std::string Binary() {
  if (const char* b = std::getenv("QUENDO_BIN")) return b;
  const char* dir = std::getenv("QUENDO_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/cmd/quendo/quendo";
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// An answer with its body parsed as JSON (null when it is not JSON).
struct Answer {
  int status = 0;  // 0: nothing answered
  std::string error;  // why nothing was answered
  std::string body;
  boost::json::value json;
  const boost::json::value& data() const {
    static const boost::json::value none;
    const auto* d = json.is_object() ? json.as_object().if_contains("data") : nullptr;
    return d ? *d : none;
  }
};

// One request on a connection of its own, with a bearer token when given.
inline Answer Call(int port, std::string_view method, std::string_view target, std::string_view body = {},
                   const std::string& token = {}) {
  http::testing::Headers headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto reply = http::testing::Do(static_cast<uint16_t>(port), method, target, headers, body);
  Answer out;
  out.status = reply.status;
  out.error = std::move(reply.error);
  out.body = std::move(reply.body);
  boost::system::error_code ec;
  out.json = boost::json::parse(out.body, ec);
  return out;
}

// The "id" of a JSON object, or 0.
inline uint64_t IdOf(const boost::json::value& v) {
  const auto* f = v.is_object() ? v.as_object().if_contains("id") : nullptr;
  if (!f) return 0;
  if (f->is_uint64()) return f->as_uint64();
  if (f->is_int64()) return static_cast<uint64_t>(f->as_int64());
  return 0;
}

// Polls until cond holds or the bound passes; whether it held.
inline bool WaitFor(std::chrono::steady_clock::duration bound, const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A text field of a JSON object, or empty.
inline std::string Str(const boost::json::value& v, std::string_view key) {
  const auto* f = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

// One quendo process started as `quendo start -d <work> -c test -s <work>` in a work
// directory of its own (removed at the end). The configuration is the given TOML text
// plus a signing key and the listen address on a free loopback port, written as files of
// the "test" configuration so that the text may carry [General.HTTP] keys of its own. The policy
// model is copied from the source tree when the test knows it.
class Instance {
 public:
  explicit Instance(const std::string& toml) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "quendo-e2e-XXXXXX").string();
    work_ = ::mkdtemp(tmpl.data());
    port_ = FreePort();
    fs::create_directories(work_ / "test");
    // A key of its own (the server refuses the built-in one outside debug mode); the
    // test's text may set another.
    std::ofstream(work_ / "test" / "05-key.toml") << "[Middleware.Auth]\nSigningKey = \"e2e-signing-key\"\n";
    std::ofstream(work_ / "test" / "10-server.toml") << toml;
    std::ofstream(work_ / "test" / "90-addr.toml")
        << "[General.HTTP]\nAddr = \"127.0.0.1:" << port_ << "\"\n";
    if (const char* src = std::getenv("QUENDO_SOURCE_DIR")) {
      std::error_code ec;
      fs::copy_file(fs::path(src) / "configs" / "rbac_model.conf", work_ / "rbac_model.conf", ec);
    }
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
  }

  // Copies a file of the source tree (relative to it) into the work directory (to the
  // relative path to); false when the test does not know the source tree.
  bool CopyFromSource(const std::string& from, const std::string& to) {
    const char* src = std::getenv("QUENDO_SOURCE_DIR");
    std::error_code ec;
    return src && std::filesystem::copy_file(std::filesystem::path(src) / from, work_ / to,
                                             std::filesystem::copy_options::overwrite_existing, ec);
  }

  // Starts the process; output goes to files of the work directory (see Output).
  void Start() {
    std::vector<std::string> args = {Binary(), "start", "-d", work_.string(),
                                     "-c",     "test",  "-s", work_.string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(work_.c_str()) != 0) ::_exit(126);
      if (!std::freopen((work_ / "out").c_str(), "a", stdout) ||
          !std::freopen((work_ / "err").c_str(), "a", stderr))
        ::_exit(126);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // Polls /health until it answers 200, the process ends, or the bound passes.
  bool WaitHealthy(std::chrono::seconds bound = std::chrono::seconds(90)) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (http::testing::Do(static_cast<uint16_t>(port_), "GET", "/health", {}, {},
                            {.timeout = std::chrono::seconds(5)})
              .status == 200)
        return true;
      if (pid_ <= 0 || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Sends SIGTERM and waits up to bound for the exit (then SIGKILL). Returns the wait
  // status, or -1 when the process had to be killed or was not running.
  int Stop(std::chrono::seconds bound = std::chrono::seconds(30)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return -1;
  }
  // Whether the process is still running (false once it has been reaped).
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = 0;
    return pid_ > 0;
  }

  Answer Call(std::string_view method, std::string_view target, std::string_view body = {},
              const std::string& token = {}) const {
    return e2e::Call(port_, method, target, body, token);
  }
  std::string Output() const { return ReadFile(work_ / "out") + ReadFile(work_ / "err"); }
  std::string Stdout() const { return ReadFile(work_ / "out"); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& work() const { return work_; }

 private:
  std::filesystem::path work_;
  int port_ = 0;
  pid_t pid_ = 0;
  int status_ = 0;
};

}  // namespace e2e
