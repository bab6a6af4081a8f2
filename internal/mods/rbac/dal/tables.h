// The module's tables, made once and shared by its services.
#pragma once

#include <memory>
#include <string>

#include "internal/mods/rbac/schema/logger.h"
#include "internal/mods/rbac/schema/menu.h"
#include "internal/mods/rbac/schema/role.h"
#include "internal/mods/rbac/schema/user.h"
#include "pkg/resource/resource.h"

namespace rbac::dal {

// Menus: the tree's own list conditions and the subtree's status.
class Menu : public resource::Dal<schema::Menu> {
 public:
  using Dal::Dal;
  // Sets the status of every menu whose parent path starts with prefix.
  errors::Err UpdateStatusByParentPath(const util::Context& ctx, const std::string& prefix,
                                       const std::string& status) const;
  // The menus followed by the ancestors that their parent paths name and the list
  // lacks, sorted by schema::Less when any were added.
  errors::Result<schema::Menus> WithAncestors(const util::Context& ctx, schema::Menus list) const;

 protected:
  // The subtree under a parent path, and the menus granted to a role or to any of a
  // user's roles (whatever the roles' status).
  void Narrow(dbx::Query& q, const schema::MenuQueryParam& p) const override;
};

// The order of role and menu lists: larger sequence first, then later creation.
const dbx::OrderByParams& BySequence();

struct Tables {
  explicit Tables(const std::shared_ptr<dbx::DB>& db);

  std::shared_ptr<resource::Dal<schema::User>> users;
  std::shared_ptr<resource::Links<schema::UserRole>> user_roles;
  std::shared_ptr<resource::Dal<schema::Role>> roles;
  std::shared_ptr<resource::Links<schema::RoleMenu>> role_menus;
  std::shared_ptr<Menu> menus;
  std::shared_ptr<resource::Links<schema::MenuResource>> menu_resources;
  std::shared_ptr<resource::Dal<schema::Logger>> logs;
};

}  // namespace rbac::dal
