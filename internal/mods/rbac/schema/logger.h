// The console's view of the log table: each entry with the login and display name of
// the user who caused it. The table and its writer belong to the logging library.
#pragma once

#include <optional>
#include <string>

#include "pkg/dbx/paging.h"
#include "pkg/logging/dbhook.h"
#include "pkg/record/record.h"

namespace rbac::schema {

struct LoggerQueryParam : dbx::PaginationParam {
  std::string level;
  std::string trace_id;
  std::string like_user_name;  // matches the login name
  std::string tag;
  std::string like_message;
  // RFC 3339 or "2006-01-02 15:04:05" in local time; used only when both are given.
  std::string start_time;
  std::string end_time;
  // Set by code: the two times read.
  std::optional<record::Time> from, until;
  static const record::Schema& Describe();
};

// A log entry as the console lists it (never written here), with the names of the user
// who caused it, read from the user table.
struct Logger : logging::schema::Logger {
  std::string login_name;  // the user's Username; empty when unknown
  std::string user_name;   // the user's Name

  using Params = LoggerQueryParam;
  static constexpr std::string_view kNotFound = "Logger not found";
  static constexpr std::string_view kJoinTable = "user", kJoinKey = "user_id";
  static const record::Schema& Describe();
};

}  // namespace rbac::schema
