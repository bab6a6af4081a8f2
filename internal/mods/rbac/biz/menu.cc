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
    : settings_(std::move(settings)),
      cache_(std::move(cache)),
      trans_(std::move(trans)),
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
  auto res = resources_->Query(ctx, rp, {.select_fields = {"method", "path"}});
  if (!res.ok()) return res.err();
  for (const auto& r : res->data) out.emplace(r->method, r->path);
  return out;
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
    auto m = menus_->GetByCodeAndParentID(ctx, code, parent_id,
                                          {.select_fields = {"id", "parent_id", "parent_path"}});
    if (!m.ok()) return m.err();
    if (!*m) return errors::NotFound("Menu not found by code '{}'", walked);
    last = *m;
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
    schema::MenuQueryParam p;
    p.parent_path_prefix = list[i]->SubtreePrefix();
    auto sub = menus_->Query(ctx, p);
    if (!sub.ok()) return sub.err();
    for (auto& m : sub->data)
      if (have.insert(m->id).second) list.push_back(std::move(m));
  }
  if (auto ids = schema::SplitParentIDs(list); !ids.empty()) {
    schema::MenuQueryParam p;
    p.in_ids = std::move(ids);
    auto up = menus_->Query(ctx, p);
    if (!up.ok()) return up.err();
    for (auto& m : up->data)
      if (have.insert(m->id).second) list.push_back(std::move(m));
  }
  schema::Sort(list);
  return list;
}

errors::Result<schema::Menus> Menu::Query(const util::Context& ctx, schema::MenuQueryParam params) const {
  params.pagination = false;
  if (auto err = FillQueryParam(ctx, &params)) return err;
  auto found = menus_->Query(ctx, params, {.order_fields = MenusOrderParams()});
  if (!found.ok()) return found.err();
  schema::Menus list = std::move(found->data);
  if (!params.like_name.empty() || !params.code_path.empty()) {
    auto full = AppendChildren(ctx, std::move(list));
    if (!full.ok()) return full.err();
    list = std::move(*full);
  }
  if (params.include_resources && !list.empty()) {
    schema::MenuResourceQueryParam rp;
    for (const auto& m : list) rp.menu_ids.push_back(m->id);
    auto res = resources_->Query(ctx, rp);
    if (!res.ok()) return res.err();
    std::map<std::string, schema::MenuResources> by_menu;
    for (auto& r : res->data) by_menu[r->menu_id].push_back(r);
    for (auto& m : list) m->resources = std::move(by_menu[m->id]);
  }
  return schema::ToTree(list);
}

errors::Result<std::shared_ptr<schema::Menu>> Menu::Get(const util::Context& ctx,
                                                        const std::string& id) const {
  auto menu = menus_->Get(ctx, id);
  if (!menu.ok()) return menu.err();
  if (!*menu) return errors::NotFound("Menu not found");
  schema::MenuResourceQueryParam rp;
  rp.menu_id = id;
  auto res = resources_->Query(ctx, rp);
  if (!res.ok()) return res.err();
  (*menu)->resources = std::move(res->data);
  return menu;
}

errors::Result<std::shared_ptr<schema::Menu>> Menu::Create(const util::Context& ctx,
                                                           const schema::MenuForm& form) const {
  if (settings_->deny_operate) return errors::BadRequest("Menu creation is not allowed");
  if (auto err = grants_->CheckResources(ctx, Keys(form.resources))) return err;
  auto menu = std::make_shared<schema::Menu>();
  menu->id = util::NewXID();
  menu->created_at = trans_.db()->Now();
  if (!form.parent_id.empty()) {
    auto parent = menus_->Get(ctx, form.parent_id);
    if (!parent.ok()) return parent.err();
    if (!*parent) return errors::NotFound("Parent not found");
    menu->parent_path = (*parent)->SubtreePrefix();
  }
  auto exists = menus_->ExistsCodeByParentID(ctx, form.code, form.parent_id);
  if (!exists.ok()) return exists.err();
  if (*exists) return errors::BadRequest("Menu code already exists at the same level");
  form.FillTo(menu.get());
  schema::MenuResources resources = form.resources.value_or(schema::MenuResources{});
  auto err = trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    if (auto e = menus_->Create(c, menu.get())) return e;
    const auto now = trans_.db()->Now();
    for (auto& r : resources) {
      r->id = util::NewXID();
      r->menu_id = menu->id;
      r->created_at = now;
      if (auto e = resources_->Create(c, r.get())) return e;
    }
    return {};
  });
  if (err) return err;
  return menu;
}

