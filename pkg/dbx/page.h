// Query options and the paged-query helpers every data-access object uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/dbx/dbx.h"
#include "pkg/dbx/paging.h"

namespace dbx {

struct OrderByParam {
  std::string field;
  std::string direction;  // "ASC" or "DESC"
};

struct OrderByParams : std::vector<OrderByParam> {
  using std::vector<OrderByParam>::vector;
  // "created_at DESC,id ASC"; empty for no entries.
  std::string ToSQL() const;
};

struct QueryOptions {
  std::vector<std::string> select_fields;
  std::vector<std::string> omit_fields;
  OrderByParams order_fields;
};

// Applies select, omit and order of the options.
Query ApplyOptions(Query q, const QueryOptions& o);

// One count, then one page (skipped when the count is 0). out is left untouched when
// nothing matches.
template <typename List>
errors::Err FindPage(const Query& db, const PaginationParam& p, const QueryOptions& o, List* out,
                     int64_t* total) {
  ASSIGN_OR_RETURN(const int64_t n, db.CountTotal());
  *total = n;
  if (n == 0) return {};
  Query q = ApplyOptions(db, o);
  if (p.page_size > 0) {
    q.Limit(p.page_size);
    if (p.current > 0) q.Offset(static_cast<int64_t>(p.current - 1) * p.page_size);
  }
  return q.Find(out);
}

// Only the count, a page with its result, or all rows (at most PageSize) without one.
template <typename List>
errors::Err WrapPageQuery(const Query& db, const PaginationParam& p, const QueryOptions& o, List* out,
                          std::optional<PaginationResult>* result) {
  result->reset();
  if (p.only_count) {
    ASSIGN_OR_RETURN(const int64_t n, db.CountTotal());
    *result = PaginationResult{.total = n};
    return {};
  }
  if (p.pagination) {
    int64_t n = 0;
    RETURN_IF_ERROR(FindPage(db, p, o, out, &n));
    *result = PaginationResult{.total = n, .current = p.current, .page_size = p.page_size};
    return {};
  }
  Query q = ApplyOptions(db, o);
  if (p.page_size > 0) q.Limit(p.page_size);
  return q.Find(out);
}

// The first row matching db after the options; found false and no error when none.
template <typename T>
errors::Err FindOne(const Query& db, const QueryOptions& o, T* out, bool* found) {
  return ApplyOptions(db, o).First(out, found);
}

// The first row matching db after the options (by primary key unless ordered); null
// when none matches, which is no error.
template <record::Described T>
errors::Result<std::shared_ptr<T>> FirstOf(const Query& db, const QueryOptions& o = {}) {
  auto row = std::make_shared<T>();
  bool found = false;
  RETURN_IF_ERROR(errors::WithStack(FindOne(db, o, row.get(), &found)));
  if (!found) row.reset();
  return row;
}

// The get of one record: the first row as FirstOf finds it, or NotFound carrying the
// caller's detail when none matches.
template <record::Described T>
errors::Result<std::shared_ptr<T>> GetOrNotFound(const Query& db, std::string not_found,
                                                 const QueryOptions& o = {}) {
  ASSIGN_OR_RETURN(auto row, FirstOf<T>(db, o));
  if (!row) return errors::NotFound(std::move(not_found));
  return row;
}

// text with '%', '_' and '!' each preceded by '!', for a LIKE pattern read with ESCAPE '!'
// (rather than '\\', whose meaning inside a literal differs between engines): they match
// only themselves.
std::string EscapeLike(std::string_view text);

// Narrows q to rows whose column contains text, case-insensitively for ASCII on every
// engine; '%', '_' and the escape character in text match themselves.
void WhereContains(Query& q, std::string_view column, std::string_view text);

// Whether db matches any row.
errors::Err Exists(const Query& db, bool* exists);

}  // namespace dbx
