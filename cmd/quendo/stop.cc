// stop: ends a server that was started detached, through the lock file it left behind.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd/quendo/commands.h"
#include "cmd/quendo/files.h"

namespace cmd {
namespace {

// The process ID written by a detached start: decimal digits only, and positive. Zero or
// a negative number would make kill() signal a whole process group or every process we
// may signal, so such content is not a process ID.
pid_t ParsePid(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (v <= 0 || v != static_cast<pid_t>(v)) return 0;
  return static_cast<pid_t>(v);
}

}  // namespace

int Stop() {
  const std::string lock = LockFileName();
  std::string content;
  if (std::string err = ReadWholeFile(lock, content); !err.empty()) return Fail(err);

  // No wait and no check: the server may already be gone.
  if (pid_t pid = ParsePid(content); pid > 0) ::kill(pid, SIGTERM);

  if (::unlink(lock.c_str()) != 0) {
    return Fail("can't remove " + lock + ". remove " + lock + ": " + SysText(errno));
  }
  std::printf("service %s stopped \n", kAppName);
  return 0;
}

}  // namespace cmd
