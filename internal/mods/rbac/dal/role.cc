/*
 * Turns the filled fields of a role query into conditions on one query scope and hands that to
 * Page to read the rows; an empty field adds no condition.
 */
#include "internal/mods/rbac/dal/role.h"

namespace rbac::dal {

errors::Result<resource::QueryResult<schema::Role>> Role::Query(const util::Context& ctx,
                                                                const schema::RoleQueryParam& p,
                                                                const dbx::QueryOptions& opts) const {
  dbx::Query q = DB(ctx);
  if (!p.in_ids.empty()) resource::WhereIn(q, Q("id"), p.in_ids);
  if (!p.like_name.empty()) resource::WhereLike(q, Q("name"), p.like_name);
  if (!p.status.empty()) q.Where(Q("status") + " = ?", {p.status});
  // Strictly later: a role updated exactly at the given time is left out.
  if (p.gt_updated_at) q.Where(Q("updated_at") + " > ?", {*p.gt_updated_at});
  return Page(q, p, opts);
}

}  // namespace rbac::dal
