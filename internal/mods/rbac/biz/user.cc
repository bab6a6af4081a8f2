/*
 * Plugs users into the generic resource service. The constructor hands over what is special to a
 * user: the role links, the hashing of the password and the way a cache entry is dropped. The
 * three overrides pass writes, deletes and password resets to the shared Grants object and return
 * its error unchanged.
 */
#include "internal/mods/rbac/biz/user.h"

#include "pkg/cachex/cachex.h"
#include "pkg/crypto/hash/hash.h"

namespace rbac::biz {

namespace {
// The password's bcrypt hash; a new user without one gets the default password.
resource::Secret Password(std::shared_ptr<hash::Pool> hasher, std::shared_ptr<const UserSettings> settings) {
  auto hash = [hasher = std::move(hasher)](const std::string& password) -> errors::Result<std::string> {
    std::string h;
    if (auto err = hasher->GeneratePassword(password, &h))
      return errors::BadRequest("Failed to generate hash password: {}", err.Message());
    return h;
  };
  // settings is copied, not moved, because the second value still reads it; the pointer to the
  // default password travels beside the object that owns the text.
  return {.hash = std::move(hash), .fresh = {settings, &settings->default_password}};
}
}  // namespace

User::User(const Shared& shared, std::shared_ptr<const UserSettings> settings,
           std::shared_ptr<hash::Pool> hasher)
    : Biz(shared.trans, shared.t->users,
          resource::Parts<schema::User>{
              .links = resource::LinksIn(shared.t->user_roles, &schema::User::roles, true),
              .secret = Password(std::move(hasher), std::move(settings)),
              .forget = [cache = shared.cache](
                            const util::Context& ctx, std::string_view ns,
                            std::string_view key) { return cache->Delete(ctx, ns, key); }}),
      grants_(shared.grants) {}

errors::Err User::Check(const util::Context& ctx, const FormType& form, const schema::User* stored) const {
  return grants_->CheckUserWrite(ctx, form.values, stored);
}

errors::Err User::CheckDelete(const util::Context& ctx, const std::string& id) const {
  // Deletes and resets share one rule in Grants, told apart by the last argument: true here, false
  // for a reset.
  return grants_->CheckManageUser(ctx, id, true);
}

errors::Err User::CheckReset(const util::Context& ctx, const std::string& id) const {
  return grants_->CheckManageUser(ctx, id, false);
}

}  // namespace rbac::biz
