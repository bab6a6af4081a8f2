#include "internal/mods/rbac/biz/role.h"

#include "internal/mods/rbac/biz/policy.h"
#include "pkg/cachex/cachex.h"

namespace rbac::biz {

Role::Role(std::shared_ptr<cachex::Cacher> cache, dbx::Trans trans, std::shared_ptr<dal::Role> roles,
           std::shared_ptr<dal::RoleMenu> role_menus, std::shared_ptr<dal::UserRole> user_roles,
           std::shared_ptr<Grants> grants)
    : Biz(std::move(trans), roles),
      cache_(std::move(cache)),
      roles_(std::move(roles)),
      role_menus_(std::move(role_menus)),
      user_roles_(std::move(user_roles)),
      grants_(std::move(grants)) {}

errors::Err Role::CheckGrants(const util::Context& ctx, const std::string* id, const RoleForm* form) const {
  if (Grants::Unlimited(ctx)) return {};
  if (id) {
    // A role one holds is off limits: changing it would change one's own rights.
    ASSIGN_OR_RETURN(auto held, grants_->HeldRoles(ctx));
    if (held.count(*id)) return ErrEditHeldRole();
  }
  ASSIGN_OR_RETURN(auto granted, grants_->GrantedMenus(ctx));
  if (id) {
    // So is a role that grants more than one's own roles do (enabling it, or keeping
    // its links, would hand that on).
    ASSIGN_OR_RETURN(auto links, role_menus_->Of(ctx, *id, {.select_fields = {"menu_id"}}));
    for (const auto& l : links)
      if (!granted.count(l->menu_id)) return ErrManageRole();
  }
  if (form && form->values.menus) {
    for (const auto& l : *form->values.menus)
      if (!granted.count(l->menu_id)) return ErrAttachMenu();
  }
  return {};
}

errors::Result<resource::QueryResult<schema::Role>> Role::Query(const util::Context& ctx,
                                                                schema::RoleQueryParam params) const {
  dbx::QueryOptions opts{.order_fields = {{"sequence", "DESC"}, {"created_at", "DESC"}}};
  params.pagination = params.result_type != "select";
  if (!params.pagination) opts.select_fields = {"id", "name"};
  return roles_->Query(ctx, params, opts);
}

errors::Err Role::Load(const util::Context& ctx, schema::Role* role) const {
  ASSIGN_OR_RETURN(role->menus, role_menus_->Of(ctx, role->id));
  return {};
}

errors::Err Role::Check(const util::Context& ctx, const RoleForm& form, const schema::Role* stored) const {
  RETURN_IF_ERROR(CheckGrants(ctx, stored ? &stored->id : nullptr, &form));
  if (stored && form.values.code == stored->code) return {};
  ASSIGN_OR_RETURN(bool exists, roles_->ExistsCode(ctx, form.values.code));
  return exists ? errors::BadRequest("Role code already exists") : errors::Err();
}

errors::Err Role::Written(const util::Context& ctx, schema::Role& role, bool update) const {
  RETURN_IF_ERROR(role_menus_->Replace(ctx, role.id, role.menus, !update));
  return SyncToPolicy(ctx, *cache_);
}

errors::Err Role::CheckDelete(const util::Context& ctx, const std::string& id) const {
  return CheckGrants(ctx, &id, nullptr);
}

errors::Err Role::Deleted(const util::Context& ctx, const std::string& id) const {
  RETURN_IF_ERROR(role_menus_->DeleteOf(ctx, id));
  RETURN_IF_ERROR(user_roles_->DeleteByRoleID(ctx, id));
  return SyncToPolicy(ctx, *cache_);
}

}  // namespace rbac::biz
