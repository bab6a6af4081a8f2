// The size-rotated log file.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "pkg/datetime/datetime.h"
#include "pkg/logging/logging.h"

namespace logging {

namespace fs = std::filesystem;

namespace {
// Reads errno when called, so it has to follow the failing call directly, before another call can
// change it.
errors::Err SysErr(std::string_view op, const std::string& path) {
  return errors::Errorf("{} {}: {}", op, path, strerror(errno));
}

// Splits "dir/app.log" into "app" and ".log".
void NameParts(const std::string& path, std::string* stem, std::string* ext) {
  fs::path p(path);
  *stem = p.stem().string();
  *ext = p.extension().string();
}

// The stamp is 23 characters wide, milliseconds included. PruneLocked finds backups by that width
// and by the T and the dot in it, so the format and those checks must change together.
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  std::string stem, ext;
  NameParts(path, &stem, &ext);
  fs::path dir = fs::path(path).parent_path();
  return (dir / (stem + "-" + datetime::Format(t, "%Y-%m-%dT%H-%M-%S.%3") + ext)).string();
}
}  // namespace

RotatingFile::RotatingFile(std::string path, int64_t max_bytes, int64_t max_backups)
    : path_(std::move(path)), max_bytes_(max_bytes), max_backups_(max_backups) {}

RotatingFile::~RotatingFile() { (void)Close(); }

errors::Err RotatingFile::Open() {
  std::lock_guard lock(mu_);
  return OpenLocked();
}

// The caller holds mu_. An open descriptor makes this a no-op, which lets Write call it each time
// and so reopen the file after Close or a failed rotation.
errors::Err RotatingFile::OpenLocked() {
  if (fd_ >= 0) return {};
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return errors::Errorf("can't make directories for new logfile: {}", ec.message());
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return SysErr("open", path_);
  struct stat st {};
  // Text already in the file counts towards the limit, so a restart does not begin the count anew.
  size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
  return {};
}

errors::Err RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before the rename, so that an error return below leaves no stale descriptor and the
    // next Write opens path_ again.
    fd_ = -1;
  }
  // Two rotations within one millisecond must not overwrite each other's backup.
  auto t = std::chrono::system_clock::now();
  std::string name = BackupName(path_, t);
  for (int i = 0; i < 1000 && fs::exists(name); ++i) {
    t += std::chrono::milliseconds(1);
    name = BackupName(path_, t);
  }
  // A log file that is already gone leaves nothing to keep, so ENOENT passes and a fresh file is
  // opened.
  if (::rename(path_.c_str(), name.c_str()) != 0 && errno != ENOENT) return SysErr("rename", path_);
  size_ = 0;
  PruneLocked();
  return OpenLocked();
}

void RotatingFile::PruneLocked() {
  if (max_backups_ <= 0) return;
  std::string stem, ext;
  NameParts(path_, &stem, &ext);
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  std::string prefix = stem + "-";
  std::vector<std::string> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // name-YYYY-MM-DDTHH-MM-SS.mmm.ext
    if (name.size() != prefix.size() + 23 + ext.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
    std::string stamp = name.substr(prefix.size(), 23);
    if (stamp[10] != 'T' || stamp[19] != '.') continue;
    backups.push_back(name);
  }
  // The time stamp sorts as text.
  std::sort(backups.begin(), backups.end());
  if (static_cast<int64_t>(backups.size()) <= max_backups_) return;
  // With 5 backups and max_backups_ at 3, drop is 2 and the two oldest names go.
  size_t drop = backups.size() - static_cast<size_t>(max_backups_);
  for (size_t i = 0; i < drop; ++i) fs::remove(dir / backups[i], ec);
}

errors::Err RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(OpenLocked());
  // With a limit of 100 and size_ at 90, 10 bytes still fit and 11 rotate first. An empty file is
  // not rotated, so a record longer than the limit goes whole into one file.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max_bytes_) {
    RETURN_IF_ERROR(RotateLocked());
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", path_);
    }
    size_ += n;
    // After a short write only the part that went out is dropped, and the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Err RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return SysErr("sync", path_);
  return {};
}

errors::Err RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close fails, so a later Close or the destructor does not close the same
  // number again.
  fd_ = -1;
  if (rc != 0) return SysErr("close", path_);
  return {};
}

}  // namespace logging
