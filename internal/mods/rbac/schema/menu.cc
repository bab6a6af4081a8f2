#include "internal/mods/rbac/schema/menu.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <unordered_map>

namespace rbac::schema {

using record::kIndex, record::kLongText, record::kNoColumn, record::kPrimaryKey;

const record::Schema& MenuResource::Describe() {
  static const record::Schema s = record::Of<MenuResource>("MenuResource", "menu_resource")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("ID", &MenuResource::id, {.size = 20, .flags = kPrimaryKey})
                                      .Add("MenuID", &MenuResource::menu_id, {.size = 20, .flags = kIndex})
                                      .Add("Method", &MenuResource::method, {.size = 20})
                                      .Add("Path", &MenuResource::path, {.size = 255})
                                      .Add("CreatedAt", &MenuResource::created_at, {.flags = kIndex})
                                      .Add("UpdatedAt", &MenuResource::updated_at, {.flags = kIndex});
  return s;
}

const record::Schema& Menu::Describe() {
  static const record::Schema s = record::Of<Menu>("Menu", "menu")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("ID", &Menu::id, {.size = 20, .flags = kPrimaryKey})
                                      .Add("Code", &Menu::code, {.size = 32, .flags = kIndex})
                                      .Add("Name", &Menu::name, {.size = 128, .flags = kIndex})
                                      .Add("Description", &Menu::description, {.size = 1024})
                                      .Add("Sequence", &Menu::sequence, {.flags = kIndex})
                                      .Add("Type", &Menu::type, {.size = 20, .flags = kIndex})
                                      .Add("Path", &Menu::path, {.size = 255})
                                      .Add("Properties", &Menu::properties, {.flags = kLongText})
                                      .Add("Status", &Menu::status, {.size = 20, .flags = kIndex})
                                      .Add("ParentID", &Menu::parent_id, {.size = 20, .flags = kIndex})
                                      .Add("ParentPath", &Menu::parent_path, {.size = 255, .flags = kIndex})
                                      .Add("Children", &Menu::children, {.flags = kNoColumn})
                                      .Add("CreatedAt", &Menu::created_at, {.flags = kIndex})
                                      .Add("UpdatedAt", &Menu::updated_at, {.flags = kIndex})
                                      .Add("Resources", &Menu::resources, {.flags = kNoColumn});
  return s;
}

bool Less(const Menu& i, const Menu& j) {
  if (i.sequence != j.sequence) return i.sequence > j.sequence;
  using std::chrono::floor, std::chrono::seconds;
  return floor<seconds>(i.created_at) > floor<seconds>(j.created_at);
}

void Sort(Menus& menus) {
  std::stable_sort(menus.begin(), menus.end(), [](const auto& a, const auto& b) { return Less(*a, *b); });
}

std::map<std::string, std::shared_ptr<Menu>> ToMap(const Menus& menus) {
  std::map<std::string, std::shared_ptr<Menu>> out;
  for (const auto& m : menus) out.emplace(m->id, m);
  return out;
}

std::vector<std::string> SplitParentIDs(const Menus& menus) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : menus) {
    if (seen.count(m->id)) continue;
    seen.insert(m->id);
    std::string_view path = m->parent_path;
    while (!path.empty()) {
      auto dot = path.find('.');
      std::string_view piece = path.substr(0, dot);
      if (!piece.empty() && !seen.count(piece)) {
        out.emplace_back(piece);
        seen.emplace(piece);
      }
      if (dot == std::string_view::npos) break;
      path.remove_prefix(dot + 1);
    }
  }
  return out;
}

Menus ToTree(const Menus& menus) {
  std::unordered_map<std::string_view, Menu*> index;
  index.reserve(menus.size());
  for (const auto& m : menus) {
    index.emplace(m->id, m.get());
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

const record::Schema& MenuForm::Describe() {
  static const record::Schema s =
      record::Of<MenuForm>("MenuForm")
          .Keys(record::KeyStyle::kSnake)
          .Add("Code", &MenuForm::code, {.rules = "required,max=32"})
          .Add("Name", &MenuForm::name, {.rules = "required,max=128"})
          .Add("Description", &MenuForm::description)
          .Add("Sequence", &MenuForm::sequence)
          .Add("Type", &MenuForm::type, {.rules = "required,oneof=page button"})
          .Add("Path", &MenuForm::path)
          .Add("Properties", &MenuForm::properties)
          .Add("Status", &MenuForm::status, {.rules = "required,oneof=disabled enabled"})
          .Add("ParentID", &MenuForm::parent_id)
          .Add("Resources", &MenuForm::resources);
  return s;
}

errors::Err MenuForm::Validate() const {
  if (!properties.empty()) {
    boost::system::error_code ec;
    boost::json::parse(properties, ec);
    if (ec) return errors::BadRequest("invalid properties");
  }
  return {};
}

void MenuForm::FillTo(Menu* menu) const {
  menu->code = code;
  menu->name = name;
  menu->description = description;
  menu->sequence = sequence;
  menu->type = type;
  menu->path = path;
  menu->properties = properties;
  menu->status = status;
  menu->parent_id = parent_id;
}

const record::Schema& MenuQueryParam::Describe() {
  static const record::Schema s =
      record::Of<MenuQueryParam>("MenuQueryParam")
          .Base<dbx::PaginationParam>(dbx::PaginationParam::Describe())
          .Add("CodePath", &MenuQueryParam::code_path, {.query = "code"})
          .Add("LikeName", &MenuQueryParam::like_name, {.query = "name"})
          .Add("IncludeResources", &MenuQueryParam::include_resources, {.query = "includeResources"});
  return s;
}

}  // namespace rbac::schema
