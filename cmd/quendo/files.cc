/*
 * Turns system call failures into error strings that callers test for emptiness and hand to Fail,
 * whose result becomes the exit status.
 */
#include "cmd/quendo/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmd/quendo/commands.h"

namespace cmd {

std::string LogFileName() { return std::string(kAppName) + ".log"; }
std::string LockFileName() { return std::string(kAppName) + ".lock"; }

std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ReadWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + SysText(errno);
  // Cleared only once the open succeeds; a later read error leaves partial content.
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may overwrite errno.
      std::string err = "read " + path + ": " + SysText(errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

int Fail(const std::string& text) {
  // Flushed first so earlier output precedes the error when both streams share a file.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace cmd
