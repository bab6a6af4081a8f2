#include "internal/mods/rbac/biz/role.h"

#include "internal/mods/rbac/biz/policy.h"
#include "pkg/cachex/cachex.h"

namespace rbac::biz {

// id is null on create and form is null on delete, so each half runs only where it applies. With
// granted menus {m1, m2}, a stored role linking m1 and m3 gives ErrManageRole, while a new role
// whose form lists m3 gives ErrAttachMenu.
errors::Err Role::CheckGrants(const util::Context& ctx, const std::string* id, const RoleForm* form) const {
  if (Grants::Unlimited(ctx)) return {};
  if (id) {
    // A role one holds is off limits: changing it would change one's own rights.
    ASSIGN_OR_RETURN(auto held, s_.grants->HeldRoles(ctx));
    if (held.count(*id)) return ErrEditHeldRole();
  }
  ASSIGN_OR_RETURN(auto granted, s_.grants->GrantedMenus(ctx));
  if (id) {
    // So is a role that grants more than one's own roles do (enabling it, or keeping
    // its links, would hand that on).
    ASSIGN_OR_RETURN(auto links, s_.t->role_menus->Of(ctx, *id, {.select_fields = {"menu_id"}}));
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
  dbx::QueryOptions opts{.order_fields = dal::BySequence()};
  params.pagination = params.result_type != "select";
  if (!params.pagination) opts.select_fields = {"id", "name"};
  return dal_->Query(ctx, params, opts);
}

errors::Err Role::Check(const util::Context& ctx, const RoleForm& form, const schema::Role* stored) const {
  return CheckGrants(ctx, stored ? &stored->id : nullptr, &form);
}

errors::Err Role::Written(const util::Context& ctx, schema::Role&, bool) const {
  return SyncToPolicy(ctx, *s_.cache);
}

errors::Err Role::CheckDelete(const util::Context& ctx, const std::string& id) const {
  return CheckGrants(ctx, &id, nullptr);
}

errors::Err Role::Deleted(const util::Context& ctx, const std::string& id) const {
  // The base class is given only the role_menus links, so the user links are dropped here;
  // otherwise users would still point at the deleted role.
  RETURN_IF_ERROR(s_.t->user_roles->DeleteBy(ctx, {{"role_id", id}}));
  return SyncToPolicy(ctx, *s_.cache);
}

}  // namespace rbac::biz
