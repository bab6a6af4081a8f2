// Data access of roles and their menu grants.
#pragma once

#include "internal/mods/rbac/dal/table.h"
#include "internal/mods/rbac/schema/role.h"

namespace rbac::dal {

class Role : public Table<schema::Role> {
 public:
  using Table::Table;
  errors::Result<QueryResult<schema::Role>> Query(const util::Context& ctx, const schema::RoleQueryParam& p,
                                                  const dbx::QueryOptions& opts = {}) const;
  errors::Result<bool> ExistsCode(const util::Context& ctx, const std::string& code) const;
};

class RoleMenu : public Table<schema::RoleMenu> {
 public:
  using Table::Table;
  errors::Result<QueryResult<schema::RoleMenu>> Query(const util::Context& ctx,
                                                      const schema::RoleMenuQueryParam& p,
                                                      const dbx::QueryOptions& opts = {}) const;
  errors::Err DeleteByRoleID(const util::Context& ctx, const std::string& role_id) const;
  errors::Err DeleteByMenuID(const util::Context& ctx, const std::string& menu_id) const;
};

}  // namespace rbac::dal
