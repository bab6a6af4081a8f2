// Database access: opening (three engines, pool, read/write splitting), the query
// builder, transactions carried in the context, record mapping and migration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dbx/totals.h"
#include "pkg/dbx/value.h"
#include "pkg/errors/errors.h"
#include "pkg/record/record.h"
#include "pkg/util/context.h"

namespace dbx {

enum class Engine;
class Conn;
class Pool;
class Rows;
struct Rule;
struct Replica;
class ReplicaWatch;
class RecentWrites;

// Read/write splitting for some tables (all when tables is empty): reads outside
// transactions go to a replica, writes and transactions to a source.
struct ResolverOptions {
  std::string db_type;  // "mysql", "postgres" or "sqlite3" (any case); others are skipped
  std::vector<std::string> sources;
  std::vector<std::string> replicas;
  std::vector<std::string> tables;
};

// What New opens and how its pools behave.
struct Options {
  std::string type = "sqlite3";  // "mysql", "postgres" or "sqlite3", any letter case
  std::string dsn = "data/quendo.db";
  bool debug = false;  // log every statement with its duration and row count
  std::string table_prefix;
  bool prepare_stmt = false;  // keep prepared statements per connection
  // Prepared statements kept per connection; the least recently used are dropped.
  size_t max_cached_statements = 256;
  int64_t max_open_conns = 100;  // 0 or less: no limit
  int64_t max_idle_conns = 50;
  std::chrono::seconds max_lifetime{86400};  // 0: forever
  std::chrono::seconds max_idle_time{3600};  // 0: forever
  // Longest wait for a connection while max_open_conns are all in use; then the query
  // fails. 0 or less: no limit.
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  std::vector<ResolverOptions> resolver;
  // A replica further behind its source than this, or down, is skipped (reads go to a
  // source) until it has caught up; reads of a table written through this handle go to a
  // source for this long plus one second, so a caller reads its own writes.
  std::chrono::seconds max_replica_lag{5};
  // How often the replicas' state is looked at.
  std::chrono::milliseconds replica_check_interval{1000};
  // How long reads of a table written through this handle go to a source; less than 0:
  // max_replica_lag plus one second.
  std::chrono::milliseconds own_writes_window{-1};
  // List totals served from a cache while their table is unchanged.
  TotalsOptions totals;
};

// BaseModel: the leading columns of every business table. deleted_at is the soft-delete
// marker: 0 while live, the Unix seconds of the deletion afterwards.
struct BaseModel {
  uint64_t id = 0;
  record::Time created_at{};
  record::Time updated_at{};
  uint64_t deleted_at = 0;
  uint64_t created_id = 0;
  uint64_t deleted_id = 0;
  static const record::Schema& Describe();
};

// The shared database handle: the main pool and the resolver's pools.
class DB : public std::enable_shared_from_this<DB> {
 public:
  ~DB();
  Engine engine() const { return engine_; }
  // Table name by the naming rule: the configured prefix, then name.
  std::string TableName(std::string_view name) const { return prefix_ + std::string(name); }
  // The identifier quoted for this engine.
  std::string Quote(std::string_view ident) const;
  // The current time at the precision this engine keeps.
  record::Time Now() const;
  // The updated_at of a write to a row whose stored one is previous: Now(), or one step
  // of the engine's precision past previous when the clock has not got beyond it. Every
  // write thus changes the stamp, and the version tags made from it, even within one tick.
  record::Time NextStamp(record::Time previous) const;
  // The SQL value that sets column, an updated_at, to a stamp past the stored one within
  // an UPDATE, and its arguments: next (a NextStamp of the value read) where the engine
  // locked the row since that read (SQLite holds the write lock from the transaction's
  // start), otherwise next unless another write has stamped the row since, and then one
  // step of the engine's precision past that write's stamp.
  std::string NextStampSQL(std::string_view column, record::Time next, std::vector<Value>* args) const;
  // A condition that column equals the argument byte for byte (MySQL's collations
  // compare text without regard to case or trailing spaces).
  std::string SameText(std::string_view column) const;
  bool debug() const { return debug_; }
  // Closes every pool; later queries fail.
  void Close();

