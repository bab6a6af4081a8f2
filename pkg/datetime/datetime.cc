#include "pkg/datetime/datetime.h"

#include <atomic>
#include <ctime>
#include <iterator>
#include <utility>

namespace datetime {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// n decimal digits at s[pos]; false when short or not all digits.
bool Digits(std::string_view s, size_t pos, size_t n, int* v) {
  if (pos + n > s.size()) return false;
  int x = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (s[i] - '0');
  }
  *v = x;
  return true;
}

// The fraction of a second at s[*i], when a point stands there: at least one digit after
// it, the first nine kept. False when the point has no digit.
bool Fraction(std::string_view s, size_t* i, int64_t* nanos) {
  if (*i >= s.size() || s[*i] != '.') return true;
  int64_t v = 0;
  int digits = 0;
  size_t k = *i + 1;
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
    if (digits < 9) {
      v = v * 10 + (s[k] - '0');
      ++digits;
    }
    ++k;
  }
  if (k == *i + 1) return false;
  for (int d = digits; d < 9; ++d) v *= 10;
  *nanos = v;
  *i = k;
  return true;
}

// The zone at s[*i]: Z (or z), or a sign with hours and minutes. strict (RFC 3339) asks
// for a zone and for "hh:mm"; otherwise no zone is offset 0, and "hh", "hhmm" and "hh:mm"
// all do.
ParseError ZoneOffset(std::string_view s, size_t* pos, bool strict, int32_t* offset) {
  size_t& i = *pos;
  *offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
    return ParseError::kNone;
  }
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return strict ? ParseError::kSyntax : ParseError::kNone;
  const int sign = s[i] == '-' ? -1 : 1;
  int oh = 0, om = 0;
  if (!Digits(s, i + 1, 2, &oh)) return ParseError::kSyntax;
  i += 3;
  const bool colon = i < s.size() && s[i] == ':';
  if (strict && !colon) return ParseError::kSyntax;
  if (colon) ++i;
  if (colon || i < s.size()) {
    if (!Digits(s, i, 2, &om)) return ParseError::kSyntax;
    i += 2;
  }
  if (oh > 23 || om > 59) return ParseError::kOffset;
  *offset = sign * (oh * 3600 + om * 60);
  return ParseError::kNone;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ---- the local offset cache ----
//
// Each slot holds one hour of UTC and the local offset during it, packed into one word so
// that readers need no lock: bits 24..63 the hour number (biased to stay positive), bits
// 0..23 the offset (biased likewise). Zero is an empty slot.
//
// An hour is cached only when the offsets at its first and at its last second agree.
// Zones change their offset at most a few times a year, never twice within an hour, so
// equal ends mean no transition inside; an hour whose ends differ holds the transition
// and each of its values asks localtime_r.
constexpr size_t kSlots = 4096;  // 32 KiB: every hour of about 170 days
constexpr int64_t kHourBias = int64_t{1} << 39;
constexpr int64_t kOffsetBias = int64_t{1} << 23;
std::atomic<uint64_t> g_slots[kSlots];

int32_t SystemOffset(int64_t secs) {
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Output through a small buffer, appended to the string in few steps.
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  ~Out() { Flush(); }
  void Put(char c) {
    if (n_ == sizeof buf_) Flush();
    buf_[n_++] = c;
  }
  void Flush() {
    s_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& s_;
  char buf_[64];
  size_t n_ = 0;
};

void Put2(Out& out, int v) {
  out.Put(static_cast<char>('0' + v / 10 % 10));
  out.Put(static_cast<char>('0' + v % 10));
}

void PutN(Out& out, int64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  for (int i = n; i < width; ++i) out.Put('0');
  while (n > 0) out.Put(buf[--n]);
}

void PutOffset(Out& out, int32_t offset, bool colon) {
  out.Put(offset < 0 ? '-' : '+');
  int32_t a = offset < 0 ? -offset : offset;
  Put2(out, a / 3600);
  if (colon) out.Put(':');
  Put2(out, a % 3600 / 60);
}

constexpr int64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

}  // namespace

