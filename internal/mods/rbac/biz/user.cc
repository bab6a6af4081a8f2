/*
 * Applies the rules for creating, changing, deleting and resetting console users, and hashes their
 * passwords. For callers with limited rights, the checks compare sets of role ids: the caller's,
 * the target's and the form's. Updates and deletes then drop the user's cache entry, while a reset
 * writes only the password.
 */
#include "internal/mods/rbac/biz/user.h"

#include "pkg/cachex/cachex.h"
#include "pkg/crypto/hash/hash.h"

namespace rbac::biz {

User::User(const Shared& shared, std::shared_ptr<const UserSettings> settings,
           std::shared_ptr<hash::Pool> hasher)
    : Biz(shared.trans, shared.t->users, resource::LinksIn(shared.t->user_roles, &schema::User::roles, true)),
      s_(shared),
      settings_(std::move(settings)),
      hasher_(std::move(hasher)) {}

namespace {
// A form without roles gives an empty set, and repeated links collapse into one, so comparisons
// ignore order and duplicates.
std::set<std::string> FormRoles(const UserForm& form) {
  std::set<std::string> out;
  if (form.values.roles)
    for (const auto& l : *form.values.roles) out.insert(l->role_id);
  return out;
}
}  // namespace

// A caller holding {a, b} may manage a user with {a} or with no roles, but not one with {a, c}.
// The caller's set comes first in the pair, the target's second; Check relies on that order.
errors::Result<std::pair<std::set<std::string>, std::set<std::string>>> User::CheckManage(
    const util::Context& ctx, const std::string& id) const {
  ASSIGN_OR_RETURN(auto mine, s_.grants->HeldRoles(ctx));
  ASSIGN_OR_RETURN(auto theirs, s_.grants->UserRoles(ctx, id));
  if (!SubsetOf(theirs, mine)) return ErrManageUser();
  return std::pair{std::move(mine), std::move(theirs)};
}

errors::Result<std::string> User::Hash(const std::string& password) const {
  std::string h;
  if (auto err = hasher_->GeneratePassword(password, &h))
    return errors::BadRequest("Failed to generate hash password: {}", err.Message());
  return h;
}

errors::Err User::Check(const util::Context& ctx, const UserForm& form, const schema::User* stored) const {
  if (!Grants::Unlimited(ctx)) {
    std::set<std::string> held;
    if (stored) {
      ASSIGN_OR_RETURN(auto roles, CheckManage(ctx, stored->id));
      // Users may still edit their other fields, provided the form repeats their present roles and
      // status; a form that leaves the roles out counts as a change unless they have none.
      if (stored->id == util::FromUserID(ctx) &&
          (FormRoles(form) != roles.second || form.values.status != stored->status))
        return ErrChangeSelf();
      held = std::move(roles.first);
    } else {
      // A new user has no roles to compare yet, so only the caller's set is needed for the test of
      // the form below.
      ASSIGN_OR_RETURN(held, s_.grants->HeldRoles(ctx));
    }
    if (!SubsetOf(FormRoles(form), held)) return ErrAssignRole();
  }
  // Without this return, an update that keeps its username would collide with the user's own row.
  if (stored && form.values.username == stored->username) return {};
  ASSIGN_OR_RETURN(bool exists, s_.t->users->ExistsBy(ctx, {{"username", form.values.username}}));
  return exists ? errors::BadRequest("Username already exists") : errors::Err();
}

errors::Err User::Fill(const util::Context&, const UserForm& form, schema::User* user, bool update) const {
  form.FillTo(user);
  std::string password = form.values.password;
  // The default applies to new users only; on update an empty password falls through to the return
  // below, so no new hash is made. The hash is set after FillTo, so nothing copied from the form
  // can replace it.
  if (password.empty() && !update) password = settings_->default_password;
  if (password.empty()) return {};
  ASSIGN_OR_RETURN(user->password, Hash(password));
  return {};
}

errors::Err User::Written(const util::Context& ctx, schema::User& user, bool update) const {
  return update ? s_.cache->Delete(ctx, kUserCacheNS, user.id) : errors::Err();
}

errors::Err User::CheckDelete(const util::Context& ctx, const std::string& id) const {
  if (Grants::Unlimited(ctx)) return {};
  // Deleting oneself drops one's own roles and status as well.
  if (id == util::FromUserID(ctx)) return ErrChangeSelf();
  return errors::ErrOf(CheckManage(ctx, id));
}

errors::Err User::Deleted(const util::Context& ctx, const std::string& id) const {
  return s_.cache->Delete(ctx, kUserCacheNS, id);
}

errors::Err User::ResetPassword(const util::Context& ctx, const std::string& id) const {
  // Existence is tested first because an unknown id could have no roles and would then pass
  // CheckManage as manageable.
  ASSIGN_OR_RETURN(bool exists, dal_->Exists(ctx, id));
  if (!exists) return errors::NotFound(std::string(schema::User::kNotFound));
  if (!Grants::Unlimited(ctx)) RETURN_IF_ERROR(CheckManage(ctx, id));
  // Hashing happens before the transaction opens, so its time is not spent inside it, and a
  // hashing failure leaves the stored password untouched.
  ASSIGN_OR_RETURN(std::string h, Hash(settings_->default_password));
  return trans_.Exec(ctx, [&](const util::Context& c) {
    return dal_->SetBy(c, {{"id", id}}, {{"password", h}});
  });
}

}  // namespace rbac::biz