  // Runs fn on a connection for table: a replica for reads, a source for writes.
  errors::Err WithConn(const util::Context& ctx, std::string_view table, bool write,
                       const std::function<errors::Err(Conn&)>& fn);
  // The pool used by transactions.
  Pool& TxPool();

  // The cache of list totals (null when turned off).
  Totals* totals() const { return totals_.get(); }
  // A write to table (every table when empty) has been committed.
  void Wrote(std::string_view table);

 private:
  friend errors::Result<std::shared_ptr<DB>> New(const Options& opts);
  DB() = default;
  // The pool for table; replica is set when it is a replica's.
  Pool& Pick(std::string_view table, bool write, Replica** replica = nullptr);

  Engine engine_{};
  std::string prefix_;
  bool debug_ = false;
  std::shared_ptr<Pool> main_;
  std::vector<std::shared_ptr<Rule>> rules_;
  std::unique_ptr<Totals> totals_;
  // With replicas: the tables whose reads go to a source for now, and the replicas' health.
  std::unique_ptr<RecentWrites> recent_;
  std::unique_ptr<ReplicaWatch> watch_;
};

// Opens the database: for MySQL the database is created first when missing, for SQLite
// the directory of the file. Every pool opens one connection, so a bad connection string
// fails here.
errors::Result<std::shared_ptr<DB>> New(const Options& opts);

// A transaction: one connection held from begin to commit or rollback.
class Tx {
 public:
  Tx(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn, Pool* pool);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  errors::Err Commit();
  errors::Err Rollback();
  Conn& conn() { return *conn_; }
  const std::shared_ptr<DB>& db() const { return db_; }
  static errors::Result<std::shared_ptr<Tx>> Begin(const std::shared_ptr<DB>& db, const util::Context& ctx);
  // Notes a write to table, made known to the totals cache once the commit succeeds.
  void Wrote(const std::string& table);

 private:
  void Finish(bool broken);
  std::shared_ptr<DB> db_;
  std::unique_ptr<Conn> conn_;
  Pool* pool_;
  bool done_ = false;
  bool locked_ = false;
  std::vector<std::string> wrote_;
};

// Runs functions in a transaction that travels in the context.
class Trans {
 public:
  explicit Trans(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  // Joins the context's transaction when there is one; otherwise begins one, commits
  // when fn returns no error and rolls back on an error or an exception.
  errors::Err Exec(const util::Context& ctx, const std::function<errors::Err(const util::Context&)>& fn) const;
  const std::shared_ptr<DB>& db() const { return db_; }

 private:
  std::shared_ptr<DB> db_;
};

// A query under construction. Values are always bound; identifiers come from code.
class Query {
 public:
  Query(std::shared_ptr<DB> db, util::Context ctx, std::shared_ptr<Tx> tx = nullptr);

  // The table by its full name (prefix included).
  Query& Table(std::string name);
  // The record's table (prefix added) and its soft-delete condition.
  Query& Model(const record::Schema& schema);
  // A condition with '?' placeholders; conditions are joined with AND.
  Query& Where(std::string cond, std::vector<Value> args = {});
  // column = value, byte for byte on every engine (the index finds the rows, SameText
  // keeps the exact ones).
  Query& WhereSame(std::string_view column, std::string value);
  Query& Order(std::string order);
  Query& Limit(int64_t n);
  Query& Offset(int64_t n);
  Query& Select(std::vector<std::string> columns);
  Query& Omit(std::vector<std::string> columns);
  Query& Joins(std::string clause, std::vector<Value> args = {});
  Query& ForUpdate();
  // Includes soft-deleted rows.
  Query& Unscoped();

