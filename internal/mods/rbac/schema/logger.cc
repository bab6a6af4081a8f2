/*
 * Describes the console's log rows and the filters of its log query to the record library. The row
 * extends the logging library's own entry with two names joined from the user table, and the
 * filters can refer to those joined names.
 */
#include "internal/mods/rbac/schema/logger.h"

#include "pkg/resource/model.h"

namespace rbac::schema {

using record::kNoColumn, resource::kJoined, resource::kMatch, resource::kPattern;

const record::Schema& Logger::Describe() {
  // kNoColumn keeps both names out of the log table itself; the user table's username is answered
  // as login_name and its name as user_name.
  static const record::Schema s =
      record::Of<Logger>("Logger", "logger")
          .Base<logging::schema::Logger>(logging::schema::Logger::Describe())
          .Add("LoginName", &Logger::login_name,
               {.json = "login_name", .column = "username", .flags = kNoColumn | kJoined})
          .Add("UserName", &Logger::user_name,
               {.json = "user_name", .column = "name", .flags = kNoColumn | kJoined});
  return s;
}

const record::Schema& LoggerQueryParam::Describe() {
  using P = LoggerQueryParam;
  // StartTime and EndTime are read from the query but filter nothing themselves. From and Until
  // carry the created_at bounds and have no query key, so code must fill them from the two texts.
  static const record::Schema s =
      record::Of<P>("LoggerQueryParam")
          .Base<dbx::PaginationParam>(dbx::PaginationParam::Describe())
          .Add("Level", &P::level, {.query = "level", .flags = kMatch})
          .Add("TraceID", &P::trace_id, {.query = "traceID", .column = "trace_id", .flags = kMatch})
          .Add("LikeUserName", &P::like_user_name,
               {.query = "userName", .column = "login_name", .flags = kPattern})
          .Add("Tag", &P::tag, {.query = "tag", .flags = kMatch})
          .Add("LikeMessage", &P::like_message, {.query = "message", .column = "message", .flags = kPattern})
          .Add("StartTime", &P::start_time, {.query = "startTime"})
          .Add("EndTime", &P::end_time, {.query = "endTime"})
          .Add("From", &P::from, {.column = "created_at", .flags = resource::kFrom})
          .Add("Until", &P::until, {.column = "created_at", .flags = resource::kUntil});
  return s;
}

}  // namespace rbac::schema
