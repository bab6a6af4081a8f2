#include "internal/mods/rbac/biz/menu.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "internal/config/config.h"
#include "internal/mods/rbac/biz/policy.h"
#include "pkg/cachex/cachex.h"
#include "pkg/datetime/datetime.h"
#include "pkg/logging/logging.h"
#include "pkg/record/bind.h"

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

// ---- the menu data file

struct MenuFile {
  schema::Menus items;
  static const record::Schema& Describe() {
    static const record::Schema s =
        record::Of<MenuFile>("MenuFile").Add("Items", &MenuFile::items, {.json = "items"});
    return s;
  }
};

std::string Scalar(const YAML::Node& n, std::string_view key) {
  if (!n.IsScalar()) throw YAML::Exception(n.Mark(), "cannot unmarshal " + std::string(key) + " into a text");
  return n.Scalar();
}

record::Time YamlTime(const YAML::Node& n, std::string_view key) {
  std::string s = Scalar(n, key);
  record::Time t{};
  if (datetime::ParseRFC3339(s, &t) != datetime::ParseError::kNone &&
      datetime::ParseCivil(s, &t) != datetime::ParseError::kNone)
    throw YAML::Exception(n.Mark(), "cannot parse \"" + s + "\" as a time for " + std::string(key));
  return t;
}

std::shared_ptr<schema::MenuResource> YamlResource(const YAML::Node& n) {
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), "a resource must be a mapping");
  auto r = std::make_shared<schema::MenuResource>();
  for (const auto& kv : n) {
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (v.IsNull()) continue;
    if (key == "id")
      r->id = Scalar(v, key);
    else if (key == "menuid")
      r->menu_id = Scalar(v, key);
    else if (key == "method")
      r->method = Scalar(v, key);
    else if (key == "path")
      r->path = Scalar(v, key);
    else if (key == "createdat")
      r->created_at = YamlTime(v, key);
    else if (key == "updatedat")
      r->updated_at = YamlTime(v, key);
  }
  return r;
}

std::shared_ptr<schema::Menu> YamlMenu(const YAML::Node& n) {
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), "a menu must be a mapping");
  auto m = std::make_shared<schema::Menu>();
  for (const auto& kv : n) {
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (v.IsNull()) continue;
    if (key == "id")
      m->id = Scalar(v, key);
    else if (key == "code")
      m->code = Scalar(v, key);
    else if (key == "name")
      m->name = Scalar(v, key);
    else if (key == "description")
      m->description = Scalar(v, key);
    else if (key == "sequence")
      m->sequence = v.as<int64_t>();
    else if (key == "type")
      m->type = Scalar(v, key);
    else if (key == "path")
      m->path = Scalar(v, key);
    else if (key == "properties")
      m->properties = Scalar(v, key);
    else if (key == "status")
      m->status = Scalar(v, key);
    else if (key == "parentid")
      m->parent_id = Scalar(v, key);
    else if (key == "parentpath")
      m->parent_path = Scalar(v, key);
    else if (key == "createdat")
      m->created_at = YamlTime(v, key);
    else if (key == "updatedat")
      m->updated_at = YamlTime(v, key);
    else if (key == "children" || key == "resources") {
      if (!v.IsSequence()) throw YAML::Exception(v.Mark(), key + " must be a sequence");
      if (key == "children") {
        m->children.emplace();
        for (const auto& c : v) m->children->push_back(YamlMenu(c));
      } else {
        m->resources.emplace();
        for (const auto& r : v) m->resources->push_back(YamlResource(r));
      }
    }
  }
  return m;
}

}  // namespace

errors::Err ParseMenuFile(std::string_view text, bool yaml, const std::string& file, schema::Menus* out) {
  out->clear();
  if (!yaml) {
    MenuFile holder;
    const auto& s = MenuFile::Describe();
    auto err = record::BindFieldJSON(text, &holder, s, s.fields.front());
    if (err) return errors::Wrapf(err, "Unmarshal JSON file '{}' failed", file);
    *out = std::move(holder.items);
    return {};
  }
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (doc.IsNull()) return {};
    if (!doc.IsSequence()) throw YAML::Exception(doc.Mark(), "the document must be a sequence of menus");
    for (const auto& n : doc) out->push_back(YamlMenu(n));
  } catch (const YAML::Exception& e) {
    out->clear();
    return errors::Wrapf(errors::New(e.what()), "Unmarshal YAML file '{}' failed", file);
  }
  return {};
}

Menu::Menu(std::shared_ptr<cachex::Cacher> cache, dbx::Trans trans, std::shared_ptr<dal::Menu> menus,
           std::shared_ptr<dal::MenuResource> resources, std::shared_ptr<dal::RoleMenu> role_menus,
           std::shared_ptr<Grants> grants)
    : Biz(std::move(trans), menus),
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
  if (config::C().General.DenyOperateMenu) return errors::BadRequest("Menu creation is not allowed");
  return Biz::Create(ctx, form);
}

