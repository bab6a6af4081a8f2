/*
 * Builds the menu conditions and the set of table objects that the services share, all on one
 * database handle. Menu lists are narrowed in SQL by subtree and by grant, while missing ancestors
 * are fetched by a second query and merged in memory.
 */
#include "internal/mods/rbac/dal/tables.h"

#include <set>

namespace rbac::dal {

void Menu::Narrow(dbx::Query& q, const schema::MenuQueryParam& p) const {
  // A subtree's paths start with exactly the prefix: ids from a menu file may hold "_".
  if (!p.parent_path_prefix.empty()) resource::WhereStartsWith(q, Q("parent_path"), p.parent_path_prefix);
  const std::string role_menu = Q(db_->TableName(schema::RoleMenu::Describe().table));
  // The text stops inside an open parenthesis, so both uses below can finish it: the role
  // condition closes one, the user condition opens a second subquery and closes two.
  const std::string granted =
      Q("id") + " IN (SELECT " + Q("menu_id") + " FROM " + role_menu + " WHERE " + Q("role_id");
  if (!p.user_id.empty()) {
    const std::string user_role = Q(db_->TableName(schema::UserRole::Describe().table));
    q.Where(
        granted + " IN (SELECT " + Q("role_id") + " FROM " + user_role + " WHERE " + Q("user_id") + " = ?))",
        {p.user_id});
  }
  if (!p.role_id.empty()) q.Where(granted + " = ?)", {p.role_id});
}

errors::Err Menu::UpdateStatusByParentPath(const util::Context& ctx, const std::string& prefix,
                                           const std::string& status) const {
  dbx::Query q = DB(ctx);
  resource::WhereStartsWith(q, Q("parent_path"), prefix);
  return Set(q, {{"status", status}});
}

errors::Result<schema::Menus> Menu::WithAncestors(const util::Context& ctx, schema::Menus list) const {
  std::set<std::string> have;
  for (const auto& m : list) have.insert(m->id);
  schema::MenuQueryParam p;
  // For a list of one menu C whose parent path names A and B, have is {C} and in_ids becomes A and
  // B.
  for (auto& id : schema::SplitParentIDs(list))
    if (!have.count(id)) p.in_ids.push_back(std::move(id));
  // With nothing to add, the list keeps its order and no query runs.
  if (p.in_ids.empty()) return list;
  ASSIGN_OR_RETURN(auto up, Query(ctx, p));
  for (auto& m : up.data) list.push_back(std::move(m));
  schema::Sort(list);
  return list;
}

const dbx::OrderByParams& BySequence() {
  static const dbx::OrderByParams o{{"sequence", "DESC"}, {"created_at", "DESC"}};
  return o;
}

// A link table gets its owner's column twice, as a member and as a name; the two must agree. menus
// is made as Menu so that its Narrow applies.
Tables::Tables(const std::shared_ptr<dbx::DB>& db)
    : users(std::make_shared<resource::Dal<schema::User>>(db)),
      user_roles(
          std::make_shared<resource::Links<schema::UserRole>>(db, &schema::UserRole::user_id, "user_id")),
      roles(std::make_shared<resource::Dal<schema::Role>>(db)),
      role_menus(
          std::make_shared<resource::Links<schema::RoleMenu>>(db, &schema::RoleMenu::role_id, "role_id")),
      menus(std::make_shared<Menu>(db)),
      menu_resources(std::make_shared<resource::Links<schema::MenuResource>>(
          db, &schema::MenuResource::menu_id, "menu_id")),
      logs(std::make_shared<resource::Dal<schema::Logger>>(db)) {}

}  // namespace rbac::dal
