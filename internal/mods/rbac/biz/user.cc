#include "internal/mods/rbac/biz/user.h"

#include "pkg/cachex/cachex.h"
#include "pkg/crypto/hash/hash.h"

namespace rbac::biz {

User::User(std::shared_ptr<const UserSettings> settings, std::shared_ptr<cachex::Cacher> cache,
           dbx::Trans trans, std::shared_ptr<dal::User> users, std::shared_ptr<dal::UserRole> user_roles,
           std::shared_ptr<hash::Pool> hasher, std::shared_ptr<Grants> grants)
    : settings_(std::move(settings)),
      cache_(std::move(cache)),
      trans_(std::move(trans)),
      users_(std::move(users)),
      user_roles_(std::move(user_roles)),
      hasher_(std::move(hasher)),
      grants_(std::move(grants)) {}

namespace {
std::set<std::string> FormRoles(const schema::UserForm& form) {
  std::set<std::string> out;
  if (form.roles)
    for (const auto& l : *form.roles) out.insert(l->role_id);
  return out;
}
}  // namespace

errors::Err User::CheckManage(const util::Context& ctx, const std::string& id, std::set<std::string>* held,
                              std::set<std::string>* target_roles) const {
  auto mine = grants_->HeldRoles(ctx);
  if (!mine.ok()) return mine.err();
  auto theirs = grants_->UserRoles(ctx, id);
  if (!theirs.ok()) return theirs.err();
  if (!SubsetOf(*theirs, *mine)) return ErrManageUser();
  *held = std::move(*mine);
  *target_roles = std::move(*theirs);
  return {};
}

errors::Result<dal::QueryResult<schema::User>> User::Query(const util::Context& ctx,
                                                           schema::UserQueryParam params) const {
  params.pagination = true;
  auto result =
      users_->Query(ctx, params, {.omit_fields = {"password"}, .order_fields = {{"created_at", "DESC"}}});
  if (!result.ok() || result->data.empty()) return result;
  schema::UserRoleQueryParam rp;
  rp.in_user_ids = schema::ToIDs(result->data);
  auto links = user_roles_->Query(ctx, rp, {.join_role = true});
  if (!links.ok()) return links.err();
  auto by_user = schema::ToUserIDMap(links->data);
  for (auto& u : result->data) {
    if (auto it = by_user.find(u->id); it != by_user.end()) u->roles = std::move(it->second);
  }
  return result;
}

errors::Result<std::shared_ptr<schema::User>> User::Get(const util::Context& ctx,
                                                        const std::string& id) const {
  auto user = users_->Get(ctx, id, {.omit_fields = {"password"}});
  if (!user.ok()) return user.err();
  if (!*user) return errors::NotFound("User not found");
  schema::UserRoleQueryParam rp;
  rp.user_id = id;
  auto links = user_roles_->Query(ctx, rp);
  if (!links.ok()) return links.err();
  (*user)->roles = std::move(links->data);
  return user;
}

errors::Err User::CreateLinks(const util::Context& ctx, const std::string& user_id, schema::UserRoles* links,
                              bool keep_given) const {
  const auto now = trans_.db()->Now();
  for (auto& l : *links) {
    if (!keep_given || l->id.empty()) l->id = util::NewXID();
    l->user_id = user_id;
    if (!keep_given || l->created_at.time_since_epoch().count() == 0) l->created_at = now;
    l->updated_at = now;
    if (auto err = user_roles_->Create(ctx, l.get())) return err;
  }
  return {};
}

errors::Result<std::shared_ptr<schema::User>> User::Create(const util::Context& ctx,
                                                           schema::UserForm form) const {
  if (!Grants::Unlimited(ctx)) {
    auto held = grants_->HeldRoles(ctx);
    if (!held.ok()) return held.err();
    if (!SubsetOf(FormRoles(form), *held)) return ErrAssignRole();
  }
  auto exists = users_->ExistsUsername(ctx, form.username);
  if (!exists.ok()) return exists.err();
  if (*exists) return errors::BadRequest("Username already exists");
  auto user = std::make_shared<schema::User>();
  user->id = util::NewXID();
  user->created_at = trans_.db()->Now();
  if (form.password.empty()) form.password = settings_->default_password;
  if (auto err = form.FillTo(*hasher_, user.get())) return err;
  schema::UserRoles links = form.roles.value_or(schema::UserRoles{});
  auto err = trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    if (auto e = users_->Create(c, user.get())) return e;
    return CreateLinks(c, user->id, &links, false);
  });
  if (err) return err;
  if (form.roles) user->roles = std::move(links);
  return user;
}

