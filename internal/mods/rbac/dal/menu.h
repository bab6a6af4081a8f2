// Data access of menus and their resources.
#pragma once

#include "internal/mods/rbac/dal/table.h"
#include "internal/mods/rbac/schema/menu.h"

namespace rbac::dal {

class Menu : public Table<schema::Menu> {
 public:
  using Table::Table;
  // The conditions of the parameters that are set, joined by AND; paged as they ask.
  errors::Result<QueryResult<schema::Menu>> Query(const util::Context& ctx, const schema::MenuQueryParam& p,
                                                  const dbx::QueryOptions& opts = {}) const;
  errors::Result<std::shared_ptr<schema::Menu>> GetByCodeAndParentID(
      const util::Context& ctx, const std::string& code, const std::string& parent_id,
      const dbx::QueryOptions& opts = {}) const;
  errors::Result<std::shared_ptr<schema::Menu>> GetByNameAndParentID(
      const util::Context& ctx, const std::string& name, const std::string& parent_id,
      const dbx::QueryOptions& opts = {}) const;
  errors::Result<bool> ExistsCodeByParentID(const util::Context& ctx, const std::string& code,
                                            const std::string& parent_id) const;
  errors::Result<bool> ExistsNameByParentID(const util::Context& ctx, const std::string& name,
                                            const std::string& parent_id) const;
  errors::Err UpdateParentPath(const util::Context& ctx, const std::string& id,
                               const std::string& parent_path) const;
  // Sets the status of every menu whose parent path starts with prefix.
  errors::Err UpdateStatusByParentPath(const util::Context& ctx, const std::string& prefix,
                                       const std::string& status) const;
};

class MenuResource : public Table<schema::MenuResource> {
 public:
  using Table::Table;
  errors::Result<QueryResult<schema::MenuResource>> Query(const util::Context& ctx,
                                                          const schema::MenuResourceQueryParam& p,
                                                          const dbx::QueryOptions& opts = {}) const;
  errors::Result<bool> ExistsMethodPathByMenuID(const util::Context& ctx, const std::string& method,
                                                const std::string& path, const std::string& menu_id) const;
  errors::Err DeleteByMenuID(const util::Context& ctx, const std::string& menu_id) const;
};

}  // namespace rbac::dal
