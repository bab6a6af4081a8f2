// The console's log viewer: stored log entries, newest first, with the names of the
// users who caused them.
#pragma once

#include <memory>
#include <string>

#include "internal/mods/rbac/dal/tables.h"

namespace rbac::biz {

// A time bound of the log query: RFC 3339, or "2006-01-02 15:04:05" in local time.
bool ParseLogTime(std::string_view text, record::Time* out);

// The list is the only route.
class Logger : public resource::Biz<schema::Logger> {
 public:
  using Biz::Biz;
  // Always paged. The time range applies only when both bounds are given (either form
  // above; another text is refused with 400); one bound alone filters nothing.
  errors::Result<resource::QueryResult<schema::Logger>> Query(const util::Context& ctx,
                                                              schema::LoggerQueryParam params) const override;
};

}  // namespace rbac::biz
