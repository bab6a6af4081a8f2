// Data access of users and their role links.
#pragma once

#include "internal/mods/rbac/dal/table.h"
#include "internal/mods/rbac/schema/user.h"

namespace rbac::dal {

class User : public Table<schema::User> {
 public:
  using Table::Table;
  errors::Result<QueryResult<schema::User>> Query(const util::Context& ctx, const schema::UserQueryParam& p,
                                                  const dbx::QueryOptions& opts = {}) const;
  errors::Result<std::shared_ptr<schema::User>> GetByUsername(const util::Context& ctx,
                                                              const std::string& username,
                                                              const dbx::QueryOptions& opts = {}) const;
  errors::Result<bool> ExistsUsername(const util::Context& ctx, const std::string& username) const;
  using Table::Update;
  // Writes only the given columns (and updated_at); every column but created_at when
  // none are given.
  errors::Err Update(const util::Context& ctx, schema::User* user,
                     const std::vector<std::string>& columns) const;
  errors::Err UpdatePasswordByID(const util::Context& ctx, const std::string& id,
                                 const std::string& hash) const;
};

struct UserRoleQueryOptions : dbx::QueryOptions {
  bool join_role = false;  // fill role_name from the role table
};

// The user-role query and the log query join a second table; they run on the module's
// own handle, outside any transaction of the context.
class UserRole : public Table<schema::UserRole> {
 public:
  using Table::Table;
  errors::Result<QueryResult<schema::UserRole>> Query(const util::Context& ctx,
                                                      const schema::UserRoleQueryParam& p,
                                                      const UserRoleQueryOptions& opts = {}) const;
  errors::Err DeleteByUserID(const util::Context& ctx, const std::string& user_id) const;
  errors::Err DeleteByRoleID(const util::Context& ctx, const std::string& role_id) const;
};

}  // namespace rbac::dal
