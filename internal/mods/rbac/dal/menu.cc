/*
 * Builds the filtered menu and menu resource lists and sets the status of a whole subtree.
 * Menu::Query and UpdateStatusByParentPath share Prefix, so listing a subtree and updating it
 * select by the same rule.
 */
#include "internal/mods/rbac/dal/menu.h"

#include "internal/mods/rbac/schema/role.h"
#include "internal/mods/rbac/schema/user.h"

namespace rbac::dal {

namespace {
// A subtree's paths start with exactly this text: ids from a menu file may hold "_",
// which must not match any character here.
std::string Prefix(std::string_view text) {
  // For example, "a_b" becomes "a!_b%". The "!" is escaped as well, and each statement using the
  // result must say ESCAPE '!'. An empty text gives "%", which matches any non-null path.
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '!') out.push_back('!');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}
}  // namespace

errors::Result<resource::QueryResult<schema::Menu>> Menu::Query(const util::Context& ctx,
                                                                const schema::MenuQueryParam& p,
                                                                const dbx::QueryOptions& opts) const {
  dbx::Query q = DB(ctx);
  // An empty list means no filter, not no rows; a caller whose id list came out empty must not
  // expect an empty answer.
  if (!p.in_ids.empty()) resource::WhereIn(q, Q("id"), p.in_ids);
  if (!p.like_name.empty()) resource::WhereLike(q, Q("name"), p.like_name);
  if (!p.status.empty()) q.Where(Q("status") + " = ?", {p.status});
  if (!p.parent_id.empty()) q.Where(Q("parent_id") + " = ?", {p.parent_id});
  if (!p.parent_path_prefix.empty())
    q.Where(Q("parent_path") + " LIKE ? ESCAPE '!'", {Prefix(p.parent_path_prefix)});
  std::string role_menu = Q(db_->TableName(schema::RoleMenu::Describe().table));
  if (!p.user_id.empty()) {
    // The menus granted to any of the user's roles, whatever the roles' status.
    std::string user_role = Q(db_->TableName(schema::UserRole::Describe().table));
    // Nested IN conditions rather than joins: a menu granted by two of the user's roles still
    // comes out once, so pages and totals are not inflated.
    q.Where(Q("id") + " IN (SELECT " + Q("menu_id") + " FROM " + role_menu + " WHERE " + Q("role_id") +
                " IN (SELECT " + Q("role_id") + " FROM " + user_role + " WHERE " + Q("user_id") + " = ?))",
            {p.user_id});
  }
  if (!p.role_id.empty()) {
    q.Where(
        Q("id") + " IN (SELECT " + Q("menu_id") + " FROM " + role_menu + " WHERE " + Q("role_id") + " = ?)",
        {p.role_id});
  }
  return Page(q, p, opts);
}

errors::Err Menu::UpdateStatusByParentPath(const util::Context& ctx, const std::string& prefix,
                                           const std::string& status) const {
  // One statement covers all depths below the prefix, as descendants' paths start with it too. An
  // empty prefix would reach every menu that has a parent path.
  return Set(DB(ctx).Where(Q("parent_path") + " LIKE ? ESCAPE '!'", {Prefix(prefix)}), {{"status", status}});
}

errors::Result<resource::QueryResult<schema::MenuResource>> MenuResource::Query(
    const util::Context& ctx, const schema::MenuResourceQueryParam& p, const dbx::QueryOptions& opts) const {
  dbx::Query q = DB(ctx);
  // Both filters apply together when set; with neither, the resources of all menus are listed.
  if (!p.menu_id.empty()) q.Where(Q("menu_id") + " = ?", {p.menu_id});
  if (!p.menu_ids.empty()) resource::WhereIn(q, Q("menu_id"), p.menu_ids);
  return Page(q, p, opts);
}

}  // namespace rbac::dal
