// Roles and the menus they grant. Every change writes the policy change stamp, so the
// policy is rebuilt; users' cached role lists are left alone.
#pragma once

#include <memory>
#include <string>

#include "internal/mods/rbac/biz/grant.h"
#include "internal/mods/rbac/dal/role.h"
#include "internal/mods/rbac/dal/user.h"
#include "pkg/dbx/dbx.h"

namespace cachex {
class Cacher;
}

namespace rbac::biz {

class Role {
 public:
  Role(std::shared_ptr<cachex::Cacher> cache, dbx::Trans trans, std::shared_ptr<dal::Role> roles,
       std::shared_ptr<dal::RoleMenu> role_menus, std::shared_ptr<dal::UserRole> user_roles,
       std::shared_ptr<Grants> grants);

  // A caller other than root attaches only menus that their own roles grant, and
  // changes or deletes only roles that they do not hold and whose menus their own
  // roles all grant.

  // Paged by sequence and age; resultType "select" gives every role's id and name.
  errors::Result<dal::QueryResult<schema::Role>> Query(const util::Context& ctx,
                                                       schema::RoleQueryParam params) const;
  errors::Result<std::shared_ptr<schema::Role>> Get(const util::Context& ctx, const std::string& id) const;
  errors::Result<std::shared_ptr<schema::Role>> Create(const util::Context& ctx,
                                                       const schema::RoleForm& form) const;
  errors::Err Update(const util::Context& ctx, const std::string& id, const schema::RoleForm& form) const;
  errors::Err Delete(const util::Context& ctx, const std::string& id) const;

 private:
  errors::Err CreateLinks(const util::Context& ctx, const std::string& role_id, schema::RoleMenus* links,
                          bool keep_given) const;

  // For a caller other than root: the role (absent on create) must be one the caller
  // may manage, and every menu of the form one that the caller's roles grant.
  errors::Err CheckGrants(const util::Context& ctx, const std::string* id,
                          const schema::RoleForm* form) const;

  std::shared_ptr<cachex::Cacher> cache_;
  dbx::Trans trans_;
  std::shared_ptr<dal::Role> roles_;
  std::shared_ptr<dal::RoleMenu> role_menus_;
  std::shared_ptr<dal::UserRole> user_roles_;
  std::shared_ptr<Grants> grants_;
};

}  // namespace rbac::biz
