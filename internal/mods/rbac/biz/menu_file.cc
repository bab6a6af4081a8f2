/*
 * Merges a tree of menus from a data file into the stored menus. InitFromFile picks the format by
 * extension, has the text parsed, then applies the whole tree inside one transaction. ApplyItems
 * walks it from the top down: a menu must be found or created before its resources and children,
 * because both take the stored menu's id. Applying changes the parsed items themselves, filling in
 * ids, defaults and parents.
 */
#include "internal/mods/rbac/biz/menu_file.h"

#include <filesystem>
#include <system_error>

#include "internal/mods/rbac/schema/role.h"
#include "pkg/logging/logging.h"
#include "pkg/policy/text.h"
#include "pkg/record/bind.h"
#include "pkg/record/yaml.h"

namespace rbac::biz {

namespace {

// Gives the list a record to live in, since the binders fill one described field of a holder.
// ParseMenuFile passes the schema's first field, so Items must stay first.
struct MenuFile {
  schema::Menus items;
  static const record::Schema& Describe() {
    static const record::Schema s =
        record::Of<MenuFile>("MenuFile").Add("Items", &MenuFile::items, {.json = "items"});
    return s;
  }
};

}  // namespace

errors::Result<schema::Menus> ParseMenuFile(std::string_view text, bool yaml, const std::string& file) {
  MenuFile holder;
  const auto& s = MenuFile::Describe();
  const auto bind = yaml ? record::BindFieldYAML : record::BindFieldJSON;
  if (auto err = bind(text, &holder, s, s.fields.front()))
    return errors::Wrapf(err, "Unmarshal {} file '{}' failed", yaml ? "YAML" : "JSON", file);
  return std::move(holder.items);
}

errors::Err MenuSeeder::InitFromFile(const util::Context& ctx, const std::string& file) const {
  std::error_code ec;
  // Only a certain absence skips the file. When the check itself fails, the code goes on to the
  // read, whose error is returned.
  if (!std::filesystem::exists(file, ec) && !ec) {
    logging::Context(ctx)->Warn("Menu data file not found, skip init menu data from file",
                                {logging::String("file", file)});
    return {};
  }
  ASSIGN_OR_RETURN(std::string text, policy::ReadText(file, "menu file"));
  const std::string ext = std::filesystem::path(file).extension().string();
  // The comparison is exact, so ".JSON" or a name without an extension is refused.
  if (ext != ".json" && ext != ".yaml" && ext != ".yml")
    return errors::Errorf("Unsupported file type '{}'", ext);
  ASSIGN_OR_RETURN(schema::Menus items, ParseMenuFile(text, ext != ".json", file));
  return trans_.Exec(ctx, [&](const util::Context& c) { return ApplyItems(c, items, nullptr); });
}

errors::Err MenuSeeder::ApplyItems(const util::Context& ctx, schema::Menus& items,
                                   const schema::Menu* parent) const {
  const int64_t n = static_cast<int64_t>(items.size());
  for (int64_t i = 0; i < n; ++i) {
    const auto& item = items[static_cast<size_t>(i)];
    if (item->status.empty()) item->status = schema::kEnabled;
    // Without a sequence an item takes its place in the file (the first of n gets n),
    // on creation and on every later start alike.
    if (item->sequence == 0) item->sequence = n - i;
    ASSIGN_OR_RETURN(auto menu, ApplyItem(ctx, item, parent));
    // The stored menu's id is used, not the item's: an item matched by code or name may carry no
    // id.
    RETURN_IF_ERROR(AddResources(ctx, *item, menu->id));
    if (item->children && !item->children->empty())
      RETURN_IF_ERROR(ApplyItems(ctx, *item->children, menu.get()));
  }
  return {};
}

errors::Result<std::shared_ptr<schema::Menu>> MenuSeeder::ApplyItem(const util::Context& ctx,
                                                                    const std::shared_ptr<schema::Menu>& item,
                                                                    const schema::Menu* parent) const {
  const std::string parent_id = parent ? parent->id : std::string();
  // Matched by id, else by code, else by name under the same parent.
  errors::Result<std::shared_ptr<schema::Menu>> found = std::shared_ptr<schema::Menu>();
  // The first key present decides alone. An item whose id finds nothing is created under that id,
  // without a try by code or name.
  if (!item->id.empty())
    found = t_->menus->Get(ctx, item->id);
  else if (!item->code.empty())
    found = t_->menus->GetBy(ctx, {{"code", item->code}, {"parent_id", parent_id}});
  else if (!item->name.empty())
    found = t_->menus->GetBy(ctx, {{"name", item->name}, {"parent_id", parent_id}});
  ASSIGN_OR_RETURN(std::shared_ptr<schema::Menu> menu, std::move(found));
  if (!menu) {
    // The new id goes into the item, which is also what the caller gets back as parent for the
    // next level.
    if (item->id.empty()) item->id = util::NewXID();
    item->parent_id = parent_id;
    if (parent) item->parent_path = parent->SubtreePrefix();
    RETURN_IF_ERROR(t_->menus->Create(ctx, item.get()));
    return item;
  }
  // Code and parent are not compared, so a menu matched by id stays where it is stored. Without a
  // difference nothing is written and updated_at keeps its value.
  bool changed = false;
  auto sync = [&](auto& stored, const auto& given) {
    if (stored != given) stored = given, changed = true;
  };
  sync(menu->name, item->name);
  sync(menu->description, item->description);
  sync(menu->path, item->path);
  sync(menu->type, item->type);
  sync(menu->sequence, item->sequence);
  // An item without a status was set to enabled by ApplyItems, so a menu disabled in the database
  // is enabled again here.
  sync(menu->status, item->status);
  if (changed) {
    menu->updated_at = trans_.db()->Now();
    RETURN_IF_ERROR(t_->menus->Update(ctx, menu.get()));
  }
  return menu;
}

// Only adds: stored resources that the file does not list stay. An id counts as present under
// whichever menu it is stored, while method and path are compared within this menu alone.
errors::Err MenuSeeder::AddResources(const util::Context& ctx, schema::Menu& item,
                                     const std::string& menu_id) const {
  if (!item.resources) return {};
  for (auto& r : *item.resources) {
    if (!r->id.empty()) {
      ASSIGN_OR_RETURN(bool exists, t_->menu_resources->Exists(ctx, r->id));
      if (exists) continue;
    }
    if (!r->path.empty()) {
      ASSIGN_OR_RETURN(bool exists,
                       t_->menu_resources->ExistsBy(
                           ctx, {{"method", r->method}, {"path", r->path}, {"menu_id", menu_id}}));
      if (exists) continue;
    }
    if (r->id.empty()) r->id = util::NewXID();
    r->menu_id = menu_id;
    RETURN_IF_ERROR(t_->menu_resources->Create(ctx, r.get()));
  }
  return {};
}

}  // namespace rbac::biz
