// Dates and times, in one place: the strict parsers of RFC 3339 text (what clients send)
// and of the engines' date-time text (what the database gives back), and one formatter
// driven by small layouts. The local offset comes from a per-hour cache instead of a
// localtime_r call per value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace datetime {

using Time = std::chrono::system_clock::time_point;

// Why a text was refused.
enum class ParseError : uint8_t { kNone, kSyntax, kYear, kMonth, kDay, kHour, kMinute, kSecond, kOffset };
// "month out of range", "day out of range", ...; "cannot parse" for a syntax error.
std::string_view ParseErrorText(ParseError e);

// The instant of a civil date and time at a UTC offset (seconds east of UTC). Fields out
// of range (month 13, 31 February, 29 February outside leap years, hour 24, second 60,
// an offset of a day or more) are refused with the reason and leave *out alone.
ParseError FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanos,
                     int32_t offset, Time* out);

// RFC 3339 date-time, strictly: "2006-01-02T15:04:05[.frac](Z|+07:00)", exactly two
// digits per field and four for the year, a fraction of at least one digit (digits past
// the ninth are dropped), "Z" or "z", or an offset with a colon.
ParseError ParseRFC3339(std::string_view s, Time* out);

// The engines' date-time text: "2006-01-02", optionally followed by " 15:04:05" (or with
// "T"), a fraction, and "Z" or an offset "+07", "+0700" or "+07:00". Text without an
// offset is UTC. The same range checks as above.
ParseError ParseCivil(std::string_view s, Time* out);

// A broken-down instant at some offset.
struct Civil {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;  // seconds east of UTC
};
Civil ToCivil(Time t, int32_t offset);

// The local zone's offset (seconds east of UTC) at t. Offsets are cached per hour of
// UTC; an hour whose two ends disagree holds a transition and is asked for each value.
int32_t LocalOffset(Time t);
// Re-reads the zone (tzset) and forgets cached offsets; for a process that changes TZ.
void ResetLocalZone();

enum class Zone : uint8_t { kLocal, kUTC };

// Appends t formatted by layout. Directives: %Y year (four digits), %m month, %d day,
// %H hour, %M minute, %S second (two digits each); %3, %6, %9 the fraction to that many
// digits; %~3, %~6, %~9 a point and the fraction with trailing zeros dropped, nothing
// when they are all zero; %z offset as +0800, %:z as +08:00, %Z as "Z" at offset zero
// and +08:00 otherwise; %% a percent sign. Anything else is copied.
void Append(std::string& out, Time t, std::string_view layout, Zone zone = Zone::kLocal);
std::string Format(Time t, std::string_view layout, Zone zone = Zone::kLocal);

// RFC 3339 with the fraction (trailing zeros dropped) and the local offset, "Z" for UTC:
// how times travel in JSON.
inline constexpr std::string_view kRFC3339Nano = "%Y-%m-%dT%H:%M:%S%~9%Z";
// How times are stored as text in the database: fixed width, UTC, so that text order is
// time order.
inline constexpr std::string_view kDBTime = "%Y-%m-%d %H:%M:%S.%6";

inline void AppendRFC3339(std::string& out, Time t) { Append(out, t, kRFC3339Nano); }
inline void AppendDB(std::string& out, Time t) { Append(out, t, kDBTime, Zone::kUTC); }
inline std::string FormatDB(Time t) { return Format(t, kDBTime, Zone::kUTC); }

}  // namespace datetime
