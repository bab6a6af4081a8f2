#include "internal/mods/rbac/biz/role.h"

#include "internal/mods/rbac/biz/policy.h"
#include "pkg/cachex/cachex.h"

namespace rbac::biz {

Role::Role(std::shared_ptr<cachex::Cacher> cache, dbx::Trans trans, std::shared_ptr<dal::Role> roles,
           std::shared_ptr<dal::RoleMenu> role_menus, std::shared_ptr<dal::UserRole> user_roles,
           std::shared_ptr<Grants> grants)
    : cache_(std::move(cache)),
      trans_(std::move(trans)),
      roles_(std::move(roles)),
      role_menus_(std::move(role_menus)),
      user_roles_(std::move(user_roles)),
      grants_(std::move(grants)) {}

errors::Err Role::CheckGrants(const util::Context& ctx, const std::string* id,
                              const schema::RoleForm* form) const {
  if (Grants::Unlimited(ctx)) return {};
  if (id) {
    // A role one holds is off limits: changing it would change one's own rights.
    auto held = grants_->HeldRoles(ctx);
    if (!held.ok()) return held.err();
    if (held->count(*id)) return ErrEditHeldRole();
  }
  auto granted = grants_->GrantedMenus(ctx);
  if (!granted.ok()) return granted.err();
  if (id) {
    // So is a role that grants more than one's own roles do (enabling it, or keeping
    // its links, would hand that on).
    schema::RoleMenuQueryParam p;
    p.role_id = *id;
    auto links = role_menus_->Query(ctx, p, {.select_fields = {"menu_id"}});
    if (!links.ok()) return links.err();
    for (const auto& l : links->data)
      if (!granted->count(l->menu_id)) return ErrManageRole();
  }
  if (form && form->menus) {
    for (const auto& l : *form->menus)
      if (!granted->count(l->menu_id)) return ErrAttachMenu();
  }
  return {};
}

errors::Result<dal::QueryResult<schema::Role>> Role::Query(const util::Context& ctx,
                                                           schema::RoleQueryParam params) const {
  dbx::QueryOptions opts{.order_fields = {{"sequence", "DESC"}, {"created_at", "DESC"}}};
  if (params.result_type == "select") {
    opts.select_fields = {"id", "name"};
    params.pagination = false;
  } else {
    params.pagination = true;
  }
  return roles_->Query(ctx, params, opts);
}

errors::Result<std::shared_ptr<schema::Role>> Role::Get(const util::Context& ctx,
                                                        const std::string& id) const {
  auto role = roles_->Get(ctx, id);
  if (!role.ok()) return role.err();
  if (!*role) return errors::NotFound("Role not found");
  schema::RoleMenuQueryParam rp;
  rp.role_id = id;
  auto links = role_menus_->Query(ctx, rp);
  if (!links.ok()) return links.err();
  (*role)->menus = std::move(links->data);
  return role;
}

errors::Err Role::CreateLinks(const util::Context& ctx, const std::string& role_id, schema::RoleMenus* links,
                              bool keep_given) const {
  const auto now = trans_.db()->Now();
  for (auto& l : *links) {
    if (!keep_given || l->id.empty()) l->id = util::NewXID();
    l->role_id = role_id;
    if (!keep_given || l->created_at.time_since_epoch().count() == 0) l->created_at = now;
    l->updated_at = now;
    if (auto err = role_menus_->Create(ctx, l.get())) return err;
  }
  return {};
}

errors::Result<std::shared_ptr<schema::Role>> Role::Create(const util::Context& ctx,
                                                           const schema::RoleForm& form) const {
  if (auto err = CheckGrants(ctx, nullptr, &form)) return err;
  auto exists = roles_->ExistsCode(ctx, form.code);
  if (!exists.ok()) return exists.err();
  if (*exists) return errors::BadRequest("Role code already exists");
  auto role = std::make_shared<schema::Role>();
  role->id = util::NewXID();
  role->created_at = trans_.db()->Now();
  form.FillTo(role.get());
  schema::RoleMenus links = form.menus.value_or(schema::RoleMenus{});
  auto err = trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    if (auto e = roles_->Create(c, role.get())) return e;
    if (auto e = CreateLinks(c, role->id, &links, false)) return e;
    return SyncToPolicy(c, *cache_);
  });
  if (err) return err;
  if (form.menus) role->menus = std::move(links);
  return role;
}

errors::Err Role::Update(const util::Context& ctx, const std::string& id,
                         const schema::RoleForm& form) const {
  auto found = roles_->Get(ctx, id);
  if (!found.ok()) return found.err();
  std::shared_ptr<schema::Role> role = *found;
  if (!role) return errors::NotFound("Role not found");
  if (auto err = CheckGrants(ctx, &id, &form)) return err;
  if (form.code != role->code) {
    auto exists = roles_->ExistsCode(ctx, form.code);
    if (!exists.ok()) return exists.err();
    if (*exists) return errors::BadRequest("Role code already exists");
  }
  form.FillTo(role.get());
  role->updated_at = trans_.db()->Now();
  schema::RoleMenus links = form.menus.value_or(schema::RoleMenus{});
  return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    if (auto e = roles_->Update(c, role.get())) return e;
    if (auto e = role_menus_->DeleteByRoleID(c, id)) return e;
    if (auto e = CreateLinks(c, id, &links, true)) return e;
    return SyncToPolicy(c, *cache_);
  });
}

errors::Err Role::Delete(const util::Context& ctx, const std::string& id) const {
  auto exists = roles_->Exists(ctx, id);
  if (!exists.ok()) return exists.err();
  if (!*exists) return errors::NotFound("Role not found");
  if (auto err = CheckGrants(ctx, &id, nullptr)) return err;
  return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    if (auto e = roles_->Delete(c, id)) return e;
    if (auto e = role_menus_->DeleteByRoleID(c, id)) return e;
    if (auto e = user_roles_->DeleteByRoleID(c, id)) return e;
    return SyncToPolicy(c, *cache_);
  });
}

}  // namespace rbac::biz
