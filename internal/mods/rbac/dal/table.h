// What every access-control table shares: the query scope bound to the record's table
// (in the context's transaction when there is one) and the operations by id. Errors of
// the database carry a stack trace; "no row" is not an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/answer/response.h"
#include "pkg/dbx/dbx.h"
#include "pkg/dbx/page.h"
#include "pkg/errors/errors.h"
#include "pkg/util/context.h"

namespace rbac::dal {

// Data (the rows) and PageResult (absent when the query was not paged).
template <typename R>
struct QueryResult {
  std::vector<std::shared_ptr<R>> data;
  std::optional<dbx::PaginationResult> page_result;
};

// Narrows q to rows whose column is one of values ("col IN (?,?,...)").
void WhereIn(dbx::Query& q, const std::string& column, const std::vector<std::string>& values);
// "%" + text + "%": the caller's "%" and "_" keep their wildcard meaning.
std::string Pattern(std::string_view text);
// The options with the order fields quoted (they are plain column names here).
dbx::QueryOptions Quoted(const dbx::DB& db, dbx::QueryOptions o, std::string_view table = {});

template <typename R>
class Table {
 public:
  explicit Table(std::shared_ptr<dbx::DB> db) : db_(std::move(db)) {}

  // The query scope of the table in ctx.
  dbx::Query DB(const util::Context& ctx) const { return dbx::GetDB(ctx, db_).Model(R::Describe()); }
  // A quoted identifier.
  std::string Q(std::string_view ident) const { return db_->Quote(ident); }
  // The table's name with the configured prefix.
  std::string Name() const { return db_->TableName(R::Describe().table); }
  const std::shared_ptr<dbx::DB>& db() const { return db_; }

  // The row with the id; empty (and no error) when there is none.
  errors::Result<std::shared_ptr<R>> Get(const util::Context& ctx, const std::string& id,
                                         const dbx::QueryOptions& opts = {}) const {
    auto r = std::make_shared<R>();
    bool found = false;
    if (auto err = dbx::FindOne(DB(ctx).Where(Q("id") + "=?", {id}), Quoted(*db_, opts), r.get(), &found))
      return errors::WithStack(err);
    if (!found) r.reset();
    return r;
  }
  errors::Result<bool> Exists(const util::Context& ctx, const std::string& id) const {
    return Any(DB(ctx).Where(Q("id") + "=?", {id}));
  }
  // Inserts every column; empty creation and update times take the current time.
  errors::Err Create(const util::Context& ctx, R* r) const {
    return errors::WithStack(DB(ctx).Create(r, R::Describe()));
  }
  // Writes every column but created_at, empty and zero values included.
  errors::Err Update(const util::Context& ctx, R* r) const {
    return errors::WithStack(DB(ctx).Where(Q("id") + "=?", {r->id}).Save(r, R::Describe()));
  }
  errors::Err Delete(const util::Context& ctx, const std::string& id) const {
    return errors::WithStack(DB(ctx).Where(Q("id") + "=?", {id}).Delete());
  }

 protected:
  // Whether q matches any row.
  static errors::Result<bool> Any(const dbx::Query& q) {
    bool exists = false;
    if (auto err = dbx::Exists(q, &exists)) return errors::WithStack(err);
    return exists;
  }
  // Sets columns of the matching rows; updated_at takes the current time.
  errors::Err Set(const dbx::Query& q, std::vector<std::pair<std::string, dbx::Value>> sets) const {
    sets.emplace_back("updated_at", dbx::Value(db_->Now()));
    return errors::WithStack(q.Update(sets));
  }
  // Paging (or not) as the parameters ask; rows are read as Row (a record or a joined
  // row derived from it).
  template <typename Row = R>
  errors::Result<QueryResult<R>> Page(const dbx::Query& q, const dbx::PaginationParam& p,
                                      const dbx::QueryOptions& opts, std::string_view table = {}) const {
    QueryResult<R> out;
    if constexpr (std::is_same_v<Row, R>) {
      if (auto err = dbx::WrapPageQuery(q, p, Quoted(*db_, opts, table), &out.data, &out.page_result))
        return errors::WithStack(err);
    } else {
      std::vector<std::shared_ptr<Row>> rows;
      if (auto err = dbx::WrapPageQuery(q, p, Quoted(*db_, opts, table), &rows, &out.page_result))
        return errors::WithStack(err);
      out.data.assign(rows.begin(), rows.end());
    }
    return out;
  }

  std::shared_ptr<dbx::DB> db_;
};

}  // namespace rbac::dal
