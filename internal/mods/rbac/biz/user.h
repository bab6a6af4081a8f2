// Console users: the user-management routes and password storage. Every change of a
// user deletes the user's cache entry, so that the next request reloads roles and
// status from the database.
#pragma once

#include <memory>
#include <string>

#include "internal/mods/rbac/biz/grant.h"
#include "internal/mods/rbac/settings.h"

namespace hash {
class Pool;
}

namespace rbac::biz {

// Cache namespace of the per-user role lists ({"rids":[...]}, keyed by user id).
inline constexpr std::string_view kUserCacheNS = "user";

using UserForm = resource::Form<schema::User>;

// Writes, deletes and resets follow the user-management rules of Grants. A form without
// a password keeps the stored one (a new user gets the default). Lists carry each
// user's role links with their role names.
class User : public resource::Biz<schema::User> {
 public:
  User(const Shared& shared, std::shared_ptr<const UserSettings> settings,
       std::shared_ptr<hash::Pool> hasher);

  // Back to the default password; tokens and the cache entry stay.
  errors::Err ResetPassword(const util::Context& ctx, const std::string& id) const;

 protected:
  errors::Err Check(const util::Context& ctx, const UserForm& form,
                    const schema::User* stored) const override;
  errors::Err Fill(const util::Context& ctx, const UserForm& form, schema::User* user,
                   bool update) const override;
  errors::Err Written(const util::Context& ctx, schema::User& user, bool update) const override;
  errors::Err CheckDelete(const util::Context& ctx, const std::string& id) const override;
  errors::Err Deleted(const util::Context& ctx, const std::string& id) const override;

 private:
  errors::Result<std::string> Hash(const std::string& password) const;

  Shared s_;
  std::shared_ptr<const UserSettings> settings_;
  std::shared_ptr<hash::Pool> hasher_;
};

}  // namespace rbac::biz
