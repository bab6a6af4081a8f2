// What the fuzz targets share: a check that stops the run, and the quoted form of a text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace fuzz {

// Stops the run with what on standard error when ok is false: a crash the fuzzer keeps
// the input of.
inline void Check(bool ok, const char* what = "check failed") {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  __builtin_trap();
}

// s in double quotes, with '"' and '\' escaped by a backslash.
inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace fuzz
