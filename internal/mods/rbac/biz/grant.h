// What a console user may hand on to others: the roles they hold, and the menus and API
// resources that those roles grant them. Every user, role and menu write of a caller
// other than root is checked against it, so that nobody grants more than they hold.
//
// Read from the database at each check rather than from the user cache of the request:
// the cache keeps naming a role after the role was deleted, and the writes checked here
// are rare.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/mods/rbac/dal/tables.h"
#include "pkg/dbx/dbx.h"

namespace cachex {
class Cacher;
}

namespace rbac::biz {

// The refusals, one text per rule (status 403).
errors::Err ErrAssignRole();     // a role the caller does not hold
errors::Err ErrChangeSelf();     // the caller's own roles or status
errors::Err ErrManageUser();     // a user holding a role the caller does not
errors::Err ErrAttachMenu();     // a menu the caller's roles do not grant
errors::Err ErrEditHeldRole();   // a role the caller holds
errors::Err ErrManageRole();     // a role granting a menu the caller's roles do not
errors::Err ErrGrantResource();  // a resource the caller's roles do not grant

// A resource as the policy compares it: method and path pattern, as stored.
using ResourceKey = std::pair<std::string, std::string>;
std::set<ResourceKey> KeysOf(const schema::MenuResources& resources);

// The roles linked to the user in row order, whatever their status.
errors::Result<std::vector<std::string>> RoleIDs(const util::Context& ctx, const dal::Tables& t,
                                                 const std::string& user_id);

class Grants {
 public:
  explicit Grants(std::shared_ptr<const dal::Tables> tables) : t_(std::move(tables)) {}

  // Root is never limited.
  static bool Unlimited(const util::Context& ctx);

  // The roles linked to the user, whatever their status.
  errors::Result<std::set<std::string>> UserRoles(const util::Context& ctx, const std::string& user_id) const;
  // The caller's roles.
  errors::Result<std::set<std::string>> HeldRoles(const util::Context& ctx) const;
  // The menus linked to the caller's enabled roles (a disabled role grants nothing).
  errors::Result<std::set<std::string>> GrantedMenus(const util::Context& ctx) const;
  // The resources that the policy gives the caller's enabled roles.
  errors::Result<std::set<ResourceKey>> GrantedResources(const util::Context& ctx) const;
  // ErrGrantResource unless the caller's roles grant every one of wanted.
  errors::Err CheckResources(const util::Context& ctx, const std::set<ResourceKey>& wanted) const;

  // The user-management rules: a caller other than root assigns only roles they hold,
  // manages (updates, deletes, resets) only users whose roles they all hold, and never
  // changes their own roles or status. A user written with form (stored: as stored,
  // null on a create):
  errors::Err CheckUserWrite(const util::Context& ctx, const schema::User& form,
                             const schema::User* stored) const;
  // A user deleted (deleting oneself drops one's own roles and status as well) or reset:
  errors::Err CheckManageUser(const util::Context& ctx, const std::string& id, bool deleting) const;

 private:
  errors::Result<std::vector<std::string>> EnabledHeldRoles(const util::Context& ctx) const;
  // The user's roles, refused with ErrManageUser unless mine holds them all.
  errors::Result<std::set<std::string>> ManagedRoles(const util::Context& ctx,
                                                     const std::set<std::string>& mine,
                                                     const std::string& id) const;

  std::shared_ptr<const dal::Tables> t_;
};

// What the module's services share.
struct Shared {
  std::shared_ptr<const dal::Tables> t;
  std::shared_ptr<cachex::Cacher> cache;
  dbx::Trans trans;
  std::shared_ptr<Grants> grants;
};

}  // namespace rbac::biz
