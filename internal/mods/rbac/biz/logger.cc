#include "internal/mods/rbac/biz/logger.h"

#include "pkg/datetime/datetime.h"

namespace rbac::biz {

bool ParseLogTime(std::string_view text, record::Time* out) {
  if (datetime::ParseRFC3339(text, out) == datetime::ParseError::kNone) return true;
  // 2006-01-02 15:04:05, read first as the same wall-clock time at UTC.
  record::Time utc{};
  if (text.size() != 19 || text[10] != ' ' || datetime::ParseCivil(text, &utc) != datetime::ParseError::kNone)
    return false;
  // The local offset at that wall-clock time: asked at the first guess, then again at
  // the instant it gives, which settles it across a transition.
  int32_t off = datetime::LocalOffset(utc);
  off = datetime::LocalOffset(utc - std::chrono::seconds(off));
  *out = utc - std::chrono::seconds(off);
  return true;
}

errors::Result<resource::QueryResult<schema::Logger>> Logger::Query(const util::Context& ctx,
                                                                    schema::LoggerQueryParam params) const {
  if (!params.start_time.empty() && !params.end_time.empty()) {
    for (auto [key, text, t] : {std::tuple{"startTime", &params.start_time, &params.from},
                                std::tuple{"endTime", &params.end_time, &params.until}}) {
      if (!ParseLogTime(*text, &t->emplace()))
        return errors::BadRequest(
            "Failed to parse query: {} \"{}\" is neither RFC 3339 nor \"2006-01-02 15:04:05\"", key, *text);
    }
  }
  return Biz::Query(ctx, std::move(params));
}

}  // namespace rbac::biz
