/*
 * Lists users and their role links by the filled query fields, and writes chosen columns of one
 * user. The link list can join the role table for the role's name, so its columns carry the link
 * table's name; the user list reads one table and needs no such prefix.
 */
#include "internal/mods/rbac/dal/user.h"

#include "internal/mods/rbac/schema/role.h"

namespace rbac::dal {

errors::Result<resource::QueryResult<schema::User>> User::Query(const util::Context& ctx,
                                                                const schema::UserQueryParam& p,
                                                                const dbx::QueryOptions& opts) const {
  dbx::Query q = DB(ctx);
  if (!p.in_ids.empty()) resource::WhereIn(q, Q("id"), p.in_ids);
  if (!p.like_username.empty()) resource::WhereLike(q, Q("username"), p.like_username);
  if (!p.like_name.empty()) resource::WhereLike(q, Q("name"), p.like_name);
  if (!p.status.empty()) q.Where(Q("status") + " = ?", {p.status});
  return Page(q, p, opts);
}

errors::Err User::Update(const util::Context& ctx, schema::User* user,
                         const std::vector<std::string>& columns) const {
  if (columns.empty()) return Update(ctx, user);
  const auto& s = schema::User::Describe();
  std::vector<std::pair<std::string, dbx::Value>> sets;
  // Every name is resolved before the write, so one unknown column fails the call with the row and
  // the user's updated_at untouched.
  for (const auto& c : columns) {
    const record::Field* f = s.ByColumn(c);
    if (!f) return errors::Errorf("user has no column {}", c);
    sets.emplace_back(c, dbx::ValueOf(user, *f));
  }
  // The time is set on the object too, so the caller's copy agrees with the row.
  user->updated_at = db_->Now();
  sets.emplace_back("updated_at", dbx::Value(user->updated_at));
  return errors::WithStack(DB(ctx).Where(Q("id") + "=?", {user->id}).Update(sets));
}

errors::Result<resource::QueryResult<schema::UserRole>> UserRole::Query(
    const util::Context& ctx, const schema::UserRoleQueryParam& p, const UserRoleQueryOptions& opts) const {
  const std::string a = Q(Name());
  dbx::Query q(db_, ctx);
  q.Model(schema::UserRoleRow::Describe());
  if (opts.join_role) {
    // A left join keeps links whose role row is gone; their role_name is then null.
    q.Joins("LEFT JOIN " + Q(db_->TableName(schema::Role::Describe().table)) + " b ON " + a + "." +
            Q("role_id") + "=b." + Q("id"));
    q.Select({a + ".*", "b." + Q("name") + " AS " + Q("role_name")});
  } else {
    q.Select({a + ".*"});
  }
  if (!p.in_user_ids.empty()) resource::WhereIn(q, a + "." + Q("user_id"), p.in_user_ids);
  if (!p.user_id.empty()) q.Where(a + "." + Q("user_id") + " = ?", {p.user_id});
  if (!p.role_id.empty()) q.Where(a + "." + Q("role_id") + " = ?", {p.role_id});
  // Selected columns name the table themselves.
  dbx::QueryOptions o = opts;
  for (auto& c : o.select_fields) c = a + "." + Q(c);
  // The table name goes along so that order fields are qualified like the conditions; a bare "id"
  // would be ambiguous once the role table is joined.
  return Page<schema::UserRoleRow>(q, p, o, Name());
}

}  // namespace rbac::dal
