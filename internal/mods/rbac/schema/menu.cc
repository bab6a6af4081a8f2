/*
 * Declares the schemas of menus, their resources and their query, and works on menu lists in
 * memory: ordering them, collecting ancestor ids and hanging children under parents. The lists
 * hold shared pointers, so ToTree changes the very menus its caller holds. It keeps the order it
 * is given, so a caller who wants sorted siblings runs Sort first. SplitParentIDs relies on
 * SplitPath to take a stored parent_path apart.
 */
#include "internal/mods/rbac/schema/menu.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <unordered_map>

#include "pkg/resource/model.h"

namespace rbac::schema {

using record::kIndex, record::kLongText, record::kNoColumn, record::kNoForm;

const record::Schema& MenuResource::Describe() {
  static const record::Schema s =
      resource::KeyOnlyModel<MenuResource>("MenuResource", record::KeyStyle::kSnake)
          .Add("MenuID", &MenuResource::menu_id, {.size = 20, .flags = kIndex})
          .Add("Method", &MenuResource::method, {.size = 20})
          .Add("Path", &MenuResource::path, {.size = 255});
  return s;
}

// The form is derived: the tree's own columns (parent_path, children) stay out of it.
const record::Schema& Menu::Describe() {
  static const record::Schema s =
      resource::TextKeyModel<Menu>("Menu")
          .Add("Code", &Menu::code, {.rules = "required,max=32", .size = 32, .flags = kIndex})
          .Add("Name", &Menu::name, {.rules = "required,max=128", .size = 128, .flags = kIndex})
          .Add("Description", &Menu::description, {.size = 1024})
          .Add("Sequence", &Menu::sequence, {.flags = kIndex})
          .Add("Type", &Menu::type, {.rules = "required,oneof=page button", .size = 20, .flags = kIndex})
          .Add("Path", &Menu::path, {.size = 255})
          .Add("Properties", &Menu::properties, {.flags = kLongText})
          .Add("Status", &Menu::status,
               {.rules = "required,oneof=disabled enabled", .size = 20, .flags = kIndex})
          .Add("ParentID", &Menu::parent_id, {.size = 20, .flags = kIndex})
          .Add("ParentPath", &Menu::parent_path, {.size = 255, .flags = kIndex | kNoForm})
          .Add("Children", &Menu::children, {.flags = kNoColumn})
          .Add("CreatedAt", &Menu::created_at, {.flags = kIndex | kNoForm})
          .Add("UpdatedAt", &Menu::updated_at, {.flags = kIndex | kNoForm})
          .Add("Resources", &Menu::resources, {.flags = kNoColumn | resource::kLinks});
  return s;
}

// Parses only to learn whether the text is JSON and drops the result. Handing over ec makes bad
// text come back as an error code instead of an exception. Any JSON value passes, so {"a":1} and 3
// are both accepted, while {a:1} is refused.
errors::Err Menu::CheckForm(const Menu& form) {
  if (form.properties.empty()) return {};
  boost::system::error_code ec;
  boost::json::parse(form.properties, ec);
  return ec ? errors::BadRequest("invalid properties") : errors::Err();
}

bool Less(const Menu& i, const Menu& j) {
  if (i.sequence != j.sequence) return i.sequence > j.sequence;
  using std::chrono::floor, std::chrono::seconds;
  // Times are cut to whole seconds before they are compared: 10:00:05.100 and 10:00:05.900 count
  // as equal, neither menu comes before the other, and the stable sort leaves them in input order.
  return floor<seconds>(i.created_at) > floor<seconds>(j.created_at);
}

void Sort(Menus& menus) {
  std::stable_sort(menus.begin(), menus.end(), [](const auto& a, const auto& b) { return Less(*a, *b); });
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto dot = path.find('.');
    // A dot at position 0 means an empty piece. For "A..B" the first dot is at 1 and gives A, the
    // rest ".B" is skipped up to its dot, and "B" has no dot, so substr takes all of it and the
    // loop ends.
    if (dot != 0) out.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

std::vector<std::string> SplitParentIDs(const Menus& menus) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : menus) {
    // The set holds both the menus visited and the ancestors already given out, so the result
    // depends on the order of the list. With x (parent_path "a.b.") before b (parent_path "a.")
    // the answer is a, b; with b first it is only a.
    if (!seen.insert(m->id).second) continue;
    for (auto& piece : SplitPath(m->parent_path))
      if (seen.insert(piece).second) out.push_back(std::move(piece));
  }
  return out;
}

Menus ToTree(const Menus& menus) {
  // The keys are views into the menus' own ids, so no id may change while the index is in use.
  // When two menus share an id, emplace keeps the first and children go to that one.
  std::unordered_map<std::string_view, Menu*> index;
  index.reserve(menus.size());
  for (const auto& m : menus) {
    index.emplace(m->id, m.get());
    // Drops what an earlier call attached; otherwise a second call on the same menus would list
    // each child twice. This pass has to finish before children are attached, since a child may
    // stand before its parent in the list.
    m->children.reset();
  }
  Menus top;
  for (const auto& m : menus) {
    if (m->parent_id.empty()) {
      top.push_back(m);
      continue;
    }
    auto it = index.find(m->parent_id);
    // A menu naming itself as parent would hang below itself: it is dropped like an orphan.
    if (it == index.end() || it->second == m.get()) continue;
    auto& children = it->second->children;
    if (!children) children.emplace();
    children->push_back(m);
  }
  return top;
}

const record::Schema& MenuQueryParam::Describe() {
  // The members parent_path_prefix, user_id and role_id are not described here, so they cannot
  // come from a request through this schema; code that filters by them reads the struct itself.
  static const record::Schema s =
      record::Of<MenuQueryParam>("MenuQueryParam")
          .Base<dbx::PaginationParam>(dbx::PaginationParam::Describe())
          .Add("CodePath", &MenuQueryParam::code_path, {.query = "code"})
          .Add("LikeName", &MenuQueryParam::like_name,
               {.query = "name", .column = "name", .flags = resource::kPattern})
          .Add("IncludeResources", &MenuQueryParam::include_resources, {.query = "includeResources"})
          .Add("InIDs", &MenuQueryParam::in_ids, {.column = "id", .flags = resource::kAnyOf})
          .Add("Status", &MenuQueryParam::status, {.flags = resource::kMatch});
  return s;
}

}  // namespace rbac::schema
