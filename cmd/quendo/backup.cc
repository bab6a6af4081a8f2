// backup: a checked copy of the SQLite database while the server keeps serving. The
// servers of the other engines have dump tools of their own, named in the refusal.
#include "pkg/dbx/backup.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/quendo/commands.h"
#include "cmd/quendo/files.h"
#include "internal/config/config.h"

namespace cmd {

int Backup(const StartFlags& flags, const std::string& file) {
  std::vector<std::string> names;
  // Splits at commas and drops empty pieces. A missing comma is clamped to the string's size, so
  // the last piece ends there and the next start lies past it, ending the loop: "a,,b" gives "a"
  // at 0, nothing at 2, "b" at 3, then start is 5 and the size 4.
  for (size_t start = 0; start <= flags.configs.size();) {
    size_t comma = std::min(flags.configs.find(',', start), flags.configs.size());
    if (comma > start) names.push_back(flags.configs.substr(start, comma - start));
    start = comma + 1;
  }
  config::Config cfg;
  if (auto err = config::Load(cfg, flags.work_dir, names)) return Fail(err.Message());

  std::string type = cfg.Storage.DB.Type;
  // Only this copy is lower-cased, so "SQLite3" matches while the refusal below quotes the
  // configured spelling. The unsigned char parameter matters because tolower is undefined for
  // negative values.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type == "mysql")
    return Fail(
        "quendo backup copies SQLite databases; back up a MySQL or MariaDB database with its own tool: "
        "mariadb-dump --single-transaction (or mysqldump --single-transaction)");
  if (type == "postgres")
    return Fail(
        "quendo backup copies SQLite databases; back up a PostgreSQL database with its own tool: pg_dump");
  if (type != "sqlite3") return Fail("unsupported database type: " + cfg.Storage.DB.Type);

  dbx::BackupStats stats;
  // Reached only for sqlite3, so the refusals above leave the target file untouched.
  if (auto err = dbx::BackupSQLite(cfg.Storage.DB.DSN, file, &stats))
    return Fail("backup failed: " + err.Message());
  std::printf("backup of %s written to %s (%lld pages, integrity check ok)\n", cfg.Storage.DB.DSN.c_str(),
              file.c_str(), static_cast<long long>(stats.pages));
  return 0;
}

}  // namespace cmd