errors::Err User::Update(const util::Context& ctx, const std::string& id,
                         const schema::UserForm& form) const {
  auto found = users_->Get(ctx, id);
  if (!found.ok()) return found.err();
  std::shared_ptr<schema::User> user = *found;
  if (!user) return errors::NotFound("User not found");
  if (!Grants::Unlimited(ctx)) {
    std::set<std::string> held, current;
    if (auto err = CheckManage(ctx, id, &held, &current)) return err;
    const auto wanted = FormRoles(form);
    if (id == util::FromUserID(ctx) && (wanted != current || form.status != user->status))
      return ErrChangeSelf();
    if (!SubsetOf(wanted, held)) return ErrAssignRole();
  }
  if (form.username != user->username) {
    auto exists = users_->ExistsUsername(ctx, form.username);
    if (!exists.ok()) return exists.err();
    if (*exists) return errors::BadRequest("Username already exists");
  }
  if (auto err = form.FillTo(*hasher_, user.get())) return err;
  user->updated_at = trans_.db()->Now();
  schema::UserRoles links = form.roles.value_or(schema::UserRoles{});
  return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    if (auto e = users_->Update(c, user.get())) return e;
    if (auto e = user_roles_->DeleteByUserID(c, id)) return e;
    if (auto e = CreateLinks(c, id, &links, true)) return e;
    return cache_->Delete(c, kUserCacheNS, id);
  });
}

errors::Err User::Delete(const util::Context& ctx, const std::string& id) const {
  auto exists = users_->Exists(ctx, id);
  if (!exists.ok()) return exists.err();
  if (!*exists) return errors::NotFound("User not found");
  if (!Grants::Unlimited(ctx)) {
    // Deleting oneself drops one's own roles and status as well.
    if (id == util::FromUserID(ctx)) return ErrChangeSelf();
    std::set<std::string> held, current;
    if (auto err = CheckManage(ctx, id, &held, &current)) return err;
  }
  return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    if (auto e = users_->Delete(c, id)) return e;
    if (auto e = user_roles_->DeleteByUserID(c, id)) return e;
    return cache_->Delete(c, kUserCacheNS, id);
  });
}

errors::Err User::ResetPassword(const util::Context& ctx, const std::string& id) const {
  auto exists = users_->Exists(ctx, id);
  if (!exists.ok()) return exists.err();
  if (!*exists) return errors::NotFound("User not found");
  if (!Grants::Unlimited(ctx)) {
    std::set<std::string> held, current;
    if (auto err = CheckManage(ctx, id, &held, &current)) return err;
  }
  std::string h;
  if (auto err = hasher_->GeneratePassword(settings_->default_password, &h))
    return errors::BadRequest("Failed to generate hash password: {}", err.Message());
  return trans_.Exec(ctx, [&](const util::Context& c) { return users_->UpdatePasswordByID(c, id, h); });
}

errors::Result<std::vector<std::string>> User::GetRoleIDs(const util::Context& ctx,
                                                          const std::string& user_id) const {
  schema::UserRoleQueryParam rp;
  rp.user_id = user_id;
  auto links = user_roles_->Query(ctx, rp, {{.select_fields = {"role_id"}}});
  if (!links.ok()) return links.err();
  return schema::ToRoleIDs(links->data);
}

}  // namespace rbac::biz
