#include "internal/mods/rbac/biz/grant.h"

#include "internal/mods/rbac/biz/policy.h"
#include "pkg/auth/auth.h"

namespace rbac::biz {

errors::Err ErrAssignRole() { return errors::Forbidden("Cannot assign a role you do not hold"); }
errors::Err ErrChangeSelf() { return errors::Forbidden("Cannot change your own roles or status"); }
errors::Err ErrManageUser() {
  return errors::Forbidden("Cannot manage a user with roles you do not hold");
}
errors::Err ErrAttachMenu() { return errors::Forbidden("Cannot attach a menu your roles do not grant"); }
errors::Err ErrEditHeldRole() { return errors::Forbidden("Cannot edit a role you hold"); }
errors::Err ErrManageRole() {
  return errors::Forbidden("Cannot manage a role with menus your roles do not grant");
}
errors::Err ErrGrantResource() {
  return errors::Forbidden("Cannot grant a resource your roles do not grant");
}

Grants::Grants(std::shared_ptr<dal::UserRole> user_roles, std::shared_ptr<dal::Role> roles,
               std::shared_ptr<dal::RoleMenu> role_menus, std::shared_ptr<dal::Menu> menus,
               std::shared_ptr<dal::MenuResource> resources)
    : user_roles_(std::move(user_roles)),
      roles_(std::move(roles)),
      role_menus_(std::move(role_menus)),
      menus_(std::move(menus)),
      resources_(std::move(resources)) {}

bool Grants::Unlimited(const util::Context& ctx) { return auth::FromIsRootUser(ctx); }

errors::Result<std::set<std::string>> Grants::UserRoles(const util::Context& ctx,
                                                        const std::string& user_id) const {
  std::set<std::string> out;
  if (user_id.empty()) return out;
  schema::UserRoleQueryParam p;
  p.user_id = user_id;
  auto links = user_roles_->Query(ctx, p, {{.select_fields = {"role_id"}}});
  if (!links.ok()) return links.err();
  for (const auto& l : links->data) out.insert(l->role_id);
  return out;
}

errors::Result<std::set<std::string>> Grants::HeldRoles(const util::Context& ctx) const {
  return UserRoles(ctx, util::FromUserID(ctx));
}

errors::Result<std::vector<std::string>> Grants::EnabledHeldRoles(const util::Context& ctx) const {
  auto held = HeldRoles(ctx);
  if (!held.ok()) return held.err();
  std::vector<std::string> out;
  if (held->empty()) return out;  // (an empty id list would match every role)
  schema::RoleQueryParam p;
  p.in_ids.assign(held->begin(), held->end());
  p.status = schema::kEnabled;
  auto roles = roles_->Query(ctx, p, {.select_fields = {"id"}});
  if (!roles.ok()) return roles.err();
  for (const auto& r : roles->data) out.push_back(r->id);
  return out;
}

errors::Result<std::set<std::string>> Grants::GrantedMenus(const util::Context& ctx) const {
  auto roles = EnabledHeldRoles(ctx);
  if (!roles.ok()) return roles.err();
  std::set<std::string> out;
  for (const auto& role_id : *roles) {
    schema::RoleMenuQueryParam p;
    p.role_id = role_id;
    auto links = role_menus_->Query(ctx, p, {.select_fields = {"menu_id"}});
    if (!links.ok()) return links.err();
    for (const auto& l : links->data) out.insert(l->menu_id);
  }
  return out;
}

errors::Result<std::set<ResourceKey>> Grants::GrantedResources(const util::Context& ctx) const {
  auto roles = EnabledHeldRoles(ctx);
  if (!roles.ok()) return roles.err();
  std::set<ResourceKey> out;
  for (const auto& role_id : *roles) {
    auto res = RoleResources(ctx, *menus_, *resources_, role_id);
    if (!res.ok()) return res.err();
    for (const auto& r : *res) out.emplace(r->method, r->path);
  }
  return out;
}

errors::Err Grants::CheckResources(const util::Context& ctx, const std::set<ResourceKey>& wanted) const {
  if (wanted.empty() || Unlimited(ctx)) return {};
  auto granted = GrantedResources(ctx);
  if (!granted.ok()) return granted.err();
  return SubsetOf(wanted, *granted) ? errors::Err() : ErrGrantResource();
}

}  // namespace rbac::biz