  errors::Result<int64_t> Count() const;
  // The sum of an integer column over the matching rows (0 when none match).
  errors::Result<int64_t> Sum(std::string_view column) const;
  // The count of a list total: from the totals cache while the table is unchanged
  // (outside transactions, for single-table queries), else counted.
  errors::Result<int64_t> CountTotal() const;
  // Reads rows into records made by make().
  errors::Err FindInto(const record::Schema& schema, const std::function<void*()>& make) const;
  template <record::Described T>
  errors::Err Find(std::vector<std::shared_ptr<T>>* out) const {
    return FindInto(T::Describe(), [out]() -> void* { return out->emplace_back(std::make_shared<T>()).get(); });
  }
  template <record::Described T>
  errors::Err Find(std::vector<T>* out) const {
    return FindInto(T::Describe(), [out]() -> void* { return &out->emplace_back(); });
  }
  // The first row (by primary key unless ordered); found false and no error when none.
  errors::Err First(void* obj, const record::Schema& schema, bool* found) const;
  template <record::Described T>
  errors::Err First(T* obj, bool* found) const {
    return First(obj, T::Describe(), found);
  }
  // Inserts the record: the database assigns an auto id, empty created_at / updated_at
  // take the current time.
  errors::Err Create(void* obj, const record::Schema& schema) const;
  // Writes every column but the key and created_at to the rows of the conditions
  // (the record's key when none are given); updated_at takes NextStamp of the record's.
  errors::Err Save(void* obj, const record::Schema& schema, int64_t* affected = nullptr) const;
  // The same for the named columns only (and updated_at): a writer that changes a few
  // values of a row leaves the others as whoever else wrote them.
  errors::Err SaveColumns(void* obj, const record::Schema& schema,
                          const std::vector<std::string_view>& columns, int64_t* affected = nullptr) const;
  // UPDATE of the given columns on the matching rows.
  errors::Err Update(const std::vector<std::pair<std::string, Value>>& sets, int64_t* affected = nullptr) const;
  // Deletes the matching rows: softly when the table has deleted_at (unless unscoped).
  errors::Err Delete(int64_t* affected = nullptr) const;
  // Plain statements on this query's connection choice.
  errors::Err Exec(const std::string& sql, std::vector<Value> args = {}, int64_t* affected = nullptr) const;
  errors::Err Raw(const std::string& sql, std::vector<Value> args, const std::function<errors::Err(Rows&)>& each) const;

  const std::shared_ptr<DB>& db() const { return db_; }
  const util::Context& ctx() const { return ctx_; }
  const std::string& table() const { return table_; }

 private:
  std::string SelectList(const record::Schema* schema) const;
  // The table (with the joins unless joined is false) and the conditions; their
  // arguments go to args.
  std::string FromWhere(std::vector<Value>* args, bool joined = true) const;
  // FindInto with the given order and limit in place of the query's.
  errors::Err ReadRows(const record::Schema& schema, std::string_view order, int64_t limit,
                       const std::function<void*()>& make) const;
  errors::Err Run(bool write, const std::function<errors::Err(Conn&)>& fn) const;

  std::shared_ptr<DB> db_;
  util::Context ctx_;
  std::shared_ptr<Tx> tx_;
  std::string table_;
  std::string quoted_table_;  // table_ as the engine quotes it
  std::string soft_;  // "deleted_at" when the model has one
  bool unscoped_ = false;
  bool lock_ = false;
  std::vector<std::string> conds_;
  std::vector<Value> cond_args_;
  std::vector<std::string> joins_;
  std::vector<Value> join_args_;
  std::string order_;
  int64_t limit_ = -1, offset_ = -1;
  std::vector<std::string> select_, omit_;
};

// The query to use in ctx: in the context's transaction when there is one, with a row
// lock when the context asks for it, bound to ctx.
Query GetDB(const util::Context& ctx, const std::shared_ptr<DB>& db);

// Creates or updates the tables of the records (referenced tables first). Adds missing
// tables, columns, indexes and constraints; alters differing columns where the engine
// can; never drops anything and writes no rows.
errors::Err AutoMigrate(const util::Context& ctx, const std::shared_ptr<DB>& db,
                        const std::vector<const record::Schema*>& schemas);

// Index name: idx_<table>_<column>, names over 64 characters cut to 56 and followed
// by the first 8 hex digits of the SHA-1 of the whole name.
std::string IndexName(std::string_view table, std::string_view column);

}  // namespace dbx
