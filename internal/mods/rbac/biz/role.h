// Roles and the menus they grant. Every change writes the policy change stamp, so the
// policy is rebuilt; users' cached role lists are left alone.
#pragma once

#include <memory>
#include <string>

#include "internal/mods/rbac/biz/grant.h"

namespace rbac::biz {

using RoleForm = resource::Form<schema::Role>;

// A caller other than root attaches only menus that their own roles grant, and changes
// or deletes only roles that they do not hold and whose menus their own roles all grant.
class Role : public resource::Biz<schema::Role> {
 public:
  explicit Role(const Shared& shared)
      : Biz(shared.trans, shared.t->roles, resource::LinksIn(shared.t->role_menus, &schema::Role::menus)),
        s_(shared) {}

  // Paged by sequence and age; resultType "select" gives every role's id and name.
  errors::Result<resource::QueryResult<schema::Role>> Query(const util::Context& ctx,
                                                            schema::RoleQueryParam params) const override;

 protected:
  errors::Err Check(const util::Context& ctx, const RoleForm& form,
                    const schema::Role* stored) const override;
  errors::Err Written(const util::Context& ctx, schema::Role& role, bool update) const override;
  errors::Err CheckDelete(const util::Context& ctx, const std::string& id) const override;
  errors::Err Deleted(const util::Context& ctx, const std::string& id) const override;

 private:
  // For a caller other than root: the role (absent on create) must be one the caller
  // may manage, and every menu of the form one that the caller's roles grant.
  errors::Err CheckGrants(const util::Context& ctx, const std::string* id, const RoleForm* form) const;

  Shared s_;
};

}  // namespace rbac::biz
