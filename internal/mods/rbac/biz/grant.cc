/*
 * Decides whether a caller may pass on roles, menus or resources by comparing sets: what the
 * caller holds must include what is wanted. Role links are read from the tables, narrowed to
 * enabled roles where menus and resources are concerned, and gathered into ordered sets that
 * std::ranges::includes can compare. Root skips the checks before anything is read. A failed read
 * is returned as an error, so a check never passes on missing data.
 */
#include "internal/mods/rbac/biz/grant.h"

#include <algorithm>

#include "internal/mods/rbac/biz/policy.h"
#include "pkg/auth/auth.h"

namespace rbac::biz {

errors::Err ErrAssignRole() { return errors::Forbidden("Cannot assign a role you do not hold"); }
errors::Err ErrChangeSelf() { return errors::Forbidden("Cannot change your own roles or status"); }
errors::Err ErrManageUser() { return errors::Forbidden("Cannot manage a user with roles you do not hold"); }
errors::Err ErrAttachMenu() { return errors::Forbidden("Cannot attach a menu your roles do not grant"); }
errors::Err ErrEditHeldRole() { return errors::Forbidden("Cannot edit a role you hold"); }
errors::Err ErrManageRole() {
  return errors::Forbidden("Cannot manage a role with menus your roles do not grant");
}
errors::Err ErrGrantResource() {
  return errors::Forbidden("Cannot grant a resource your roles do not grant");
}

errors::Result<std::vector<std::string>> RoleIDs(const util::Context& ctx, const dal::Tables& t,
                                                 const std::string& user_id) {
  ASSIGN_OR_RETURN(auto links, t.user_roles->Of(ctx, user_id, {.select_fields = {"role_id"}}));
  std::vector<std::string> out;
  // Keeps the order of the rows, which callers that need a set give up in UserRoles.
  for (const auto& l : links) out.push_back(l->role_id);
  return out;
}

std::set<ResourceKey> KeysOf(const schema::MenuResources& resources) {
  std::set<ResourceKey> out;
  // A method and path listed twice, such as by two menus, becomes one key.
  for (const auto& r : resources) out.emplace(r->method, r->path);
  return out;
}

bool Grants::Unlimited(const util::Context& ctx) { return auth::FromIsRootUser(ctx); }

errors::Result<std::set<std::string>> Grants::UserRoles(const util::Context& ctx,
                                                        const std::string& user_id) const {
  // A context without a user id holds no roles, and the table is not asked.
  if (user_id.empty()) return std::set<std::string>();
  ASSIGN_OR_RETURN(auto ids, RoleIDs(ctx, *t_, user_id));
  return std::set<std::string>(ids.begin(), ids.end());
}

errors::Result<std::set<std::string>> Grants::HeldRoles(const util::Context& ctx) const {
  return UserRoles(ctx, util::FromUserID(ctx));
}

errors::Result<std::vector<std::string>> Grants::EnabledHeldRoles(const util::Context& ctx) const {
  ASSIGN_OR_RETURN(auto held, HeldRoles(ctx));
  std::vector<std::string> out;
  if (held.empty()) return out;  // (an empty id list would match every role)
  schema::RoleQueryParam p;
  p.in_ids.assign(held.begin(), held.end());
  // Disabled roles drop out here, so HeldRoles may name more roles than the menus and resources
  // are gathered from.
  p.status = schema::kEnabled;
  ASSIGN_OR_RETURN(auto roles, t_->roles->Query(ctx, p, {.select_fields = {"id"}}));
  for (const auto& r : roles.data) out.push_back(r->id);
  return out;
}

errors::Result<std::set<std::string>> Grants::GrantedMenus(const util::Context& ctx) const {
  ASSIGN_OR_RETURN(auto roles, EnabledHeldRoles(ctx));
  std::set<std::string> out;
  for (const auto& role_id : roles) {
    ASSIGN_OR_RETURN(auto links, t_->role_menus->Of(ctx, role_id, {.select_fields = {"menu_id"}}));
    for (const auto& l : links) out.insert(l->menu_id);
  }
  return out;
}

errors::Result<std::set<ResourceKey>> Grants::GrantedResources(const util::Context& ctx) const {
  ASSIGN_OR_RETURN(auto roles, EnabledHeldRoles(ctx));
  std::set<ResourceKey> out;
  for (const auto& role_id : roles) {
    ASSIGN_OR_RETURN(auto res, RoleResources(ctx, *t_, role_id));
    // Roles overlap freely: a key that an earlier role already gave is simply not added again.
    out.merge(KeysOf(res));
  }
  return out;
}

errors::Err Grants::CheckResources(const util::Context& ctx, const std::set<ResourceKey>& wanted) const {
  // Asking for nothing passes without a read, even for a caller with no roles.
  if (wanted.empty() || Unlimited(ctx)) return {};
  ASSIGN_OR_RETURN(auto granted, GrantedResources(ctx));
  // Both sets share one order, as includes needs. With GET /a and POST /a granted, wanting GET /a
  // passes, but wanting GET /a and GET /b is refused as a whole.
  return std::ranges::includes(granted, wanted) ? errors::Err() : ErrGrantResource();
}

errors::Result<std::set<std::string>> Grants::ManagedRoles(const util::Context& ctx,
                                                           const std::set<std::string>& mine,
                                                           const std::string& id) const {
  ASSIGN_OR_RETURN(auto theirs, UserRoles(ctx, id));
  // A user without roles passes for every caller, since the empty set is always included. If the
  // caller holds A and B, a user with A and C is refused because of C.
  if (!std::ranges::includes(mine, theirs)) return ErrManageUser();
  return theirs;
}

errors::Err Grants::CheckUserWrite(const util::Context& ctx, const schema::User& form,
                                   const schema::User* stored) const {
  if (Unlimited(ctx)) return {};
  // A form without roles counts as wanting none.
  std::set<std::string> wanted;
  if (form.roles)
    for (const auto& l : *form.roles) wanted.insert(l->role_id);
  ASSIGN_OR_RETURN(auto mine, HeldRoles(ctx));
  if (stored) {
    ASSIGN_OR_RETURN(auto theirs, ManagedRoles(ctx, mine, stored->id));
    // Callers may still save their own record when its roles and status are unchanged. This is
    // tested before the last check, because dropping one's own role would pass there.
    if (stored->id == util::FromUserID(ctx) && (wanted != theirs || form.status != stored->status))
      return ErrChangeSelf();
  }
  return std::ranges::includes(mine, wanted) ? errors::Err() : ErrAssignRole();
}

errors::Err Grants::CheckManageUser(const util::Context& ctx, const std::string& id, bool deleting) const {
  if (Unlimited(ctx)) return {};
  // Only deletion is barred for oneself; a reset of one's own account goes on to the role check,
  // which one's own roles pass.
  if (deleting && id == util::FromUserID(ctx)) return ErrChangeSelf();
  ASSIGN_OR_RETURN(auto mine, HeldRoles(ctx));
  // Only the verdict matters here, so the role set is dropped.
  return errors::ErrOf(ManagedRoles(ctx, mine, id));
}

}  // namespace rbac::biz
