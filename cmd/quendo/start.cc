// start: runs the server in the foreground, or re-runs this program detached as a
// foreground start whose output goes to quendo.log and whose process ID goes to
// quendo.lock, both in the current directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/quendo/commands.h"
#include "cmd/quendo/files.h"
#include "internal/bootstrap/run.h"
#include "pkg/util/context.h"

extern char** environ;

namespace cmd {
namespace {

// Lexical clean-up of an absolute path: no empty or "." elements, ".." resolved.
std::string CleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The absolute path of this program. A name with a slash is taken relative to the
// current directory; a bare name was found through PATH by whoever started us, so the
// kernel's record of the executable is used instead of guessing a directory.
std::string AbsoluteProgram(const char* argv0, std::string& err) {
  std::string name = argv0 ? argv0 : "";
  if (name.find('/') == std::string::npos) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) {
      err = "readlink /proc/self/exe: " + SysText(errno);
      return {};
    }
    return std::string(buf, static_cast<size_t>(n));
  }
  if (name[0] == '/') return CleanPath(name);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) {
    err = "getwd: " + SysText(errno);
    return {};
  }
  return CleanPath(std::string(cwd) + "/" + name);
}

// Starts exe with args in a session of its own, its output appended to log_fd. The
// answer is posix_spawn's: 0, or the error number.
int SpawnDetached(const std::string& exe, const std::vector<std::string>& args, int log_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);

  // A session of its own, so the terminal's hang-up and job-control signals never reach
  // it; a clean signal mask and default dispositions for the signals it waits on.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::fflush(stdout);
  int rc = ::posix_spawn(pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Best effort: a server without a lock file can still be stopped by its pid.
void WriteLockFile(pid_t pid) {
  const std::string lock = LockFileName();
  int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (lock_fd < 0) return;
  std::string text = std::to_string(pid);
  [[maybe_unused]] ssize_t n = ::write(lock_fd, text.data(), text.size());
  ::close(lock_fd);
}

int StartDaemon(const char* argv0, const StartFlags& f) {
  std::string err;
  std::string exe = AbsoluteProgram(argv0, err);
  if (!err.empty()) {
    std::printf("failed to get absolute path for command: %s \n", err.c_str());
    return Fail(err);
  }

  // An ordinary foreground start; the static directory is passed even when empty.
  const std::vector<std::string> args = {"start", "-d", f.work_dir, "-c", f.configs, "-s", f.static_dir};
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += args[i];
  }
  std::printf("execute command: %s %s \n", exe.c_str(), joined.c_str());

  const std::string log = LogFileName();
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    err = "open " + log + ": " + SysText(errno);
    std::printf("failed to open log file: %s \n", err.c_str());
    return Fail(err);
  }
  pid_t pid = 0;
  int rc = SpawnDetached(exe, args, log_fd, &pid);
  ::close(log_fd);
  if (rc != 0) {
    err = "fork/exec " + exe + ": " + SysText(rc);
    std::printf("failed to start daemon thread: %s \n", err.c_str());
    return Fail(err);
  }
  std::printf("Service %s daemon thread started successfully\n", kAppName);
  WriteLockFile(pid);
  std::printf("service %s daemon thread started with pid %d \n", kAppName, static_cast<int>(pid));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int Start(const char* argv0, const StartFlags& flags) {
  if (flags.daemon) return StartDaemon(argv0, flags);
  errors::Err err = bootstrap::Run(util::Context(), flags.work_dir, flags.configs, flags.static_dir);
  if (err) return Fail(err.Message());
  return 0;
}

}  // namespace cmd
