// SQLite engine: WAL journal, busy timeout, foreign keys on.
#include <sqlite3.h>

#include "pkg/datetime/datetime.h"
#include "pkg/dbx/engine.h"
#include "pkg/dbx/stmt_cache.h"

namespace dbx {
namespace {

// Reads the current row of a statement it does not own. Text points into SQLite's own memory,
// which the next step or reset invalidates, so a callback has to copy what it keeps.
class SQLiteRows final : public Rows {
 public:
  explicit SQLiteRows(sqlite3_stmt* s) : s_(s) {}
  int Count() override { return sqlite3_column_count(s_); }
  std::string_view Name(int i) override { return sqlite3_column_name(s_, i); }
  bool Null(int i) override { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  int64_t Int(int i) override { return sqlite3_column_int64(s_, i); }
  double Double(int i) override { return sqlite3_column_double(s_, i); }
  std::string_view Text(int i) override {
    // The text is fetched before its length, because sqlite3_column_text may convert the value and
    // sqlite3_column_bytes then counts the converted form. NULL comes back as a null pointer and
    // becomes an empty view.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string_view();
  }

 private:
  sqlite3_stmt* s_;
};

// Owns the database handle and its cached statements. Query and Exec follow the same path: Prepare
// finds or compiles the statement, Guard takes charge of it, Bind fills in the arguments, and
// sqlite3_step runs it.
class SQLiteConn final : public Conn {
 public:
  SQLiteConn(sqlite3* db, ConnOptions o) : db_(db), o_(o), cache_(o.max_cached_statements) {}
  ~SQLiteConn() override {
    // Statements go first: sqlite3_close_v2 keeps the database open behind the scenes while any of
    // them is left.
    cache_.Clear([](sqlite3_stmt* s) { sqlite3_finalize(s); });
    sqlite3_close_v2(db_);
  }
  size_t CachedStatements() const override { return cache_.size(); }

  errors::Err Query(const std::string& sql, std::span<const Value> args, const RowFn& each) override {
    sqlite3_stmt* s = nullptr;
    bool cached = false;
    RETURN_IF_ERROR(Prepare(sql, &s, &cached));
    // Set up before Bind, so a failed bind also gives the statement back.
    Guard g{s, cached};
    RETURN_IF_ERROR(Bind(s, args));
    SQLiteRows rows(s);
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return {};
      // Fail copies the error message before g resets the statement on the way out.
      if (rc != SQLITE_ROW) return Fail();
      RETURN_IF_ERROR(each(rows));
    }
  }

  errors::Err Exec(const std::string& sql, std::span<const Value> args, ExecResult* res) override {
    sqlite3_stmt* s = nullptr;
    bool cached = false;
    RETURN_IF_ERROR(Prepare(sql, &s, &cached));
    Guard g{s, cached};
    RETURN_IF_ERROR(Bind(s, args));
    int rc;
    // Rows, such as those of a RETURNING clause, are stepped over and dropped; the statement is
    // finished only at SQLITE_DONE.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail();
    if (res) {
      res->affected = sqlite3_changes64(db_);
      res->last_id = sqlite3_last_insert_rowid(db_);
    }
    return {};
  }

 private:
  // Gives a cached statement back for reuse; finalizes one that is not kept.
  struct Guard {
    sqlite3_stmt* s;
    bool cached;
    ~Guard() {
      if (cached) {
        // Until it is reset, a statement stopped halfway keeps its read transaction open. Clearing
        // the bindings drops the pointers into the caller's arguments, which may not outlive the
        // call.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      } else {
        sqlite3_finalize(s);
      }
    }
  };

  errors::Err Fail() { return errors::New(sqlite3_errmsg(db_)); }

  errors::Err Prepare(const std::string& sql, sqlite3_stmt** out, bool* cached) {
    if (o_.cache_statements) {
      if (auto* s = cache_.Find(sql)) {
        *out = *s;
        *cached = true;
        return {};
      }
    }
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), out, nullptr) != SQLITE_OK)
      return Fail();
    if (o_.cache_statements) {
      // The callback finalizes statements the cache lets go, but never the one about to run. If
      // Add reports that it was not kept, cached is false and Guard finalizes it after use.
      sqlite3_stmt* keep = *out;
      *cached = cache_.Add(sql, keep, [keep](sqlite3_stmt* s) {
        if (s != keep) sqlite3_finalize(s);
      });
    }
    return {};
  }

  errors::Err Bind(sqlite3_stmt* s, std::span<const Value> args) {
    // SQLite numbers parameters from 1, hence the increment before the first bind.
    int i = 0;
    for (const auto& v : args) {
      ++i;
      // Strings are bound with SQLITE_STATIC, without a copy: args outlives the stepping in Query
      // and Exec, and Guard clears the bindings before they return.
      int rc = std::visit(
          [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(s, i);
            else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(s, i, x);
            else if constexpr (std::is_same_v<T, uint64_t>) return sqlite3_bind_int64(s, i, static_cast<int64_t>(x));
            else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, i, x);
            else if constexpr (std::is_same_v<T, bool>) return sqlite3_bind_int(s, i, x ? 1 : 0);
            else if constexpr (std::is_same_v<T, std::string>)
              return sqlite3_bind_text(s, i, x.data(), static_cast<int>(x.size()), SQLITE_STATIC);
            else {
              // t dies when this lambda returns, so SQLITE_TRANSIENT makes SQLite take its own
              // copy.
              std::string t = datetime::FormatDB(x);
              return sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
            }
          },
          v);
      if (rc != SQLITE_OK) return Fail();
    }
    return {};
  }

  sqlite3* db_;
  ConnOptions o_;
  StmtCache<sqlite3_stmt*> cache_;
};

}  // namespace

errors::Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path, const ConnOptions& o) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's locking per connection, so a connection must serve one thread at a
  // time, as it does while on loan from the pool. With URI, path may also be a "file:" name
  // carrying parameters.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                           nullptr);
  // A failed open usually still yields a handle, which holds the message and must be closed; it is
  // null only when memory ran out, and closing null does nothing.
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return errors::Errorf("unable to open database file {}: {}", path, msg);
  }
  sqlite3_busy_timeout(db, 10000);
  // WAL lets readers run beside the one writer; NORMAL sync is safe with WAL.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    char* msg = nullptr;
    // foreign_keys lasts only as long as the connection, so it has to be set on each open. The
    // message is allocated by SQLite and freed once copied.
    if (sqlite3_exec(db, pragma, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : sqlite3_errmsg(db);
      sqlite3_free(msg);
      sqlite3_close_v2(db);
      return errors::Errorf("{}: {}", pragma, text);
    }
  }
  // The new object takes over db here; the error paths above had to close it themselves.
  return std::unique_ptr<Conn>(std::make_unique<SQLiteConn>(db, o));
}

}  // namespace dbx