std::string_view ParseErrorText(ParseError e) {
  // In the order of ParseError.
  static constexpr std::string_view kTexts[] = {"",
                                                "cannot parse",
                                                "year out of range",
                                                "month out of range",
                                                "day out of range",
                                                "hour out of range",
                                                "minute out of range",
                                                "second out of range",
                                                "time zone offset out of range"};
  const auto i = static_cast<size_t>(e);
  return i < std::size(kTexts) ? kTexts[i] : "cannot parse";
}

ParseError FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanos,
                     int32_t offset, Time* out) {
  if (month < 1 || month > 12) return ParseError::kMonth;
  if (day < 1 || day > DaysIn(year, month)) return ParseError::kDay;
  if (hour < 0 || hour > 23) return ParseError::kHour;
  if (minute < 0 || minute > 59) return ParseError::kMinute;
  if (second < 0 || second > 59 || nanos < 0 || nanos > 999999999) return ParseError::kSecond;
  if (offset <= -86400 || offset >= 86400) return ParseError::kOffset;
  std::chrono::sys_days d = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                            std::chrono::day{static_cast<unsigned>(day)};
  auto secs = std::chrono::time_point_cast<seconds>(d) + seconds(hour * 3600 + minute * 60 + second - offset);
  // Time counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr auto kMin = std::chrono::duration_cast<seconds>(Time::min().time_since_epoch()) + seconds(1);
  constexpr auto kMax = std::chrono::duration_cast<seconds>(Time::max().time_since_epoch()) - seconds(1);
  if (secs.time_since_epoch() < kMin || secs.time_since_epoch() > kMax) return ParseError::kYear;
  *out = std::chrono::time_point_cast<Time::duration>(secs) +
         std::chrono::duration_cast<Time::duration>(nanoseconds(nanos));
  return ParseError::kNone;
}

ParseError ParseRFC3339(std::string_view s, Time* out) {
  int Y, M, D, h, m, sec;
  if (!Digits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &M) || s[7] != '-' ||
      !Digits(s, 8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &m) || s[16] != ':' || !Digits(s, 17, 2, &sec))
    return ParseError::kSyntax;
  size_t i = 19;
  int64_t nanos = 0;
  if (!Fraction(s, &i, &nanos)) return ParseError::kSyntax;
  int32_t offset = 0;
  if (auto err = ZoneOffset(s, &i, true, &offset); err != ParseError::kNone) return err;
  if (i != s.size()) return ParseError::kSyntax;
  return FromCivil(Y, M, D, h, m, sec, nanos, offset, out);
}

ParseError ParseCivil(std::string_view s, Time* out) {
  int Y, M, D, h = 0, m = 0, sec = 0;
  if (!Digits(s, 0, 4, &Y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &M) || s[7] != '-' ||
      !Digits(s, 8, 2, &D))
    return ParseError::kSyntax;
  size_t i = 10;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
    if (!Digits(s, 11, 2, &h) || s.size() < 19 || s[13] != ':' || !Digits(s, 14, 2, &m) || s[16] != ':' ||
        !Digits(s, 17, 2, &sec))
      return ParseError::kSyntax;
    i = 19;
    if (!Fraction(s, &i, &nanos)) return ParseError::kSyntax;
  }
  int32_t offset = 0;
  if (auto err = ZoneOffset(s, &i, false, &offset); err != ParseError::kNone) return err;
  if (i != s.size()) return ParseError::kSyntax;
  return FromCivil(Y, M, D, h, m, sec, nanos, offset, out);
}

Civil ToCivil(Time t, int32_t offset) {
  auto secs = std::chrono::floor<seconds>(t);
  Civil c;
  c.nanos = static_cast<int32_t>(std::chrono::duration_cast<nanoseconds>(t - secs).count());
  c.offset = offset;
  auto local = secs + seconds(offset);
  auto day = std::chrono::floor<days>(local);
  std::chrono::year_month_day ymd{day};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int64_t tod = (local - day).count();
  c.hour = static_cast<int>(tod / 3600);
  c.minute = static_cast<int>(tod % 3600 / 60);
  c.second = static_cast<int>(tod % 60);
  return c;
}

