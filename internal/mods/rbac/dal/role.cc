#include "internal/mods/rbac/dal/role.h"

namespace rbac::dal {

errors::Result<QueryResult<schema::Role>> Role::Query(const util::Context& ctx,
                                                      const schema::RoleQueryParam& p,
                                                      const dbx::QueryOptions& opts) const {
  dbx::Query q = DB(ctx);
  if (!p.in_ids.empty()) WhereIn(q, Q("id"), p.in_ids);
  if (!p.like_name.empty()) q.Where(Q("name") + " LIKE ?", {Pattern(p.like_name)});
  if (!p.status.empty()) q.Where(Q("status") + " = ?", {p.status});
  if (p.gt_updated_at) q.Where(Q("updated_at") + " > ?", {*p.gt_updated_at});
  return Page(q, p, opts);
}

errors::Result<bool> Role::ExistsCode(const util::Context& ctx, const std::string& code) const {
  return Any(DB(ctx).Where(Q("code") + "=?", {code}));
}

errors::Result<QueryResult<schema::RoleMenu>> RoleMenu::Query(const util::Context& ctx,
                                                              const schema::RoleMenuQueryParam& p,
                                                              const dbx::QueryOptions& opts) const {
  dbx::Query q = DB(ctx);
  if (!p.role_id.empty()) q.Where(Q("role_id") + " = ?", {p.role_id});
  return Page(q, p, opts);
}

errors::Err RoleMenu::DeleteByRoleID(const util::Context& ctx, const std::string& role_id) const {
  return errors::WithStack(DB(ctx).Where(Q("role_id") + "=?", {role_id}).Delete());
}

errors::Err RoleMenu::DeleteByMenuID(const util::Context& ctx, const std::string& menu_id) const {
  return errors::WithStack(DB(ctx).Where(Q("menu_id") + "=?", {menu_id}).Delete());
}

}  // namespace rbac::dal
