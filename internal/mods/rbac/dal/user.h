// Data access of users and their role links.
#pragma once

#include "internal/mods/rbac/schema/user.h"
#include "pkg/resource/resource.h"

namespace rbac::dal {

class User : public resource::Dal<schema::User> {
 public:
  using Dal::Dal;
  errors::Result<resource::QueryResult<schema::User>> Query(
      const util::Context& ctx, const schema::UserQueryParam& p,
      const dbx::QueryOptions& opts = {}) const override;
  errors::Result<std::shared_ptr<schema::User>> GetByUsername(const util::Context& ctx,
                                                              const std::string& username,
                                                              const dbx::QueryOptions& opts = {}) const {
    return First(DB(ctx).Where(Q("username") + "=?", {username}), opts);
  }
  errors::Result<bool> ExistsUsername(const util::Context& ctx, const std::string& username) const {
    return Any(DB(ctx).Where(Q("username") + "=?", {username}));
  }
  using Dal::Update;
  // Writes only the given columns (and updated_at); every column but created_at when
  // none are given.
  errors::Err Update(const util::Context& ctx, schema::User* user,
                     const std::vector<std::string>& columns) const;
  errors::Err UpdatePasswordByID(const util::Context& ctx, const std::string& id,
                                 const std::string& hash) const {
    return Set(DB(ctx).Where(Q("id") + "=?", {id}), {{"password", hash}});
  }
};

struct UserRoleQueryOptions : dbx::QueryOptions {
  bool join_role = false;  // fill role_name from the role table
};

// The user-role query joins a second table; it runs on the module's own handle,
// outside any transaction of the context.
class UserRole : public resource::Links<schema::UserRole> {
 public:
  explicit UserRole(std::shared_ptr<dbx::DB> db)
      : Links(std::move(db), &schema::UserRole::user_id, "user_id") {}
  using Links::Query;  // the generic list stays callable beside this one
  errors::Result<resource::QueryResult<schema::UserRole>> Query(const util::Context& ctx,
                                                                const schema::UserRoleQueryParam& p,
                                                                const UserRoleQueryOptions& opts = {}) const;
  errors::Err DeleteByRoleID(const util::Context& ctx, const std::string& role_id) const {
    return errors::WithStack(DB(ctx).Where(Q("role_id") + "=?", {role_id}).Delete());
  }
};

}  // namespace rbac::dal
