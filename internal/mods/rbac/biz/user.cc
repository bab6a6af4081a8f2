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

errors::Result<std::string> User::Hash(const std::string& password) const {
  std::string h;
  if (auto err = hasher_->GeneratePassword(password, &h))
    return errors::BadRequest("Failed to generate hash password: {}", err.Message());
  return h;
}

errors::Err User::Check(const util::Context& ctx, const UserForm& form, const schema::User* stored) const {
  return s_.grants->CheckUserWrite(ctx, form.values, stored);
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
  return update ? s_.cache->Delete(ctx, kUserCacheNS, user.id) : errors::Err();
}

errors::Err User::CheckDelete(const util::Context& ctx, const std::string& id) const {
  return s_.grants->CheckManageUser(ctx, id, true);
}

errors::Err User::Deleted(const util::Context& ctx, const std::string& id) const {
  return s_.cache->Delete(ctx, kUserCacheNS, id);
}

errors::Err User::ResetPassword(const util::Context& ctx, const std::string& id) const {
  ASSIGN_OR_RETURN(bool exists, dal_->Exists(ctx, id));
  if (!exists) return errors::NotFound(std::string(schema::User::kNotFound));
  RETURN_IF_ERROR(s_.grants->CheckManageUser(ctx, id, false));
  ASSIGN_OR_RETURN(std::string h, Hash(settings_->default_password));
  return trans_.Exec(ctx, [&](const util::Context& c) {
    return dal_->SetBy(c, {{"id", id}}, {{"password", h}});
  });
}

}  // namespace rbac::biz
