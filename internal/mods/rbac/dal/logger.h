// The log query: entries of the log table with the names of the user who caused them.
#pragma once

#include <optional>

#include "internal/mods/rbac/schema/logger.h"
#include "pkg/resource/resource.h"

namespace rbac::dal {

// The creation-time range of a log query, already read from its texts.
struct TimeRange {
  record::Time start{};
  record::Time end{};
};

class Logger : public resource::Dal<schema::Logger> {
 public:
  using Dal::Dal;
  using Dal::Query;
  // Conditions on level, message pattern, trace id, login-name pattern, tag and, when
  // given, the creation-time range (bounds included).
  errors::Result<resource::QueryResult<schema::Logger>> Query(const util::Context& ctx,
                                                              const schema::LoggerQueryParam& p,
                                                              const std::optional<TimeRange>& range,
                                                              const dbx::QueryOptions& opts = {}) const;
};

}  // namespace rbac::dal
