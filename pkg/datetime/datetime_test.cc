/*
 * Checks the parsers, the formatter, the civil conversion and the local offset against fixed
 * answers and against the C library. Expected instants are built from Unix seconds, so they never
 * pass through the code being tested. Both parsing tables share one row type, and a refused text
 * must also leave the output as it was. Tests of local time switch TZ for a scope and reset the
 * offset cache on entry and exit; the environment belongs to the whole process, so such scopes
 * must not overlap on several threads.
 */
#include "pkg/datetime/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

namespace {

using datetime::ParseError;
using datetime::Time;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The parts are added as signed values, so an instant before 1970 takes a negative second and a
// positive fraction: At(-1, 500000000) is half a second before the epoch, 23:59:59.5.
Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// Sets TZ for the scope and puts the previous zone back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // old_ stays empty when TZ was unset, which differs from TZ set to an empty string.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Without the reset, offsets cached under the previous zone would answer for the new one.
    datetime::ResetLocalZone();
  }
  ~ZoneScope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    datetime::ResetLocalZone();
  }

 private:
  std::optional<std::string> old_;
};

struct ParseCase {
  std::string text;
  ParseError want;
  // Read only when want is kNone; rows that expect an error leave it at the epoch.
  Time at{};
};

TEST(ParseRFC3339, StrictFieldsAndRanges) {
  // Most accepted rows name one instant in several ways: 22:07:09+08:00 less 8 h and
  // 09:37:09-04:30 plus 4 h 30 min are both 14:07:09Z. 2000 is a leap year because 400 divides it,
  // 1900 is not. Where month and day are both out of range, as in 2024-13-45, the month is the one
  // reported.
  const ParseCase cases[] = {
      {"2024-03-05T14:07:09Z", ParseError::kNone, At(1709647629)},
      {"2024-03-05T22:07:09.12+08:00", ParseError::kNone, At(1709647629, 120000000)},
      {"2024-03-05T09:37:09-04:30", ParseError::kNone, At(1709647629)},
      {"2024-03-05t14:07:09z", ParseError::kNone, At(1709647629)},
      {"2024-03-05T14:07:09.1234567891Z", ParseError::kNone, At(1709647629, 123456789)},
      {"2024-02-29T00:00:00Z", ParseError::kNone, At(1709164800)},
      {"2000-02-29T00:00:00Z", ParseError::kNone, At(951782400)},
      {"1969-12-31T23:59:59.5Z", ParseError::kNone, At(-1, 500000000)},
      // Fields out of range.
      {"2024-13-45T00:00:00Z", ParseError::kMonth},
      {"2024-00-10T00:00:00Z", ParseError::kMonth},
      {"2024-02-31T00:00:00Z", ParseError::kDay},
      {"2023-02-29T00:00:00Z", ParseError::kDay},
      {"1900-02-29T00:00:00Z", ParseError::kDay},
      {"2024-04-31T00:00:00Z", ParseError::kDay},
      {"2024-01-00T00:00:00Z", ParseError::kDay},
      {"2024-01-01T24:00:00Z", ParseError::kHour},
      {"2024-01-01T23:60:00Z", ParseError::kMinute},
      {"2024-01-01T23:59:60Z", ParseError::kSecond},
      {"2024-01-01T00:00:00+24:00", ParseError::kOffset},
      {"2024-01-01T00:00:00+05:60", ParseError::kOffset},
      // Not the form.
      {"2024-02-31", ParseError::kSyntax},
      {"2024-1-05T00:00:00Z", ParseError::kSyntax},
      {"2024-01-05T 0:00:00Z", ParseError::kSyntax},
      {"2024-01-05T-1:00:00Z", ParseError::kSyntax},
      {"2024-01-05 00:00:00Z", ParseError::kSyntax},
      {"2024-01-05T00:00:00", ParseError::kSyntax},
      {"2024-01-05T00:00:00+0800", ParseError::kSyntax},
      {"2024-01-05T00:00:00+08", ParseError::kSyntax},
      {"2024-01-05T00:00:00.Z", ParseError::kSyntax},
      {"2024-01-05T00:00:00Zx", ParseError::kSyntax},
      {" 2024-01-05T00:00:00Z", ParseError::kSyntax},
      {"+2024-01-05T00:00:00Z", ParseError::kSyntax},
      {"", ParseError::kSyntax},
  };
  for (const auto& c : cases) {
    // 42 is a marker no row expects as its result, so a parser that wrote to the output before
    // refusing the text would be caught.
    Time got = At(42);
    EXPECT_EQ(datetime::ParseRFC3339(c.text, &got), c.want) << c.text;
    EXPECT_EQ(got, c.want == ParseError::kNone ? c.at : At(42)) << c.text;
  }
  EXPECT_EQ(datetime::ParseErrorText(ParseError::kMonth), "month out of range");
  EXPECT_EQ(datetime::ParseErrorText(ParseError::kSyntax), "cannot parse");
}

