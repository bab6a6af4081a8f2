// Test databases: one per engine, reached through the test services' environment
// (QUENDO_TEST_MYSQL_DSN, QUENDO_TEST_PG_DSN). A missing service skips the test, except
// in CI (CI=true), where it fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/dbx/dbx.h"

namespace dbtest {

// "sqlite3", "mysql", "postgres".
const std::vector<std::string>& Engines();

// A fresh table prefix ("t1a2b3c4d_").
std::string RandomPrefix();

// Opens engine's test database with the given table prefix (SQLite: a new file in a
// temporary directory named by the prefix). Returns false with the reason in *why when
// the engine's service is not configured.
bool Open(const std::string& engine, const std::string& prefix, std::shared_ptr<dbx::DB>* db, std::string* why,
          bool prepare_stmt = true, const std::function<void(dbx::Options&)>& change = {});

// Whether a missing service must fail rather than skip.
bool InCI();

// Drops every table whose name starts with the prefix (SQLite: removes the directory).
void DropPrefixed(const std::shared_ptr<dbx::DB>& db, const std::string& prefix);

}  // namespace dbtest

// In a test body or SetUp: opens the engine's database or skips (fails in CI).
#define QUENDO_OPEN_TEST_DB(engine, prefix, db)                          \
  do {                                                                  \
    std::string why_;                                                   \
    if (!::dbtest::Open((engine), (prefix), (db), &why_)) {             \
      if (::dbtest::InCI()) FAIL() << why_;                             \
      GTEST_SKIP() << why_;                                             \
    }                                                                   \
  } while (0)
