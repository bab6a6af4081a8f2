/*
 * Turns query options into clauses of a Query and builds the escaped pattern for a substring
 * search. ApplyOptions adds a clause only for a non-empty list, and WhereContains depends on
 * EscapeLike using the same '!' that its ESCAPE clause names.
 */
#include "pkg/dbx/page.h"

#include "pkg/dbx/engine.h"

namespace dbx {

std::string OrderByParams::ToSQL() const {
  std::string out;
  for (const auto& p : *this) {
    if (!out.empty()) out.push_back(',');
    out += p.field;
    out.push_back(' ');
    out += p.direction;
  }
  return out;
}

Query ApplyOptions(Query q, const QueryOptions& o) {
  if (!o.select_fields.empty()) q.Select(o.select_fields);
  if (!o.omit_fields.empty()) q.Omit(o.omit_fields);
  if (!o.order_fields.empty()) q.Order(o.order_fields.ToSQL());
  return q;
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '!') out.push_back('!');
    out.push_back(ch);
  }
  return out;
}

void WhereContains(Query& q, std::string_view column, std::string_view text) {
  // The outer '%' are added after escaping, so they alone act as wildcards: the text 50% gives
  // %50!%%.
  std::string pattern = "%" + EscapeLike(text) + "%";
  // PostgreSQL's LIKE is case-sensitive; the others' is not for ASCII.
  const char* op = q.db()->engine() == Engine::kPostgres ? " ILIKE ? ESCAPE '!'" : " LIKE ? ESCAPE '!'";
  q.Where(q.db()->Quote(column) + op, {std::move(pattern)});
}

errors::Err Exists(const Query& db, bool* exists) {
  auto n = db.Count();
  *exists = n.ok() && *n > 0;
  return n.err();
}

}  // namespace dbx
