/*
 * Keeps the menu tree and the resources its menus carry. Each menu stores the path of its
 * ancestors, so a subtree is found by path prefix, and a move has to rewrite the path of every
 * descendant. A write goes through Check, which refuses bad parents and resources the caller may
 * not hand on, then Fill, which sets the path and carries status and paths down the subtree, and
 * then Written, which syncs the policy after an update. Queries widen name and code matches to
 * whole branches before building the tree.
 */
#include "internal/mods/rbac/biz/menu.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/mods/rbac/biz/policy.h"
#include "pkg/cachex/cachex.h"

namespace rbac::biz {

namespace {

std::set<ResourceKey> Keys(const std::optional<schema::MenuResources>& resources) {
  // A form without a resource list counts as one with an empty list.
  return resources ? KeysOf(*resources) : std::set<ResourceKey>();
}

}  // namespace

errors::Result<std::set<ResourceKey>> Menu::ResourcesOf(const util::Context& ctx,
                                                        const std::vector<std::string>& menu_ids) const {
  ASSIGN_OR_RETURN(auto res,
                   s_.t->menu_resources->OfAll(ctx, menu_ids, {.select_fields = {"method", "path"}}));
  // Resources shared by several of the menus collapse into one key.
  return KeysOf(res);
}

errors::Result<schema::Menus> Menu::Subtree(const util::Context& ctx, const schema::Menu& menu,
                                            std::vector<std::string> columns) const {
  schema::MenuQueryParam p;
  // The prefix matches the parent paths of all descendants at any depth, but not the menu's own,
  // so callers handle the menu itself separately.
  p.parent_path_prefix = menu.SubtreePrefix();
  ASSIGN_OR_RETURN(auto sub, dal_->Query(ctx, p, {.select_fields = std::move(columns)}));
  return std::move(sub.data);
}

errors::Err Menu::FillQueryParam(const util::Context& ctx, schema::MenuQueryParam* params) const {
  if (params->code_path.empty()) return {};
  std::string walked, parent_id;
  std::shared_ptr<schema::Menu> last;
  // Each code is looked up under the menu found before it, since the same code may stand under
  // different parents. For "system.user", "system" is sought with an empty parent id, then "user"
  // with the id of "system". If that fails, the error names the path walked so far.
  for (const auto& code : schema::SplitPath(params->code_path)) {
    walked += (walked.empty() ? "" : ".") + code;
    ASSIGN_OR_RETURN(last, s_.t->menus->GetBy(ctx, {{"code", code}, {"parent_id", parent_id}},
                                              {.select_fields = {"id", "parent_id", "parent_path"}}));
    if (!last) return errors::NotFound("Menu not found by code '{}'", walked);
    parent_id = last->id;
  }
  // Selects what lies below the last menu; AppendChildren brings in that menu itself as an
  // ancestor, provided something lies below it.
  if (last) params->parent_path_prefix = last->SubtreePrefix();
  return {};
}

errors::Result<schema::Menus> Menu::AppendChildren(const util::Context& ctx, schema::Menus list) const {
  if (list.empty()) return list;
  std::set<std::string> have;
  for (const auto& m : list) have.insert(m->id);
  // The count is fixed before the list grows. Appended menus are descendants already, so their own
  // subtrees are in the result too.
  const size_t n = list.size();
  for (size_t i = 0; i < n; ++i) {
    ASSIGN_OR_RETURN(auto sub, Subtree(ctx, *list[i]));
    for (auto& m : sub)
      if (have.insert(m->id).second) list.push_back(std::move(m));
  }
  ASSIGN_OR_RETURN(list, s_.t->menus->WithAncestors(ctx, std::move(list)));
  // The added descendants and ancestors sit at the end, out of sequence, until this sort.
  schema::Sort(list);
  return list;
}

errors::Result<resource::QueryResult<schema::Menu>> Menu::Query(const util::Context& ctx,
                                                                schema::MenuQueryParam params) const {
  // A page would cut branches off the tree, so the full list is read whatever the caller asked
  // for.
  params.pagination = false;
  RETURN_IF_ERROR(FillQueryParam(ctx, &params));
  ASSIGN_OR_RETURN(auto found, dal_->Query(ctx, params, {.order_fields = dal::BySequence()}));
  schema::Menus list = std::move(found.data);
  if (!params.like_name.empty() || !params.code_path.empty()) {
    ASSIGN_OR_RETURN(list, AppendChildren(ctx, std::move(list)));
  }
  if (params.include_resources) {
    for (auto& m : list) m->resources.emplace();
    RETURN_IF_ERROR(s_.t->menu_resources->Attach(ctx, list, &schema::Menu::resources));
  }
  return resource::QueryResult<schema::Menu>{.data = schema::ToTree(list)};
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
  // A menu without a parent sits at the top and has an empty path.
  if (parent_id.empty()) return std::string();
  ASSIGN_OR_RETURN(auto parent, dal_->Get(ctx, parent_id));
  if (!parent) return errors::NotFound("Parent not found");
  // Under itself or below one of its descendants, the subtree would hang from nothing
  // and vanish from every tree.
  if (!id.empty() && (parent->id == id || std::ranges::count(schema::SplitPath(parent->parent_path), id)))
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
    const auto before = schema::SplitPath(stored.parent_path);
    // A plain move counts only ancestors the menu did not have before: going from under A, B to
    // under A, C adds C alone. Enabling counts all of them.
    for (auto& a : schema::SplitPath(parent_path))
      if (enabling || std::find(before.begin(), before.end(), a) == before.end()) reach.push_back(a);
  }
  if (enabling) {
    // Enabling hands on all the resources of the menu, so those erased above as kept are put back.
    wanted.merge(Keys(values.resources));
    // Fill passes the new status down the subtree, so the resources of the descendants come into
    // force as well.
    ASSIGN_OR_RETURN(auto sub, Subtree(ctx, stored, {"id"}));
    for (const auto& d : sub) reach.push_back(d->id);
  }
  ASSIGN_OR_RETURN(auto reached, ResourcesOf(ctx, std::move(reach)));
  wanted.merge(reached);
  return s_.grants->CheckResources(ctx, wanted);
}

