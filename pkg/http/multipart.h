// multipart/form-data reader (RFC 7578 over RFC 2046). The request body is already
// buffered in memory, so parts are views into it: nothing of a file's content is copied,
// and the body must outlive the Form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace multipart {

struct Options {
  size_t max_header_line = 8192;  // bytes of one part header line, line ending excluded
  size_t max_headers = 16;        // header lines per part
  size_t max_parts = 1000;        // parts per body
  // Accept a body whose lines end in a bare LF. The choice is made once, by the line
  // ending of the opening boundary line, so a CRLF body is never split at a bare LF.
  bool bare_lf = true;
};

struct Part {
  std::string name;           // form field name from Content-Disposition
  bool has_filename = false;  // a `filename` or `filename*` parameter was present
  std::string raw_filename;   // the client's file name, unquoted (and percent-decoded for filename*)
  std::string filename;       // LastPathElement(raw_filename); may be "", "." or "..": callers refuse those
  std::string_view content_type;  // the part's Content-Type as sent; empty when absent
  std::string_view data;          // the part's content, a view into the body
};

struct Form {
  std::vector<Part> parts;  // in body order

  // The first part of that field name that carries a file name, or null.
  const Part* File(std::string_view name) const;
  // The content of the first part of that field name without a file name.
  std::optional<std::string_view> Value(std::string_view name) const;
};

// Reads body as multipart/form-data with the boundary named in content_type (the
// request's Content-Type value); the parts view body. The error text says what is
// malformed; the error carries no stack.
errors::Result<Form> Parse(std::string_view content_type, std::string_view body, const Options& opts);

// The part of name after its last '/' or '\' (both, since clients on either kind of
// system send paths). "x/y/z.png" -> "z.png", "..\\z.png" -> "z.png", ".." -> "..", "a/" -> "".
std::string_view LastPathElement(std::string_view name);

}  // namespace multipart
