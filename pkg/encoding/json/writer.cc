/*
 * Turns strings, times and numbers into JSON text appended to the caller's buffer. AppendString
 * copies runs of plain bytes in one go and stops only for bytes it must escape or check as UTF-8.
 * The Writer's number methods share one pattern: Sep writes a comma if a value came before, the
 * value follows, and need_sep_ is set for the next one.
 */
#include "pkg/encoding/json/writer.h"

#include <charconv>
#include <cmath>

#include "pkg/datetime/datetime.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // C0 and C1 are left out because they could only start overlong forms. Above F4 the code points
  // would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // Below 90 the sequence is overlong; after F4, a second byte above 8F would pass U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // start is the first byte not yet copied. Each escape flushes the run before it, then moves
  // start past the escaped input; forgetting either would lose or repeat text.
  size_t start = 0;
  auto flush = [&](size_t i) {
    if (i > start) out.append(s.data() + start, i - start);
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    // Only one byte is skipped, so a cut-off sequence such as E2 80 gives two replacement
    // characters, and a valid character after it is still read.
    if (n == 0) {  // invalid byte: the replacement character
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    // Valid multi-byte characters join the current run and are copied unescaped.
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

void AppendTime(std::string& out, TimePoint t) {
  out.push_back('"');
  datetime::AppendRFC3339(out, t);
  out.push_back('"');
}

namespace {
template <typename N>
void AppendNumber(std::string& out, N v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

Writer& Writer::Int(int64_t v) {
  Sep();
  AppendNumber(out_, v);
  need_sep_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Sep();
  AppendNumber(out_, v);
  need_sep_ = true;
  return *this;
}

Writer& Writer::Double(double v) {
  Sep();
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) {
    out_.append("null");
  } else if (v == 0 && std::signbit(v)) {
    out_.append("-0.0");  // "-0" reads back as the integer 0 and would lose the sign
  } else {
    char buf[32];
    // Without a format, to_chars writes the shortest text that reads back as the same double: 0.1
    // stays 0.1, and 1.0 becomes 1. At most 24 characters are needed.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  need_sep_ = true;
  return *this;
}

}  // namespace json