TEST(ParseCivil, TheEnginesForms) {
  // A bare date means midnight UTC: 1709596800 is 50829 s (14:07:09) before the instant of the
  // first rows. The all-zero date is refused for its month, so year 0 itself is not the reason
  // given. Once a time is present its seconds are required, and an offset ending in a colon is
  // incomplete.
  const ParseCase cases[] = {
      {"2024-03-05 14:07:09.120000", ParseError::kNone, At(1709647629, 120000000)},
      {"2024-03-05 14:07:09", ParseError::kNone, At(1709647629)},
      {"2024-03-05T14:07:09Z", ParseError::kNone, At(1709647629)},
      {"2024-03-05 14:07:09.12+00", ParseError::kNone, At(1709647629, 120000000)},
      {"2024-03-05 19:37:09+0530", ParseError::kNone, At(1709647629)},
      {"2024-03-05 19:37:09+05:30", ParseError::kNone, At(1709647629)},
      {"2024-03-05 10:07:09-04", ParseError::kNone, At(1709647629)},
      {"2024-03-05", ParseError::kNone, At(1709596800)},
      {"0000-00-00 00:00:00", ParseError::kMonth},
      {"2024-02-30 00:00:00", ParseError::kDay},
      {"2024-03-05 25:00:00", ParseError::kHour},
      {"2024-03-05 14:07", ParseError::kSyntax},
      {"2024-03-05 14:07:09+05:", ParseError::kSyntax},
      {"2024-03-05 14:07:09 UTC", ParseError::kSyntax},
      {"20240305", ParseError::kSyntax},
  };
  for (const auto& c : cases) {
    Time got = At(42);
    EXPECT_EQ(datetime::ParseCivil(c.text, &got), c.want) << c.text;
    EXPECT_EQ(got, c.want == ParseError::kNone ? c.at : At(42)) << c.text;
  }
}

