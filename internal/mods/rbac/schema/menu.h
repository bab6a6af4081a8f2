// Menus: the console's navigation tree ("page" screens and "button" actions) and the
// API resources each menu grants. A menu's parent_path is its ancestors' ids, each
// followed by "."; its descendants are the menus whose parent_path starts with
// parent_path + id + ".".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dbx/paging.h"
#include "pkg/errors/errors.h"
#include "pkg/record/record.h"
#include "pkg/resource/model.h"

namespace rbac::schema {

// One API endpoint a menu grants: a method and a path pattern (":id" matches one segment).
struct MenuResource : resource::KeyOnly {
  std::string menu_id;
  std::string method;
  std::string path;
  static const record::Schema& Describe();
};
using MenuResources = std::vector<std::shared_ptr<MenuResource>>;

struct Menu;
using Menus = std::vector<std::shared_ptr<Menu>>;

struct MenuQueryParam : dbx::PaginationParam {
  std::string code_path;  // codes from the top, joined by "."
  std::string like_name;
  bool include_resources = false;
  // Set by code.
  std::vector<std::string> in_ids;
  std::string status;
  std::string parent_path_prefix;
  std::string user_id;  // menus granted to the user's roles
  std::string role_id;  // menus granted to the role
  static const record::Schema& Describe();
};

struct Menu {
  std::string id;
  std::string code;
  std::string name;
  std::string description;
  int64_t sequence = 0;  // larger sorts first
  std::string type;
  std::string path;        // the page's front-end path
  std::string properties;  // free JSON text for the front end
  std::string status;
  std::string parent_id;
  std::string parent_path;
  std::optional<Menus> children;  // null when the menu has none
  record::Time created_at{};
  record::Time updated_at{};
  std::optional<MenuResources> resources;  // null when not loaded

  // The prefix of every descendant's parent_path.
  std::string SubtreePrefix() const { return parent_path + id + "."; }
  using Params = MenuQueryParam;
  static constexpr std::string_view kNotFound = "Menu not found";
  // Among the children of one parent.
  static constexpr resource::Unique kUnique{"code", "Menu code already exists at the same level",
                                            "parent_id"};
  static const record::Schema& Describe();
  // "invalid properties" when properties is neither empty nor JSON.
  static errors::Err CheckForm(const Menu& form);
};

// Menu i before menu j: larger sequence first, then later creation (whole seconds).
bool Less(const Menu& i, const Menu& j);
// Sorts by Less, keeping the input order of equal menus.
void Sort(Menus& menus);
// The pieces of a dotted path, empty ones skipped: "A.B." gives A, B.
std::vector<std::string> SplitPath(std::string_view path);
// The ancestor ids named by the menus' parent paths, each once, in order of first
// appearance; a menu already seen is skipped whole. May name menus of the list itself.
std::vector<std::string> SplitParentIDs(const Menus& menus);
// The menus as a tree: top-level menus in list order, each child under its parent (in
// list order); a menu whose parent is not in the list is dropped. Sets the children of
// the menus in the list.
Menus ToTree(const Menus& menus);

}  // namespace rbac::schema
