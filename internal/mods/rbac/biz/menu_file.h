// The menu data file: its text read as menus (JSON, or YAML read as the same JSON
// document), and applied to the menu tables at start-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/mods/rbac/dal/tables.h"
#include "pkg/dbx/dbx.h"

namespace rbac::biz {

// The menu items of a data file's text: a JSON list of menus, or the same list in YAML
// (keys are the JSON keys, or the field names in lower case: "parentid"). Errors name
// the file.
errors::Result<schema::Menus> ParseMenuFile(std::string_view text, bool yaml, const std::string& file);

class MenuSeeder {
 public:
  MenuSeeder(dbx::Trans trans, std::shared_ptr<const dal::Tables> tables)
      : trans_(std::move(trans)), t_(std::move(tables)) {}

  // Applies the menu data file (JSON, or YAML by its extension) in one transaction:
  // existing menus are matched and updated, missing ones created; applying the same
  // file again changes nothing. A missing file only logs a warning.
  errors::Err InitFromFile(const util::Context& ctx, const std::string& file) const;

 private:
  // Applies the items under parent (none: at the top) and their subtrees.
  errors::Err ApplyItems(const util::Context& ctx, schema::Menus& items, const schema::Menu* parent) const;
  // The stored menu the item stands for, brought in line with it; or the item, created.
  errors::Result<std::shared_ptr<schema::Menu>> ApplyItem(const util::Context& ctx,
                                                          const std::shared_ptr<schema::Menu>& item,
                                                          const schema::Menu* parent) const;
  // The item's resources that the menu does not hold yet, added to it.
  errors::Err AddResources(const util::Context& ctx, schema::Menu& item, const std::string& menu_id) const;

  dbx::Trans trans_;
  std::shared_ptr<const dal::Tables> t_;
};

}  // namespace rbac::biz
