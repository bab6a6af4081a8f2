// Data access of roles and their menu grants.
#pragma once

#include "internal/mods/rbac/schema/role.h"
#include "pkg/resource/resource.h"

namespace rbac::dal {

// Query overrides the base's virtual list, so code that reaches this object through
// resource::Dal<schema::Role> gets these filters too.
class Role : public resource::Dal<schema::Role> {
 public:
  using Dal::Dal;
  errors::Result<resource::QueryResult<schema::Role>> Query(
      const util::Context& ctx, const schema::RoleQueryParam& p,
      const dbx::QueryOptions& opts = {}) const override;
  // Exact match on the code whatever the role's status; a role already stored with the code
  // matches itself, which matters when it is being edited.
  errors::Result<bool> ExistsCode(const util::Context& ctx, const std::string& code) const {
    return Any(DB(ctx).Where(Q("code") + "=?", {code}));
  }
};

class RoleMenu : public resource::Links<schema::RoleMenu> {
 public:
  explicit RoleMenu(std::shared_ptr<dbx::DB> db)
      : Links(std::move(db), &schema::RoleMenu::role_id, "role_id") {}
  using Links::Query;  // the generic list stays callable beside this one
  // An empty role_id adds no condition, so the list is then not limited to one role.
  errors::Result<resource::QueryResult<schema::RoleMenu>> Query(const util::Context& ctx,
                                                                const schema::RoleMenuQueryParam& p,
                                                                const dbx::QueryOptions& opts = {}) const {
    dbx::Query q = DB(ctx);
    if (!p.role_id.empty()) q.Where(Q("role_id") + " = ?", {p.role_id});
    return Page(q, p, opts);
  }
  // Removes the links of one menu from every role that has it; the role rows stay.
  errors::Err DeleteByMenuID(const util::Context& ctx, const std::string& menu_id) const {
    return errors::WithStack(DB(ctx).Where(Q("menu_id") + "=?", {menu_id}).Delete());
  }
};

}  // namespace rbac::dal
