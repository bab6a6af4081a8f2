// The menu tree: queries by code path and by name (with ancestors and subtrees),
// create / update / delete with subtree moves and status cascades in one transaction.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/mods/rbac/biz/grant.h"
#include "internal/mods/rbac/settings.h"

namespace rbac::biz {

using MenuForm = resource::Form<schema::Menu>;

// A caller other than root adds only resources that their own roles grant, compared by
// method and path as stored. Moving a menu, or enabling it again, hands the resources
// of its new ancestors (and, enabling, of its subtree) to the roles granted its menus;
// those must be the caller's too. General.DenyOperateMenu refuses every write.
class Menu : public resource::Biz<schema::Menu> {
 public:
  Menu(const Shared& shared, std::shared_ptr<const MenuSettings> settings)
      : Biz(shared.trans, shared.t->menus,
            resource::LinksIn(shared.t->menu_resources, &schema::Menu::resources)),
        s_(shared),
        settings_(std::move(settings)) {}

  // The matching menus as a tree (never paged; a positive pageSize caps the rows read).
  errors::Result<resource::QueryResult<schema::Menu>> Query(const util::Context& ctx,
                                                            schema::MenuQueryParam params) const override;
  errors::Result<std::shared_ptr<schema::Menu>> Create(const util::Context& ctx,
                                                       const MenuForm& form) const override;
  errors::Err Update(const util::Context& ctx, const std::string& id, const MenuForm& form,
                     std::string_view if_match = {}) const override;
  // Removes the menu and its subtree with their resources and role grants.
  errors::Err Delete(const util::Context& ctx, const std::string& id) const override;

 protected:
  errors::Err Check(const util::Context& ctx, const MenuForm& form,
                    const schema::Menu* stored) const override;
  errors::Err Fill(const util::Context& ctx, const MenuForm& form, schema::Menu* menu,
                   bool update) const override;
  errors::Err Written(const util::Context& ctx, schema::Menu& menu, bool update) const override;

 private:
  errors::Err FillQueryParam(const util::Context& ctx, schema::MenuQueryParam* params) const;
  errors::Result<schema::Menus> AppendChildren(const util::Context& ctx, schema::Menus list) const;
  // The menus below menu (only the given columns when some are named).
  errors::Result<schema::Menus> Subtree(const util::Context& ctx, const schema::Menu& menu,
                                        std::vector<std::string> columns = {}) const;
  // The parent path under parent_id ("" at the top); id: the menu being moved.
  errors::Result<std::string> ParentPath(const util::Context& ctx, const std::string& parent_id,
                                         const std::string& id) const;
  // For a caller other than root: what an update adds or hands on must be granted.
  errors::Err CheckMove(const util::Context& ctx, const MenuForm& form, const schema::Menu& stored,
                        const std::string& parent_path) const;
  // Removes one menu row with its resources and role grants.
  errors::Err DeleteOne(const util::Context& ctx, const std::string& id) const;
  // The resources of the menus.
  errors::Result<std::set<ResourceKey>> ResourcesOf(const util::Context& ctx,
                                                    const std::vector<std::string>& menu_ids) const;

  Shared s_;
  std::shared_ptr<const MenuSettings> settings_;
};

}  // namespace rbac::biz
