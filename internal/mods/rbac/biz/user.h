// Console users: the user-management routes, password storage, and the role ids that
// sign-in and the sign-in check load. Every change of a user deletes the user's cache
// entry, so that the next request reloads roles and status from the database.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/mods/rbac/biz/grant.h"
#include "internal/mods/rbac/dal/user.h"
#include "internal/mods/rbac/settings.h"
#include "pkg/dbx/dbx.h"

namespace cachex {
class Cacher;
}
namespace hash {
class Pool;
}

namespace rbac::biz {

// Cache namespace of the per-user role lists ({"rids":[...]}, keyed by user id).
inline constexpr std::string_view kUserCacheNS = "user";

class User {
 public:
  User(std::shared_ptr<const UserSettings> settings, std::shared_ptr<cachex::Cacher> cache, dbx::Trans trans,
       std::shared_ptr<dal::User> users, std::shared_ptr<dal::UserRole> user_roles,
       std::shared_ptr<hash::Pool> hasher, std::shared_ptr<Grants> grants);

  // A caller other than root assigns only roles they hold, manages (updates, deletes,
  // resets) only users whose roles they all hold, and never changes their own roles or
  // status.

  // Paged, newest first, without password hashes; each user with its role links and
  // their role names.
  errors::Result<dal::QueryResult<schema::User>> Query(const util::Context& ctx,
                                                       schema::UserQueryParam params) const;
  errors::Result<std::shared_ptr<schema::User>> Get(const util::Context& ctx, const std::string& id) const;
  errors::Result<std::shared_ptr<schema::User>> Create(const util::Context& ctx, schema::UserForm form) const;
  errors::Err Update(const util::Context& ctx, const std::string& id, const schema::UserForm& form) const;
  errors::Err Delete(const util::Context& ctx, const std::string& id) const;
  // Back to the default password; tokens and the cache entry stay.
  errors::Err ResetPassword(const util::Context& ctx, const std::string& id) const;
  // The user's role ids in row order, whatever the roles' status.
  errors::Result<std::vector<std::string>> GetRoleIDs(const util::Context& ctx,
                                                      const std::string& user_id) const;

 private:
  // Stores the form's links for the user: new ids where missing, creation time now
  // where empty.
  errors::Err CreateLinks(const util::Context& ctx, const std::string& user_id, schema::UserRoles* links,
                          bool keep_given) const;

  // For a caller other than root: the target's roles must all be held by the caller
  // (*held receives the caller's roles, *target_roles the target's).
  errors::Err CheckManage(const util::Context& ctx, const std::string& id, std::set<std::string>* held,
                          std::set<std::string>* target_roles) const;

  std::shared_ptr<const UserSettings> settings_;
  std::shared_ptr<cachex::Cacher> cache_;
  dbx::Trans trans_;
  std::shared_ptr<dal::User> users_;
  std::shared_ptr<dal::UserRole> user_roles_;
  std::shared_ptr<hash::Pool> hasher_;
  std::shared_ptr<Grants> grants_;
};

}  // namespace rbac::biz
