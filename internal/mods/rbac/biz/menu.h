// The menu tree: queries by code path and by name (with ancestors and subtrees),
// create / update / delete with subtree moves and status cascades in one transaction.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/mods/rbac/biz/grant.h"
#include "internal/mods/rbac/dal/menu.h"
#include "internal/mods/rbac/dal/role.h"
#include "internal/mods/rbac/settings.h"
#include "pkg/dbx/dbx.h"

namespace cachex {
class Cacher;
}

namespace rbac::biz {

class Menu {
 public:
  Menu(std::shared_ptr<const MenuSettings> settings, std::shared_ptr<cachex::Cacher> cache, dbx::Trans trans,
       std::shared_ptr<dal::Menu> menus, std::shared_ptr<dal::MenuResource> resources,
       std::shared_ptr<dal::RoleMenu> role_menus, std::shared_ptr<Grants> grants);

  // A caller other than root adds only resources that their own roles grant, compared
  // by method and path as stored. Moving a menu, or enabling it again, hands the
  // resources of its new ancestors (and, enabling, of its subtree) to the roles granted
  // its menus; those must be the caller's too.

  // The matching menus as a tree (never paged; a positive pageSize caps the rows read).
  errors::Result<schema::Menus> Query(const util::Context& ctx, schema::MenuQueryParam params) const;
  // The menu with its resources.
  errors::Result<std::shared_ptr<schema::Menu>> Get(const util::Context& ctx, const std::string& id) const;
  errors::Result<std::shared_ptr<schema::Menu>> Create(const util::Context& ctx,
                                                       const schema::MenuForm& form) const;
  errors::Err Update(const util::Context& ctx, const std::string& id, const schema::MenuForm& form) const;
  // Removes the menu and its subtree with their resources and role grants.
  errors::Err Delete(const util::Context& ctx, const std::string& id) const;

 private:
  errors::Err FillQueryParam(const util::Context& ctx, schema::MenuQueryParam* params) const;
  errors::Result<schema::Menus> AppendChildren(const util::Context& ctx, schema::Menus list) const;
  // Removes one menu row with its resources and role grants.
  errors::Err DeleteOne(const util::Context& ctx, const std::string& id) const;

  // The resources of the menus.
  errors::Result<std::set<ResourceKey>> ResourcesOf(const util::Context& ctx,
                                                    std::vector<std::string> menu_ids) const;

  std::shared_ptr<const MenuSettings> settings_;
  std::shared_ptr<cachex::Cacher> cache_;
  dbx::Trans trans_;
  std::shared_ptr<dal::Menu> menus_;
  std::shared_ptr<dal::MenuResource> resources_;
  std::shared_ptr<dal::RoleMenu> role_menus_;
  std::shared_ptr<Grants> grants_;
};

}  // namespace rbac::biz