errors::Err Menu::Update(const util::Context& ctx, const std::string& id,
                         const schema::MenuForm& form) const {
  if (settings_->deny_operate) return errors::BadRequest("Menu update is not allowed");
  auto found = menus_->Get(ctx, id);
  if (!found.ok()) return found.err();
  std::shared_ptr<schema::Menu> menu = *found;
  if (!menu) return errors::NotFound("Menu not found");
  const std::string old_status = menu->status;
  const std::string old_parent_path = menu->parent_path;
  const std::string old_prefix = menu->SubtreePrefix();

  schema::Menus descendants;
  if (form.parent_id != menu->parent_id) {
    if (!form.parent_id.empty()) {
      auto parent = menus_->Get(ctx, form.parent_id);
      if (!parent.ok()) return parent.err();
      if (!*parent) return errors::NotFound("Parent not found");
      // Under itself or below one of its descendants, the subtree would hang from
      // nothing and vanish from every tree.
      if ((*parent)->id == id || HasSegment((*parent)->parent_path, id))
        return errors::BadRequest("Menu cannot be moved under itself or its descendants");
      menu->parent_path = (*parent)->SubtreePrefix();
    } else {
      menu->parent_path.clear();
    }
    schema::MenuQueryParam p;
    p.parent_path_prefix = old_prefix;
    auto sub = menus_->Query(ctx, p, {.select_fields = {"id", "parent_path"}});
    if (!sub.ok()) return sub.err();
    descendants = std::move(sub->data);
  }
  if (!Grants::Unlimited(ctx)) {
    auto wanted = Keys(form.resources);
    auto current = ResourcesOf(ctx, {id});
    if (!current.ok()) return current.err();
    for (const auto& k : *current) wanted.erase(k);  // kept, not added
    const bool moved = form.parent_id != menu->parent_id;
    const bool enabling = form.status == schema::kEnabled && old_status != schema::kEnabled;
    std::vector<std::string> reach;  // menus whose resources newly reach the roles
    if (moved || enabling) {
      const auto before = PathIDs(old_parent_path);
      for (auto& a : PathIDs(menu->parent_path))
        if (enabling || std::find(before.begin(), before.end(), a) == before.end()) reach.push_back(a);
    }
    if (enabling) {
      wanted.merge(Keys(form.resources));
      schema::MenuQueryParam p;
      p.parent_path_prefix = old_prefix;
      auto sub = menus_->Query(ctx, p, {.select_fields = {"id"}});
      if (!sub.ok()) return sub.err();
      for (const auto& d : sub->data) reach.push_back(d->id);
    }
    auto reached = ResourcesOf(ctx, std::move(reach));
    if (!reached.ok()) return reached.err();
    wanted.merge(*reached);
    if (auto err = grants_->CheckResources(ctx, wanted)) return err;
  }
  if (form.code != menu->code) {
    auto exists = menus_->ExistsCodeByParentID(ctx, form.code, form.parent_id);
    if (!exists.ok()) return exists.err();
    if (*exists) return errors::BadRequest("Menu code already exists at the same level");
  }
  form.FillTo(menu.get());
  const std::string new_prefix = menu->SubtreePrefix();
  schema::MenuResources resources = form.resources.value_or(schema::MenuResources{});

  return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    if (form.status != old_status) {
      if (auto e = menus_->UpdateStatusByParentPath(c, old_prefix, form.status)) return e;
    }
    for (const auto& d : descendants) {
      std::string path = d->parent_path;
      if (auto at = path.find(old_prefix); at != std::string::npos)
        path.replace(at, old_prefix.size(), new_prefix);
      if (auto e = menus_->UpdateParentPath(c, d->id, path)) return e;
    }
    if (auto e = menus_->Update(c, menu.get())) return e;
    if (auto e = resources_->DeleteByMenuID(c, id)) return e;
    const auto now = trans_.db()->Now();
    for (auto& r : resources) {
      if (r->id.empty()) r->id = util::NewXID();
      r->menu_id = id;
      if (r->created_at.time_since_epoch().count() == 0) r->created_at = now;
      r->updated_at = now;
      if (auto e = resources_->Create(c, r.get())) return e;
    }
    return SyncToPolicy(c, *cache_);
  });
}

errors::Err Menu::DeleteOne(const util::Context& ctx, const std::string& id) const {
  if (auto e = menus_->Delete(ctx, id)) return e;
  if (auto e = resources_->DeleteByMenuID(ctx, id)) return e;
  return role_menus_->DeleteByMenuID(ctx, id);
}

errors::Err Menu::Delete(const util::Context& ctx, const std::string& id) const {
  if (settings_->deny_operate) return errors::BadRequest("Menu deletion is not allowed");
  auto found = menus_->Get(ctx, id);
  if (!found.ok()) return found.err();
  if (!*found) return errors::NotFound("Menu not found");
  schema::MenuQueryParam p;
  p.parent_path_prefix = (*found)->SubtreePrefix();
  auto sub = menus_->Query(ctx, p, {.select_fields = {"id"}});
  if (!sub.ok()) return sub.err();
  return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    if (auto e = DeleteOne(c, id)) return e;
    for (const auto& d : sub->data)
      if (auto e = DeleteOne(c, d->id)) return e;
    return SyncToPolicy(c, *cache_);
  });
}

}  // namespace rbac::biz
