// Text helpers the model and policy readers share; ReadText serves the readers of other
// text files too (the menu data file).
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

// s without leading and trailing blanks, tabs and carriage returns.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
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
