// The thin engine interface over the three C clients. Only pkg/dbx includes this.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/dbx/value.h"
#include "pkg/errors/errors.h"

namespace dbx {

enum class Engine { kSQLite, kMySQL, kPostgres };

// One result row, valid only inside the row callback.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual int Count() = 0;
  virtual std::string_view Name(int i) = 0;
  virtual bool Null(int i) = 0;
  virtual int64_t Int(int i) = 0;
  virtual uint64_t Uint(int i) { return static_cast<uint64_t>(Int(i)); }
  virtual double Double(int i) = 0;
  virtual std::string_view Text(int i) = 0;
  virtual bool Bool(int i) { return Int(i) != 0; }
};

using RowFn = std::function<errors::Err(Rows&)>;

struct ExecResult {
  int64_t affected = 0;
  int64_t last_id = 0;
};

// One connection. Not safe for concurrent use; the pool hands it to one user at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement with '?' placeholders; each calls back once per row.
  virtual errors::Err Query(const std::string& sql, std::span<const Value> args, const RowFn& each) = 0;
  virtual errors::Err Exec(const std::string& sql, std::span<const Value> args, ExecResult* res) = 0;
  // Whether the connection is still usable (checked before reuse).
  virtual bool Broken() const { return false; }
  // Whether the server has closed the connection, or sent anything, while it sat idle
  // in the pool: a server restarted meanwhile leaves every pooled connection dead, and
  // handing one out would fail a request. Nothing arrives unasked on a healthy idle
  // connection of ours, so data there means it is not to be trusted. Checked before
  // reuse; costs one poll.
  virtual bool PeerClosed() { return false; }
  // Prepared statements kept for reuse.
  virtual size_t CachedStatements() const { return 0; }

  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since{};
};

struct ConnOptions {
  bool cache_statements = false;  // PrepareStmt: keep prepared statements per connection
  size_t max_cached_statements = 256;  // per connection; the least recently used go first
};

// Whether fd has something to read (or has reached its end) right now.
bool ReadableNow(int fd);

// Opens one connection by engine and connection string.
errors::Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path, const ConnOptions& o);
errors::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& dsn, const ConnOptions& o);
errors::Result<std::unique_ptr<Conn>> OpenMySQL(const std::string& dsn, const ConnOptions& o);

// The parts of a MySQL connection string user:password@tcp(host:port)/dbname?k=v&...
struct MySQLDSN {
  std::string user, password, net = "tcp", addr, dbname;
  std::vector<std::pair<std::string, std::string>> params;
};
errors::Result<MySQLDSN> ParseMySQLDSN(std::string_view dsn);
// Creates the database named by the connection string when it is missing.
errors::Err EnsureMySQLDatabase(const std::string& dsn);

}  // namespace dbx