errors::Err Menu::Update(const util::Context& ctx, const std::string& id, const MenuForm& form,
                         std::string_view if_match) const {
  if (config::C().General.DenyOperateMenu) return errors::BadRequest("Menu update is not allowed");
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
  if (config::C().General.DenyOperateMenu) return errors::BadRequest("Menu deletion is not allowed");
  ASSIGN_OR_RETURN(auto found, menus_->Get(ctx, id));
  if (!found) return errors::NotFound(std::string(schema::Menu::kNotFound));
  ASSIGN_OR_RETURN(auto sub, Subtree(ctx, *found, {"id"}));
  return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    RETURN_IF_ERROR(DeleteOne(c, id));
    for (const auto& d : sub) RETURN_IF_ERROR(DeleteOne(c, d->id));
    return SyncToPolicy(c, *cache_);
  });
}

errors::Err Menu::CreateInBatchByParent(const util::Context& ctx, schema::Menus& items,
                                        const schema::Menu* parent) const {
  const int64_t n = static_cast<int64_t>(items.size());
  const std::string parent_id = parent ? parent->id : std::string();
  for (int64_t i = 0; i < n; ++i) {
    schema::Menu& item = *items[static_cast<size_t>(i)];
    errors::Result<std::shared_ptr<schema::Menu>> found = std::shared_ptr<schema::Menu>();
    if (!item.id.empty())
      found = menus_->Get(ctx, item.id);
    else if (!item.code.empty())
      found = menus_->GetByCodeAndParentID(ctx, item.code, parent_id);
    else if (!item.name.empty())
      found = menus_->GetByNameAndParentID(ctx, item.name, parent_id);
    if (!found.ok()) return found.err();
    if (item.status.empty()) item.status = schema::kEnabled;
    // Without a sequence an item takes its place in the file (the first of n gets n),
    // on creation and on every later start alike.
    if (item.sequence == 0) item.sequence = n - i;

    std::shared_ptr<schema::Menu> menu = *found;
    if (menu) {
      bool changed = false;
      auto sync = [&](auto& stored, const auto& given) {
        if (stored != given) stored = given, changed = true;
      };
      sync(menu->name, item.name);
      sync(menu->description, item.description);
      sync(menu->path, item.path);
      sync(menu->type, item.type);
      sync(menu->sequence, item.sequence);
      sync(menu->status, item.status);
      if (changed) {
        menu->updated_at = trans_.db()->Now();
        if (auto e = menus_->Update(ctx, menu.get())) return e;
      }
    } else {
      if (item.id.empty()) item.id = util::NewXID();
      item.parent_id = parent_id;
      if (parent) item.parent_path = parent->SubtreePrefix();
      if (auto e = menus_->Create(ctx, &item)) return e;
      menu = items[static_cast<size_t>(i)];
    }

    if (item.resources) {
      for (auto& r : *item.resources) {
        if (!r->id.empty()) {
          auto exists = resources_->Exists(ctx, r->id);
          if (!exists.ok()) return exists.err();
          if (*exists) continue;
        }
        if (!r->path.empty()) {
          auto exists = resources_->ExistsMethodPathByMenuID(ctx, r->method, r->path, menu->id);
          if (!exists.ok()) return exists.err();
          if (*exists) continue;
        }
        if (r->id.empty()) r->id = util::NewXID();
        r->menu_id = menu->id;
        if (auto e = resources_->Create(ctx, r.get())) return e;
      }
    }
    if (item.children && !item.children->empty()) {
      if (auto e = CreateInBatchByParent(ctx, *item.children, menu.get())) return e;
    }
  }
  return {};
}

errors::Err Menu::InitFromFile(const util::Context& ctx, const std::string& file) const {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) {
    logging::Context(ctx)->Warn("Menu data file not found, skip init menu data from file",
                                {logging::String("file", file)});
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return errors::Errorf("open {}: cannot read the file", file);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::Errorf("read {}: cannot read the file", file);

  std::string ext;
  auto slash = file.rfind('/');
  auto dot = file.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = file.substr(dot);
  bool yaml = false;
  if (ext == ".yaml" || ext == ".yml")
    yaml = true;
  else if (ext != ".json")
    return errors::Errorf("Unsupported file type '{}'", ext);

  schema::Menus items;
  if (auto err = ParseMenuFile(ss.str(), yaml, file, &items)) return err;
  return trans_.Exec(ctx, [&](const util::Context& c) { return CreateInBatchByParent(c, items, nullptr); });
}

}  // namespace rbac::biz
