#include "internal/mods/rbac/biz/menu.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/mods/rbac/biz/policy.h"
#include "pkg/cachex/cachex.h"

namespace rbac::biz {

namespace {

const dbx::OrderByParams& MenusOrderParams() {
  static const dbx::OrderByParams o{{"sequence", "DESC"}, {"created_at", "DESC"}};
  return o;
}

std::set<ResourceKey> Keys(const std::optional<schema::MenuResources>& resources) {
  std::set<ResourceKey> out;
  if (resources)
    for (const auto& r : *resources) out.emplace(r->method, r->path);
  return out;
}

// The identifiers of a parent path ("A.B." gives A, B).
std::vector<std::string> PathIDs(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto dot = path.find('.');
    if (dot != 0) out.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

bool HasSegment(std::string_view path, std::string_view id) {
  while (!path.empty()) {
    auto dot = path.find('.');
    if (path.substr(0, dot) == id) return true;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return false;
}

}  // namespace

Menu::Menu(std::shared_ptr<const MenuSettings> settings, std::shared_ptr<cachex::Cacher> cache,
           dbx::Trans trans, std::shared_ptr<dal::Menu> menus, std::shared_ptr<dal::MenuResource> resources,
           std::shared_ptr<dal::RoleMenu> role_menus, std::shared_ptr<Grants> grants)
    : Biz(std::move(trans), menus),
      settings_(std::move(settings)),
      cache_(std::move(cache)),
      menus_(std::move(menus)),
      resources_(std::move(resources)),
      role_menus_(std::move(role_menus)),
      grants_(std::move(grants)) {}

errors::Result<std::set<ResourceKey>> Menu::ResourcesOf(const util::Context& ctx,
                                                        std::vector<std::string> menu_ids) const {
  std::set<ResourceKey> out;
  if (menu_ids.empty()) return out;  // (an empty id list would match every menu)
  schema::MenuResourceQueryParam rp;
  rp.menu_ids = std::move(menu_ids);
  ASSIGN_OR_RETURN(auto res, resources_->Query(ctx, rp, {.select_fields = {"method", "path"}}));
  for (const auto& r : res.data) out.emplace(r->method, r->path);
  return out;
}

errors::Result<schema::Menus> Menu::Subtree(const util::Context& ctx, const schema::Menu& menu,
                                            std::vector<std::string> columns) const {
  schema::MenuQueryParam p;
  p.parent_path_prefix = menu.SubtreePrefix();
  ASSIGN_OR_RETURN(auto sub, menus_->Query(ctx, p, {.select_fields = std::move(columns)}));
  return std::move(sub.data);
}

errors::Err Menu::FillQueryParam(const util::Context& ctx, schema::MenuQueryParam* params) const {
  if (params->code_path.empty()) return {};
  std::string walked, parent_id;
  std::shared_ptr<schema::Menu> last;
  std::string_view codes = params->code_path;
  while (!codes.empty()) {
    auto dot = codes.find('.');
    std::string code(codes.substr(0, dot));
    codes = dot == std::string_view::npos ? std::string_view() : codes.substr(dot + 1);
    if (code.empty()) continue;
    if (!walked.empty()) walked.push_back('.');
    walked += code;
    ASSIGN_OR_RETURN(last, menus_->GetByParentID(ctx, "code", code, parent_id,
                                                 {.select_fields = {"id", "parent_id", "parent_path"}}));
    if (!last) return errors::NotFound("Menu not found by code '{}'", walked);
    parent_id = last->id;
  }
  if (last) params->parent_path_prefix = last->SubtreePrefix();
  return {};
}

errors::Result<schema::Menus> Menu::AppendChildren(const util::Context& ctx, schema::Menus list) const {
  if (list.empty()) return list;
  std::set<std::string> have;
  for (const auto& m : list) have.insert(m->id);
  const size_t n = list.size();
  for (size_t i = 0; i < n; ++i) {
    ASSIGN_OR_RETURN(auto sub, Subtree(ctx, *list[i]));
    for (auto& m : sub)
      if (have.insert(m->id).second) list.push_back(std::move(m));
  }
  if (auto ids = schema::SplitParentIDs(list); !ids.empty()) {
    schema::MenuQueryParam p;
    p.in_ids = std::move(ids);
    ASSIGN_OR_RETURN(auto up, menus_->Query(ctx, p));
    for (auto& m : up.data)
      if (have.insert(m->id).second) list.push_back(std::move(m));
  }
  schema::Sort(list);
  return list;
}

errors::Result<resource::QueryResult<schema::Menu>> Menu::Query(const util::Context& ctx,
                                                                schema::MenuQueryParam params) const {
  params.pagination = false;
  RETURN_IF_ERROR(FillQueryParam(ctx, &params));
  ASSIGN_OR_RETURN(auto found, menus_->Query(ctx, params, {.order_fields = MenusOrderParams()}));
  schema::Menus list = std::move(found.data);
  if (!params.like_name.empty() || !params.code_path.empty()) {
    ASSIGN_OR_RETURN(list, AppendChildren(ctx, std::move(list)));
  }
  if (params.include_resources && !list.empty()) {
    schema::MenuResourceQueryParam rp;
    for (const auto& m : list) rp.menu_ids.push_back(m->id);
    ASSIGN_OR_RETURN(auto res, resources_->Query(ctx, rp));
    std::map<std::string, schema::MenuResources> by_menu;
    for (auto& r : res.data) by_menu[r->menu_id].push_back(r);
    for (auto& m : list) m->resources = std::move(by_menu[m->id]);
  }
  return resource::QueryResult<schema::Menu>{.data = schema::ToTree(list)};
}

errors::Err Menu::Load(const util::Context& ctx, schema::Menu* menu) const {
  ASSIGN_OR_RETURN(menu->resources, resources_->Of(ctx, menu->id));
  return {};
}

errors::Result<std::shared_ptr<schema::Menu>> Menu::Create(const util::Context& ctx,
                                                           const MenuForm& form) const {
  if (settings_->deny_operate) return errors::BadRequest("Menu creation is not allowed");
  return Biz::Create(ctx, form);
}

errors::Err Menu::Update(const util::Context& ctx, const std::string& id, const MenuForm& form,
                         std::string_view if_match) const {
  if (settings_->deny_operate) return errors::BadRequest("Menu update is not allowed");
  return Biz::Update(ctx, id, form, if_match);
}

errors::Result<std::string> Menu::ParentPath(const util::Context& ctx, const std::string& parent_id,
                                             const std::string& id) const {
  if (parent_id.empty()) return std::string();
  ASSIGN_OR_RETURN(auto parent, menus_->Get(ctx, parent_id));
  if (!parent) return errors::NotFound("Parent not found");
  // Under itself or below one of its descendants, the subtree would hang from nothing
  // and vanish from every tree.
  if (!id.empty() && (parent->id == id || HasSegment(parent->parent_path, id)))
    return errors::BadRequest("Menu cannot be moved under itself or its descendants");
  return parent->SubtreePrefix();
}

errors::Err Menu::CheckMove(const util::Context& ctx, const MenuForm& form, const schema::Menu& stored,
                            const std::string& parent_path) const {
  if (Grants::Unlimited(ctx)) return {};
  const auto& values = form.values;
  auto wanted = Keys(values.resources);
  ASSIGN_OR_RETURN(auto current, ResourcesOf(ctx, {stored.id}));
  for (const auto& k : current) wanted.erase(k);  // kept, not added
  const bool moved = values.parent_id != stored.parent_id;
  const bool enabling = values.status == schema::kEnabled && stored.status != schema::kEnabled;
  std::vector<std::string> reach;  // menus whose resources newly reach the roles
  if (moved || enabling) {
    const auto before = PathIDs(stored.parent_path);
    for (auto& a : PathIDs(parent_path))
      if (enabling || std::find(before.begin(), before.end(), a) == before.end()) reach.push_back(a);
  }
  if (enabling) {
    wanted.merge(Keys(values.resources));
    ASSIGN_OR_RETURN(auto sub, Subtree(ctx, stored, {"id"}));
    for (const auto& d : sub) reach.push_back(d->id);
  }
  ASSIGN_OR_RETURN(auto reached, ResourcesOf(ctx, std::move(reach)));
  wanted.merge(reached);
  return grants_->CheckResources(ctx, wanted);
}

// A create checks the resources, the parent and the code; an update also the move and
// the resources it hands on, then moves the subtree and its status along (in the
// update's transaction).
errors::Err Menu::Fill(const util::Context& ctx, const MenuForm& form, schema::Menu* menu,
                       bool update) const {
  const auto& values = form.values;
  if (!update) RETURN_IF_ERROR(grants_->CheckResources(ctx, Keys(values.resources)));
  std::string parent_path = menu->parent_path;
  schema::Menus descendants;
  if (!update || values.parent_id != menu->parent_id) {
    ASSIGN_OR_RETURN(parent_path, ParentPath(ctx, values.parent_id, update ? menu->id : ""));
    if (update) {
      ASSIGN_OR_RETURN(descendants, Subtree(ctx, *menu, {"id", "parent_path"}));
    }
  }
  if (update) RETURN_IF_ERROR(CheckMove(ctx, form, *menu, parent_path));
  if (!update || values.code != menu->code) {
    ASSIGN_OR_RETURN(bool exists, menus_->ExistsCodeByParentID(ctx, values.code, values.parent_id));
    if (exists) return errors::BadRequest("Menu code already exists at the same level");
  }
  const std::string old_status = menu->status, old_prefix = menu->SubtreePrefix();
  form.FillTo(menu);
  menu->parent_path = parent_path;
  if (!update) return {};
  if (values.status != old_status)
    RETURN_IF_ERROR(menus_->UpdateStatusByParentPath(ctx, old_prefix, values.status));
  const std::string new_prefix = menu->SubtreePrefix();
  for (const auto& d : descendants) {
    std::string path = d->parent_path;
    if (auto at = path.find(old_prefix); at != std::string::npos)
      path.replace(at, old_prefix.size(), new_prefix);
    RETURN_IF_ERROR(menus_->UpdateParentPath(ctx, d->id, path));
  }
  return {};
}

errors::Err Menu::Written(const util::Context& ctx, schema::Menu& menu, bool update) const {
  RETURN_IF_ERROR(resources_->Replace(ctx, menu.id, menu.resources, !update));
  if (update) return SyncToPolicy(ctx, *cache_);
  menu.resources.reset();  // the answer of a create carries none
  return {};
}

errors::Err Menu::DeleteOne(const util::Context& ctx, const std::string& id) const {
  RETURN_IF_ERROR(menus_->Delete(ctx, id));
  RETURN_IF_ERROR(resources_->DeleteOf(ctx, id));
  return role_menus_->DeleteByMenuID(ctx, id);
}

errors::Err Menu::Delete(const util::Context& ctx, const std::string& id) const {
  if (settings_->deny_operate) return errors::BadRequest("Menu deletion is not allowed");
  ASSIGN_OR_RETURN(auto found, menus_->Get(ctx, id));
  if (!found) return errors::NotFound(std::string(schema::Menu::kNotFound));
  ASSIGN_OR_RETURN(auto sub, Subtree(ctx, *found, {"id"}));
  return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    RETURN_IF_ERROR(DeleteOne(c, id));
    for (const auto& d : sub) RETURN_IF_ERROR(DeleteOne(c, d->id));
    return SyncToPolicy(c, *cache_);
  });
}

}  // namespace rbac::biz
