#include "internal/mods/rbac/biz/logger.h"

#include <charconv>

#include "pkg/datetime/datetime.h"

namespace rbac::biz {

namespace {
bool Digits(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

bool ParseLogTime(std::string_view text, record::Time* out) {
  if (datetime::ParseRFC3339(text, out) == datetime::ParseError::kNone) return true;
  // 2006-01-02 15:04:05
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return false;
  int y, mo, d, h, mi, s;
  if (!Digits(text.substr(0, 4), &y) || !Digits(text.substr(5, 2), &mo) || !Digits(text.substr(8, 2), &d) ||
      !Digits(text.substr(11, 2), &h) || !Digits(text.substr(14, 2), &mi) || !Digits(text.substr(17, 2), &s))
    return false;
  record::Time utc{};
  if (datetime::FromCivil(y, mo, d, h, mi, s, 0, 0, &utc) != datetime::ParseError::kNone) return false;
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
