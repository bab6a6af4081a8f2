#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/policy/policy.h"

namespace policy {

// The file is created with 0666 (less the umask), then made read-only.
errors::Err WritePolicyFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::rename(path, path + ".bak", ec);  // no previous file: nothing to keep
  // Missing directories are made 0755; a failure shows up when the file is opened.
  std::filesystem::path dir;
  for (const auto& part : std::filesystem::path(path).parent_path()) {
    dir /= part;
    ::mkdir(dir.c_str(), 0755);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errors::Errorf("write {}: {}", path, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errors::Errorf("close {}: {}", path, std::strerror(errno));
  ::chmod(path.c_str(), 0444);
  return {};
}

}  // namespace policy
