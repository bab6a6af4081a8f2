#include "pkg/dbx/page.h"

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

errors::Err Exists(const Query& db, bool* exists) {
  int64_t n = 0;
  auto err = db.Count(&n);
  *exists = n > 0;
  return err;
}

}  // namespace dbx