// A create checks the resources and the parent; an update the parent, the move and the
// resources it hands on (the code is checked after these).
errors::Err Menu::Check(const util::Context& ctx, const MenuForm& form, const schema::Menu* stored) const {
  const auto& values = form.values;
  if (!stored) RETURN_IF_ERROR(s_.grants->CheckResources(ctx, Keys(values.resources)));
  std::string parent_path = stored ? stored->parent_path : "";
  if (!stored || values.parent_id != stored->parent_id) {
    // Looked up only for a new or moved menu; otherwise the stored path still holds.
    ASSIGN_OR_RETURN(parent_path, ParentPath(ctx, values.parent_id, stored ? stored->id : ""));
  }
  return stored ? CheckMove(ctx, form, *stored, parent_path) : errors::Err();
}

// An update moves the subtree and its status along (in the update's transaction).
errors::Err Menu::Fill(const util::Context& ctx, const MenuForm& form, schema::Menu* menu,
                       bool update) const {
  const auto& values = form.values;
  std::string parent_path = menu->parent_path;
  schema::Menus descendants;
  if (!update || values.parent_id != menu->parent_id) {
    ASSIGN_OR_RETURN(parent_path, ParentPath(ctx, values.parent_id, update ? menu->id : ""));
    if (update) {
      // Read while the menu still has its old path, since that path is what finds the descendants.
      ASSIGN_OR_RETURN(descendants, Subtree(ctx, *menu, {"id", "parent_path"}));
    }
  }
  // Copied before FillTo overwrites the menu; both old values are needed below.
  const std::string old_status = menu->status, old_prefix = menu->SubtreePrefix();
  form.FillTo(menu);
  menu->parent_path = parent_path;
  if (!update) return {};
  if (values.status != old_status)
    RETURN_IF_ERROR(s_.t->menus->UpdateStatusByParentPath(ctx, old_prefix, values.status));
  const std::string new_prefix = menu->SubtreePrefix();
  for (const auto& d : descendants) {
    std::string path = d->parent_path;
    if (auto at = path.find(old_prefix); at != std::string::npos)
      path.replace(at, old_prefix.size(), new_prefix);
    RETURN_IF_ERROR(dal_->SetBy(ctx, {{"id", d->id}}, {{"parent_path", path}}));
  }
  return {};
}

errors::Err Menu::Written(const util::Context& ctx, schema::Menu& menu, bool update) const {
  if (update) return SyncToPolicy(ctx, *s_.cache);
  menu.resources.reset();  // the answer of a create carries none
  return {};
}

errors::Err Menu::DeleteOne(const util::Context& ctx, const std::string& id) const {
  RETURN_IF_ERROR(dal_->Delete(ctx, id));
  // Both kinds of links go with the menu, so that neither its resources nor any role keeps
  // pointing to a deleted id.
  RETURN_IF_ERROR(s_.t->menu_resources->DeleteOf(ctx, id));
  return s_.t->role_menus->DeleteBy(ctx, {{"menu_id", id}});
}

errors::Err Menu::Delete(const util::Context& ctx, const std::string& id) const {
  if (settings_->deny_operate) return errors::BadRequest("Menu deletion is not allowed");
  ASSIGN_OR_RETURN(auto found, dal_->Get(ctx, id));
  if (!found) return errors::NotFound(std::string(schema::Menu::kNotFound));
  ASSIGN_OR_RETURN(auto sub, Subtree(ctx, *found, {"id"}));
  // The menu, its descendants, their links and the policy sync share one transaction through c, so
  // an error in any of them undoes the whole deletion. The sync comes last, when all the rows are
  // gone.
  return trans_.Exec(ctx, [&](const util::Context& c) -> errors::Err {
    RETURN_IF_ERROR(DeleteOne(c, id));
    for (const auto& d : sub) RETURN_IF_ERROR(DeleteOne(c, d->id));
    return SyncToPolicy(c, *s_.cache);
  });
}

}  // namespace rbac::biz