TEST(Format, Layouts) {
  Time t = At(1709647629, 120450000);  // 2024-03-05 14:07:09.12045 UTC
  // %~3 cuts the fraction to 120 and then drops the zero, giving .12, while %3 keeps 120. An
  // unknown directive such as %q and a lone percent sign at the end come out unchanged.
  struct Case {
    std::string_view layout;
    std::string want;
  } cases[] = {
      {datetime::kRFC3339Nano, "2024-03-05T14:07:09.12045Z"},
      {datetime::kDBTime, "2024-03-05 14:07:09.120450"},
      {"%Y/%m/%d - %H:%M:%S", "2024/03/05 - 14:07:09"},
      {"%Y-%m-%d %H:%M:%S%~3", "2024-03-05 14:07:09.12"},
      {"%Y-%m-%dT%H-%M-%S.%3", "2024-03-05T14-07-09.120"},
      {"%H:%M:%S.%9 %z %:z %Z %% %q %", "14:07:09.120450000 +0000 +00:00 Z % %q %"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(datetime::Format(t, c.layout, datetime::Zone::kUTC), c.want) << c.layout;
  // Whole seconds lose the point; a fraction below the shown digits counts as none.
  EXPECT_EQ(datetime::Format(At(1709647629), datetime::kRFC3339Nano, datetime::Zone::kUTC),
            "2024-03-05T14:07:09Z");
  // 400000 ns is 0.0004 s, so the first three digits are all zero and the point goes with them.
  EXPECT_EQ(datetime::Format(At(1709647629, 400000), "%S%~3", datetime::Zone::kUTC), "09");
  // Before the epoch the seconds must round down, not toward zero: -0.5 s belongs to second -1,
  // which is 23:59:59 of the previous day.
  EXPECT_EQ(datetime::Format(At(-1, 500000000), datetime::kDBTime, datetime::Zone::kUTC),
            "1969-12-31 23:59:59.500000");
  EXPECT_EQ(datetime::FormatDB(t), "2024-03-05 14:07:09.120450");
}

// Every instant's civil fields agree with the C library's, and converting them back
// gives the instant.
TEST(Civil, AgreesWithTheCLibrary) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  // The range runs from 1906 to 2191 and stays within a 64-bit count of nanoseconds, since 7e18 is
  // below 9.2e18.
  std::uniform_int_distribution<int64_t> secs(-2'000'000'000, 7'000'000'000);
  for (int i = 0; i < 20000; ++i) {
    int64_t s = secs(rng);
    time_t tt = static_cast<time_t>(s);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    // The extra 999 ns make negative instants fall between whole seconds, so a conversion that
    // rounded toward zero would be one second off from gmtime_r.
    auto c = datetime::ToCivil(At(s, 999), 0);
    ASSERT_EQ(c.year, tm.tm_year + 1900) << s;
    ASSERT_EQ(c.month, tm.tm_mon + 1) << s;
    ASSERT_EQ(c.day, tm.tm_mday) << s;
    ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) << s;
    Time back;
    ASSERT_EQ(datetime::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos, 0, &back),
              ParseError::kNone);
    ASSERT_EQ(back, At(s, 999));
  }
}

// The cached offset is the zone's offset at every instant, around each transition
// too: Berlin moves on the hour, St. John's at half past (03:30 UTC offset), Lord Howe
// by half an hour.
TEST(LocalOffset, MatchesTheZoneAcrossTransitions) {
  for (const char* zone :
       {"UTC", "Asia/Shanghai", "Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe"}) {
    ZoneScope scope(zone);
    // Covers 2024 with a day on either side. The step of 433 s gives eight or nine samples per
    // hour and shares no factor with 3600, so the samples drift through the hour instead of
    // hitting the same minutes each time.
    for (int64_t s = 1704067200 - 86400; s < 1735689600 + 86400; s += 7 * 60 + 13) {
      time_t tt = static_cast<time_t>(s);
      struct tm tm {};
      localtime_r(&tt, &tm);
      ASSERT_EQ(datetime::LocalOffset(At(s)), tm.tm_gmtoff) << zone << " " << s;
    }
  }
  // Paired rows are one second apart, on either side of a transition. St. John's changes at 05:30
  // UTC, so both its instants lie in the same UTC hour and one offset for that hour would get one
  // of them wrong. Lord Howe goes back from 01:59:59 to 01:30:00, repeating half an hour of local
  // time.
  struct Case {
    const char* zone;
    int64_t at;
    std::string want;
  } cases[] = {
      {"Asia/Shanghai", 1709647629, "2024-03-05T22:07:09+08:00"},
      {"Europe/Berlin", 1711846799, "2024-03-31T01:59:59+01:00"},
      {"Europe/Berlin", 1711846800, "2024-03-31T03:00:00+02:00"},
      {"America/St_Johns", 1710048599, "2024-03-10T01:59:59-03:30"},
      {"America/St_Johns", 1710048600, "2024-03-10T03:00:00-02:30"},
      {"Australia/Lord_Howe", 1712415599, "2024-04-07T01:59:59+11:00"},
      {"Australia/Lord_Howe", 1712415600, "2024-04-07T01:30:00+10:30"},
  };
  for (const auto& c : cases) {
    // A new scope per row means the first Format starts from an empty cache, even when the
    // previous row used the same zone.
    ZoneScope scope(c.zone);
    // Twice: once filling the cache, once reading it.
    EXPECT_EQ(datetime::Format(At(c.at), datetime::kRFC3339Nano), c.want) << c.zone;
    EXPECT_EQ(datetime::Format(At(c.at), datetime::kRFC3339Nano), c.want) << c.zone;
  }
}

}  // namespace
