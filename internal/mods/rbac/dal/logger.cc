/*
 * Lists log entries together with the display name and login name of their user. The query joins
 * the user table under the alias b, adds one condition for each filter that is set, and hands over
 * to Page, which reads the rows as LoggerRow.
 */
#include "internal/mods/rbac/dal/logger.h"

#include "internal/mods/rbac/schema/user.h"

namespace rbac::dal {

errors::Result<resource::QueryResult<schema::Logger>> Logger::Query(const util::Context& ctx,
                                                                    const schema::LoggerQueryParam& p,
                                                                    const std::optional<TimeRange>& range,
                                                                    const dbx::QueryOptions& opts) const {
  const std::string a = Q(Name());
  dbx::Query q(db_, ctx);
  q.Model(schema::LoggerRow::Describe());
  // A left join keeps entries whose user_id matches no user; their name columns are null.
  q.Joins("LEFT JOIN " + Q(db_->TableName(schema::User::Describe().table)) + " b ON " + a + "." +
          Q("user_id") + "=b." + Q("id"));
  q.Select({a + ".*", "b." + Q("name") + " AS " + Q("user_name"),
            "b." + Q("username") + " AS " + Q("login_name")});
  if (!p.level.empty()) q.Where(a + "." + Q("level") + " = ?", {p.level});
  if (!p.like_message.empty()) resource::WhereLike(q, a + "." + Q("message"), p.like_message);
  if (!p.trace_id.empty()) q.Where(a + "." + Q("trace_id") + " = ?", {p.trace_id});
  // Matches the column selected as login_name, not user_name. Setting it also drops entries
  // without a user, as null matches no pattern.
  if (!p.like_user_name.empty()) resource::WhereLike(q, "b." + Q("username"), p.like_user_name);
  if (!p.tag.empty()) q.Where(a + "." + Q("tag") + " = ?", {p.tag});
  if (range) q.Where(a + "." + Q("created_at") + " BETWEEN ? AND ?", {range->start, range->end});
  return Page<schema::LoggerRow>(q, p, opts, Name());
}

}  // namespace rbac::dal