int32_t LocalOffset(Time t) {
  int64_t secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
  int64_t hour = FloorDiv(secs, 3600);
  uint64_t key = static_cast<uint64_t>(hour + kHourBias);
  // By the hour number itself: consecutive hours (the recent rows a list shows) never
  // share a slot.
  auto& slot = g_slots[static_cast<size_t>(key) & (kSlots - 1)];
  uint64_t v = slot.load(std::memory_order_relaxed);
  if (v != 0 && (v >> 24) == key)
    return static_cast<int32_t>(static_cast<int64_t>(v & 0xFFFFFF) - kOffsetBias);
  int32_t first = SystemOffset(hour * 3600);
  int32_t last = SystemOffset(hour * 3600 + 3599);
  if (first != last) return SystemOffset(secs);
  slot.store((key << 24) | static_cast<uint64_t>(first + kOffsetBias), std::memory_order_relaxed);
  return first;
}

void ResetLocalZone() {
  tzset();
  for (auto& s : g_slots) s.store(0, std::memory_order_relaxed);
}

namespace {

// Writes the field of a directive that needs no look-ahead; false when d is not one.
bool PutField(Out& out, const Civil& c, char d) {
  // The two-digit fields.
  static constexpr std::pair<char, int Civil::*> kTwoDigits[] = {{'m', &Civil::month},
                                                                 {'d', &Civil::day},
                                                                 {'H', &Civil::hour},
                                                                 {'M', &Civil::minute},
                                                                 {'S', &Civil::second}};
  for (const auto& [directive, field] : kTwoDigits) {
    if (d != directive) continue;
    Put2(out, c.*field);
    return true;
  }
  switch (d) {
    case 'Y':
      PutN(out, c.year, 4);
      return true;
    case 'z':
      PutOffset(out, c.offset, false);
      return true;
    case 'Z':
      if (c.offset == 0)
        out.Put('Z');
      else
        PutOffset(out, c.offset, true);
      return true;
    case '%':
      out.Put('%');
      return true;
    case '3':
    case '6':
    case '9': {
      int n = d - '0';
      PutN(out, c.nanos / kPow10[9 - n], n);
      return true;
    }
    default:
      return false;
  }
}

// "%~3", "%~6", "%~9": the fraction to n digits without its trailing zeros, and without
// the dot when nothing is left.
void PutTrimmedFraction(Out& out, int64_t nanos, int n) {
  int64_t v = nanos / kPow10[9 - n];
  if (v == 0) return;
  while (v % 10 == 0) {
    v /= 10;
    --n;
  }
  out.Put('.');
  PutN(out, v, n);
}

}  // namespace

void Append(std::string& s, Time t, std::string_view layout, Zone zone) {
  Out out(s);
  Civil c = ToCivil(t, zone == Zone::kUTC ? 0 : LocalOffset(t));
  for (size_t i = 0; i < layout.size(); ++i) {
    char ch = layout[i];
    if (ch != '%' || i + 1 == layout.size()) {
      out.Put(ch);
      continue;
    }
    char d = layout[++i];
    if (PutField(out, c, d)) continue;
    char next = i + 1 < layout.size() ? layout[i + 1] : '\0';
    if (d == ':' && next == 'z') {
      ++i;
      PutOffset(out, c.offset, true);
    } else if (d == '~' && (next == '3' || next == '6' || next == '9')) {
      ++i;
      PutTrimmedFraction(out, c.nanos, next - '0');
    } else {
      out.Put('%');
      out.Put(d);
    }
  }
}

std::string Format(Time t, std::string_view layout, Zone zone) {
  std::string out;
  out.reserve(layout.size() + 16);
  Append(out, t, layout, zone);
  return out;
}

}  // namespace datetime
