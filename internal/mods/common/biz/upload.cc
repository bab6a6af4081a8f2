#include "internal/mods/common/biz/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace common::biz {
namespace {

namespace fs = std::filesystem;

errors::Err SysErr(std::string_view op, const std::string& path, int code) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(code));
}

// Writes all of data to fd, retrying short writes and interruptions.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string FileExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

bool ExtensionAllowed(std::string_view ext, const std::vector<std::string>& allowed) {
  if (ext.empty()) return false;
  for (const auto& a : allowed) {
    // ".PNG" and "png" in the setting both mean .png.
    if (FileExtension(a.empty() || a.front() != '.' ? "." + a : a) == ext) return true;
  }
  return false;
}

errors::Result<std::string> Upload::SaveFile(const util::Context&, const multipart::Part& file) const {
  const std::string& name = file.filename;  // already reduced to its last path element
  if (name.empty() || name == "." || name == "..") return errors::Errorf("invalid file name {:?}", name);
  // An allow-list: what is served back under the public prefix must never be a page
  // or a script of our origin (.html, .svg, ...).
  const std::string ext = FileExtension(name);
  if (!ExtensionAllowed(ext, settings_.allowed_exts)) {
    std::string allowed;
    for (const auto& a : settings_.allowed_exts) allowed += (allowed.empty() ? "" : " ") + a;
    if (ext.empty())
      return errors::BadRequest("File type not allowed: the name has no extension (allowed: {})",
                                allowed);
    return errors::BadRequest("File type not allowed: {} (allowed: {})", ext, allowed);
  }

  const std::string& dir = settings_.dir;
  if (dir.empty()) return errors::Errorf("mkdir {:?}: no upload directory is configured", dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::Errorf("mkdir {}: {}", dir, ec.message());
  const std::string target = (fs::path(dir) / name).lexically_normal().string();

  // A fresh temporary name beside the target, so that the rename stays in one file system.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = (fs::path(dir) / (".upload-" + util::NewXID() + ".tmp")).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 3)) return SysErr("open", tmp, errno);
  }
  int code = WriteAll(fd, file.data);
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(tmp.c_str());
    return SysErr("write", target, code);
  }
  return name;
}

}  // namespace common::biz
