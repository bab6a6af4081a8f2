/*
 * Builds small query pieces: an IN condition with one placeholder per value, a contains pattern
 * for LIKE, and options whose order fields are quoted names.
 */
#include "internal/mods/rbac/dal/table.h"

namespace rbac::dal {

void WhereIn(dbx::Query& q, const std::string& column, const std::vector<std::string>& values) {
  // Two values give "col IN (?,?)"; values must not be empty, since "IN ()" is not standard SQL.
  std::string cond = column + " IN (";
  std::vector<dbx::Value> args;
  args.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) cond.push_back(',');
    cond.push_back('?');
    args.emplace_back(values[i]);
  }
  cond.push_back(')');
  q.Where(std::move(cond), std::move(args));
}

std::string Pattern(std::string_view text) {
  std::string out = "%";
  out.append(text);
  out.push_back('%');
  return out;
}

dbx::QueryOptions Quoted(const dbx::DB& db, dbx::QueryOptions o, std::string_view table) {
  for (auto& f : o.order_fields) {
    std::string col = db.Quote(f.field);
    f.field = table.empty() ? col : db.Quote(table) + "." + col;
  }
  return o;
}

}  // namespace rbac::dal
