#include "pkg/dbx/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

namespace dbx {
namespace {

namespace fs = std::filesystem;

// Pages copied per step: the read snapshot is held throughout, so the size only sets how
// often the copy yields between steps.
constexpr int kStepPages = 1024;

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

errors::Result<Handle> Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
  Handle h(db);
  if (rc != SQLITE_OK)
    return errors::Errorf("unable to open database file {}: {}", path,
                          db ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_busy_timeout(db, 10000);
  return h;
}

errors::Err Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string text = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return errors::Errorf("{}: {}", sql, text);
}

// The file a path or file: URI names, for the checks on the file system.
std::string FileOf(const std::string& dsn) {
  std::string path = dsn;
  if (path.starts_with("file:")) path = path.substr(5);
  return path.substr(0, path.find('?'));
}

// "ok", or the problems PRAGMA integrity_check lists (the first few).
errors::Err CheckIntegrity(sqlite3* db, const std::string& name) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check(20)", -1, &st, nullptr) != SQLITE_OK)
    return errors::Errorf("integrity check of the copy {} failed: {}", name, sqlite3_errmsg(db));
  std::string lines;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    if (!lines.empty()) lines += "; ";
    lines += t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE)
    return errors::Errorf("integrity check of the copy {} failed: {}", name, sqlite3_errmsg(db));
  if (lines != "ok") return errors::Errorf("integrity check of the copy {} failed: {}", name, lines);
  return {};
}

errors::Err SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return errors::Errorf("fsync {}: {}", path, std::strerror(e));
  return {};
}

errors::Err Copy(sqlite3* src, const std::string& tmp, BackupStats* stats) {
  ASSIGN_OR_RETURN(Handle dst, Open(tmp, SQLITE_OPEN_READWRITE));
  // One read transaction across every step: the copy is one snapshot, and in WAL mode the
  // server's writers go on beside it (a snapshot held is never restarted by their commits).
  RETURN_IF_ERROR(Exec(src, "BEGIN"));
  if (auto err = Exec(src, "SELECT count(*) FROM sqlite_master")) {
    (void)Exec(src, "ROLLBACK");
    return err;
  }
  sqlite3_backup* b = sqlite3_backup_init(dst.get(), "main", src, "main");
  if (!b) {
    (void)Exec(src, "ROLLBACK");
    return errors::Errorf("backup to {}: {}", tmp, sqlite3_errmsg(dst.get()));
  }
  int rc;
  do {
    rc = sqlite3_backup_step(b, kStepPages);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  if (stats) stats->pages = sqlite3_backup_pagecount(b);
  sqlite3_backup_finish(b);
  (void)Exec(src, "ROLLBACK");
  if (rc != SQLITE_DONE) return errors::Errorf("backup to {}: {}", tmp, sqlite3_errstr(rc));
  // A copy is one self-contained file; the server turns WAL on again when it opens it.
  return Exec(dst.get(), "PRAGMA journal_mode=DELETE");
}

}  // namespace

errors::Err BackupSQLite(const std::string& dsn, const std::string& dest, BackupStats* stats) {
  const std::string source_file = FileOf(dsn);
  if (source_file.empty() || source_file == ":memory:")
    return errors::Errorf("no database file to back up in {}", dsn);
  std::error_code ec;
  if (!fs::exists(source_file, ec))
    return errors::Errorf("no database at {}: nothing to back up", source_file);
  if (fs::exists(dest, ec) && fs::equivalent(source_file, dest, ec))
    return errors::Errorf("{} is the database itself; name another file for the copy", dest);

  // The source is opened without create, so a wrong path never makes an empty database.
  ASSIGN_OR_RETURN(Handle src, Open(dsn, SQLITE_OPEN_READWRITE));

  // The copy is made under a name of its own and renamed once checked, so dest is either
  // the old file or a complete, checked copy.
  fs::path target(dest);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Made new (never an existing file) with the mode any new file of this process gets.
  std::string tmp;
  int fd = -1;
  std::random_device rd;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    tmp = (dir / fmt::format(".{}.{:08x}", target.filename().string(), rd())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errors::Errorf("create a file in {}: {}", dir.string(), std::strerror(errno));
  ::close(fd);
  struct Remove {
    std::string path;
    bool keep = false;
    ~Remove() {
      if (keep) return;
      std::error_code ec;
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
    }
  } cleanup{tmp};

  RETURN_IF_ERROR(Copy(src.get(), tmp, stats));
  src.reset();
  {
    ASSIGN_OR_RETURN(Handle copy, Open(tmp, SQLITE_OPEN_READWRITE));
    RETURN_IF_ERROR(CheckIntegrity(copy.get(), dest));
  }
  RETURN_IF_ERROR(SyncPath(tmp, O_RDONLY));
  if (::rename(tmp.c_str(), dest.c_str()) != 0)
    return errors::Errorf("rename {} to {}: {}", tmp, dest, std::strerror(errno));
  cleanup.keep = true;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(tmp + suffix, ec);
  return SyncPath(dir.string(), O_RDONLY | O_DIRECTORY);
}

}  // namespace dbx
