/*
 * Opens the databases that tests run against and cleans up after them. One random prefix marks a
 * test's tables and, for SQLite, names its directory, so several tests can share one MySQL or
 * PostgreSQL service. DropPrefixed must get the prefix that Open was given, or it will not find
 * what the test made.
 */
#include "pkg/dbx/testing/dbtest.h"

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "pkg/dbx/engine.h"

namespace dbtest {
namespace {

std::filesystem::path SQLiteDir(const std::string& prefix) {
  return std::filesystem::temp_directory_path() / ("quendo-test-" + prefix);
}

// An unset variable reads as empty, so Open treats the two alike. Building a string from the null
// pointer would be undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const std::vector<std::string>& Engines() {
  static const std::vector<std::string> e{"sqlite3", "mysql", "postgres"};
  return e;
}

std::string RandomPrefix() {
  std::random_device rd;
  // Padded to eight hex digits, so 0x2a gives "t0000002a_".
  return fmt::format("t{:08x}_", rd());
}

bool InCI() { return Env("CI") == "true"; }

bool Open(const std::string& engine, const std::string& prefix, std::shared_ptr<dbx::DB>* db, std::string* why,
          bool prepare_stmt, const std::function<void(dbx::Options&)>& change) {
  dbx::Options cfg;
  cfg.type = engine;
  cfg.table_prefix = prefix;
  cfg.max_open_conns = 16;
  cfg.max_idle_conns = 8;
  cfg.prepare_stmt = prepare_stmt;
  if (engine == "sqlite3") {
    cfg.dsn = (SQLiteDir(prefix) / "test.db").string();
  } else {
    const char* var = engine == "mysql" ? "QUENDO_TEST_MYSQL_DSN" : "QUENDO_TEST_PG_DSN";
    cfg.dsn = Env(var);
    if (cfg.dsn.empty()) {
      *why = std::string(var) + " is not set";
      return false;
    }
  }
  // Runs after the settings above, so it can override them, the DSN included. It is not reached
  // when the service's variable is unset.
  if (change) change(cfg);
  auto opened = dbx::New(cfg);
  if (!opened.ok()) {
    *why = "open " + engine + ": " + opened.err().Message();
    return false;
  }
  *db = std::move(opened).value();
  return true;
}

void DropPrefixed(const std::shared_ptr<dbx::DB>& db, const std::string& prefix) {
  dbx::Query q(db, util::Background());
  std::vector<std::string> tables;
  std::string sql;
  switch (db->engine()) {
    case dbx::Engine::kSQLite: sql = "SELECT name FROM sqlite_master WHERE type='table'"; break;
    case dbx::Engine::kMySQL: sql = "SELECT table_name FROM information_schema.tables WHERE table_schema=DATABASE()"; break;
    case dbx::Engine::kPostgres: sql = "SELECT tablename FROM pg_tables WHERE schemaname=current_schema()"; break;
  }
  (void)q.Raw(sql, {}, [&](dbx::Rows& r) {
    std::string name(r.Text(0));
    // Compared as plain text: in a LIKE pattern the prefix's underscore would match any character.
    if (name.starts_with(prefix)) tables.push_back(std::move(name));
    return errors::Err();
  });
  // Referencing tables first: retry what a foreign key still holds.
  for (int round = 0; round < 4 && !tables.empty(); ++round) {
    // Exec's result tests true on failure. A referenced table listed before the one that refers to
    // it fails in one round and goes in the next, so four rounds clear a chain of four tables even
    // in the worst order.
    std::vector<std::string> left;
    for (const auto& t : tables)
      if (q.Exec("DROP TABLE " + db->Quote(t))) left.push_back(t);
    tables.swap(left);
  }
  // With an error code, remove_all reports a failed removal there instead of throwing out of a
  // test's cleanup.
  std::error_code ec;
  if (db->engine() == dbx::Engine::kSQLite) std::filesystem::remove_all(SQLiteDir(prefix), ec);
}

}  // namespace dbtest
