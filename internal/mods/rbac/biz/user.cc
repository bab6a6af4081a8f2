#include "internal/mods/rbac/biz/user.h"

#include "pkg/cachex/cachex.h"
#include "pkg/crypto/hash/hash.h"

namespace rbac::biz {

User::User(std::shared_ptr<const UserSettings> settings, std::shared_ptr<cachex::Cacher> cache,
           dbx::Trans trans, std::shared_ptr<dal::User> users, std::shared_ptr<dal::UserRole> user_roles,
           std::shared_ptr<hash::Pool> hasher, std::shared_ptr<Grants> grants)
    : Biz(std::move(trans), users),
      settings_(std::move(settings)),
      cache_(std::move(cache)),
      users_(std::move(users)),
      user_roles_(std::move(user_roles)),
      hasher_(std::move(hasher)),
      grants_(std::move(grants)) {}

namespace {
std::set<std::string> FormRoles(const UserForm& form) {
  std::set<std::string> out;
  if (form.values.roles)
    for (const auto& l : *form.values.roles) out.insert(l->role_id);
  return out;
}
}  // namespace

errors::Result<std::pair<std::set<std::string>, std::set<std::string>>> User::CheckManage(
    const util::Context& ctx, const std::string& id) const {
  ASSIGN_OR_RETURN(auto mine, grants_->HeldRoles(ctx));
  ASSIGN_OR_RETURN(auto theirs, grants_->UserRoles(ctx, id));
  if (!SubsetOf(theirs, mine)) return ErrManageUser();
  return std::pair{std::move(mine), std::move(theirs)};
}

errors::Result<std::string> User::Hash(const std::string& password) const {
  std::string h;
  if (auto err = hasher_->GeneratePassword(password, &h))
    return errors::BadRequest("Failed to generate hash password: {}", err.Message());
  return h;
}

errors::Result<resource::QueryResult<schema::User>> User::Query(const util::Context& ctx,
                                                                schema::UserQueryParam params) const {
  params.pagination = true;
  ASSIGN_OR_RETURN(
      auto result,
      users_->Query(ctx, params, {.omit_fields = {"password"}, .order_fields = {{"created_at", "DESC"}}}));
  if (result.data.empty()) return result;
  schema::UserRoleQueryParam rp;
  rp.in_user_ids = schema::ToIDs(result.data);
  ASSIGN_OR_RETURN(auto links, user_roles_->Query(ctx, rp, {.join_role = true}));
  auto by_user = schema::ToUserIDMap(links.data);
  for (auto& u : result.data) {
    if (auto it = by_user.find(u->id); it != by_user.end()) u->roles = std::move(it->second);
  }
  return result;
}

errors::Err User::Load(const util::Context& ctx, schema::User* user) const {
  user->password.clear();
  ASSIGN_OR_RETURN(user->roles, user_roles_->Of(ctx, user->id));
  return {};
}

errors::Err User::Check(const util::Context& ctx, const UserForm& form, const schema::User* stored) const {
  if (!Grants::Unlimited(ctx)) {
    std::set<std::string> held;
    if (stored) {
      ASSIGN_OR_RETURN(auto roles, CheckManage(ctx, stored->id));
      if (stored->id == util::FromUserID(ctx) &&
          (FormRoles(form) != roles.second || form.values.status != stored->status))
        return ErrChangeSelf();
      held = std::move(roles.first);
    } else {
      ASSIGN_OR_RETURN(held, grants_->HeldRoles(ctx));
    }
    if (!SubsetOf(FormRoles(form), held)) return ErrAssignRole();
  }
  if (stored && form.values.username == stored->username) return {};
  ASSIGN_OR_RETURN(bool exists, users_->ExistsUsername(ctx, form.values.username));
  return exists ? errors::BadRequest("Username already exists") : errors::Err();
}

errors::Err User::Fill(const util::Context&, const UserForm& form, schema::User* user, bool update) const {
  form.FillTo(user);
  std::string password = form.values.password;
  if (password.empty() && !update) password = settings_->default_password;
  if (password.empty()) return {};
  ASSIGN_OR_RETURN(user->password, Hash(password));
  return {};
}

errors::Err User::Written(const util::Context& ctx, schema::User& user, bool update) const {
  RETURN_IF_ERROR(user_roles_->Replace(ctx, user.id, user.roles, !update));
  return update ? cache_->Delete(ctx, kUserCacheNS, user.id) : errors::Err();
}

errors::Err User::CheckDelete(const util::Context& ctx, const std::string& id) const {
  if (Grants::Unlimited(ctx)) return {};
  // Deleting oneself drops one's own roles and status as well.
  if (id == util::FromUserID(ctx)) return ErrChangeSelf();
  return errors::ErrOf(CheckManage(ctx, id));
}

errors::Err User::Deleted(const util::Context& ctx, const std::string& id) const {
  RETURN_IF_ERROR(user_roles_->DeleteOf(ctx, id));
  return cache_->Delete(ctx, kUserCacheNS, id);
}

errors::Err User::ResetPassword(const util::Context& ctx, const std::string& id) const {
  ASSIGN_OR_RETURN(bool exists, users_->Exists(ctx, id));
  if (!exists) return errors::NotFound(std::string(schema::User::kNotFound));
  if (!Grants::Unlimited(ctx)) RETURN_IF_ERROR(CheckManage(ctx, id));
  ASSIGN_OR_RETURN(std::string h, Hash(settings_->default_password));
  return trans_.Exec(ctx, [&](const util::Context& c) { return users_->UpdatePasswordByID(c, id, h); });
}

errors::Result<std::vector<std::string>> User::GetRoleIDs(const util::Context& ctx,
                                                          const std::string& user_id) const {
  schema::UserRoleQueryParam rp;
  rp.user_id = user_id;
  ASSIGN_OR_RETURN(auto links, user_roles_->Query(ctx, rp, {{.select_fields = {"role_id"}}}));
  return schema::ToRoleIDs(links.data);
}

}  // namespace rbac::biz
