#include "internal/mods/rbac/schema/logger.h"

namespace rbac::schema {

const record::Schema& Logger::Describe() {
  static const record::Schema s =
      record::Of<Logger>("Logger", "logger")
          .Base<logging::schema::Logger>(logging::schema::Logger::Describe())
          .Add("LoginName", &Logger::login_name, {.json = "login_name", .flags = record::kNoColumn})
          .Add("UserName", &Logger::user_name, {.json = "user_name", .flags = record::kNoColumn});
  return s;
}

const record::Schema& LoggerRow::Describe() {
  static const record::Schema s = record::Of<LoggerRow>("Logger", "logger")
                                      .Base<logging::schema::Logger>(logging::schema::Logger::Describe())
                                      .Add("LoginName", &Logger::login_name, {.json = "login_name"})
                                      .Add("UserName", &Logger::user_name, {.json = "user_name"});
  return s;
}

const record::Schema& LoggerQueryParam::Describe() {
  static const record::Schema s =
      record::Of<LoggerQueryParam>("LoggerQueryParam")
          .Base<dbx::PaginationParam>(dbx::PaginationParam::Describe())
          .Add("Level", &LoggerQueryParam::level, {.query = "level"})
          .Add("TraceID", &LoggerQueryParam::trace_id, {.query = "traceID"})
          .Add("LikeUserName", &LoggerQueryParam::like_user_name, {.query = "userName"})
          .Add("Tag", &LoggerQueryParam::tag, {.query = "tag"})
          .Add("LikeMessage", &LoggerQueryParam::like_message, {.query = "message"})
          .Add("StartTime", &LoggerQueryParam::start_time, {.query = "startTime"})
          .Add("EndTime", &LoggerQueryParam::end_time, {.query = "endTime"});
  return s;
}

}  // namespace rbac::schema
