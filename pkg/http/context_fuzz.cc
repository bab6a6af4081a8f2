// Fuzz target for percent-decoding: Unescape and ParseQueryString. Decoding fails only
// on a '%' without two hex digits; what decodes is what a plain encoder of the decoded
// bytes decodes to; query pairs survive being encoded and parsed again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/http/context.h"

namespace {

// Every byte as %XX.
std::string Encode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool WellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && !(i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]))) return false;
  return true;
}

void CheckUnescape(std::string_view in, bool plus_space) {
  std::string out;
  bool ok = http::Unescape(in, out, plus_space);
  if (ok != WellFormed(in)) __builtin_trap();
  if (!ok) return;
  std::string back;
  if (!http::Unescape(Encode(out), back, plus_space) || back != out) __builtin_trap();
  if (in.find('%') == std::string_view::npos && (!plus_space || in.find('+') == std::string_view::npos) &&
      out != in)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckUnescape(in, false);
  CheckUnescape(in, true);

  const auto pairs = http::ParseQueryString(in);
  std::string raw;
  for (const auto& [k, v] : pairs) {
    if (!raw.empty()) raw.push_back('&');
    raw += Encode(k) + "=" + Encode(v);
  }
  if (http::ParseQueryString(raw) != pairs) __builtin_trap();
  return 0;
}
