// Copies of a SQLite database taken while a server keeps writing to it.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"

namespace dbx {

struct BackupStats {
  int64_t pages = 0;  // pages in the copy
};

// Writes a consistent copy of the SQLite database dsn (a path or a file: URI, as the
// server opens it) to dest through SQLite's online backup, checks the copy with
// PRAGMA integrity_check, and only then gives it the name dest (replacing a file of
// that name). Writers keep going meanwhile: the copy is the database as it stood when
// the copy began. Nothing is left under dest when anything fails; the source is never
// created or changed.
errors::Err BackupSQLite(const std::string& dsn, const std::string& dest, BackupStats* stats = nullptr);

}  // namespace dbx
