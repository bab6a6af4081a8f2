// Text helpers the model and policy readers share; Trim and ReadText serve the readers
// of other text too (the sign-in form, the menu data file).
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace policy {

// s without the leading and trailing characters of blanks (by default blanks, tabs and
// carriage returns).
inline std::string_view Trim(std::string_view s, std::string_view blanks = " \t\r") {
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Takes the next line of *text that is neither blank nor a '#' comment, trimmed, into
// *line, counting every line taken in *line_no; false at the end of the text.
inline bool NextLine(std::string_view* text, int* line_no, std::string_view* line) {
  while (!text->empty()) {
    ++*line_no;
    size_t nl = text->find('\n');
    *line = Trim(text->substr(0, nl));
    text->remove_prefix(nl == std::string_view::npos ? text->size() : nl + 1);
    if (!line->empty() && line->front() != '#') return true;
  }
  return false;
}

// The whole text of the file at path; what names the file in errors ("model file").
inline errors::Result<std::string> ReadText(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New(fmt::format("open {} {}: {}", what, path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::New(fmt::format("read {} {}", what, path));
  return ss.str();
}

}  // namespace policy
