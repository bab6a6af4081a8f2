// Fuzz target for the multipart reader. Input: one byte of option flags, the Content-Type
// value up to the first '\n', then the body. A form that reads must keep its parts inside
// the body, reduce every file name, and read back the same after writing it out again
// with a fresh boundary.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/http/multipart.h"
#include "test/fuzz.h"

namespace {

using fuzz::Check;
using fuzz::Quote;

// A boundary whose delimiter occurs in no part's content.
std::string FreshBoundary(const multipart::Form& form) {
  for (int n = 0;; ++n) {
    const std::string b = "fz" + std::to_string(n);
    bool used = false;
    for (const auto& p : form.parts) used = used || p.data.find("--" + b) != std::string_view::npos;
    if (!used) return b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view content_type = rest.substr(0, nl);
  const std::string_view body = rest.substr(nl + 1);

  multipart::Options opts;
  opts.bare_lf = data[0] & 1;
  if (data[0] & 2) {
    opts.max_header_line = 64;
    opts.max_headers = 3;
    opts.max_parts = 4;
  }
  auto parsed = multipart::Parse(content_type, body, opts);
  if (!parsed.ok()) return 0;
  const multipart::Form& form = *parsed;
  Check(form.parts.size() <= opts.max_parts);
  for (const auto& p : form.parts) {
    Check(p.data.data() >= body.data() && p.data.data() + p.data.size() <= body.data() + body.size());
    Check(p.has_filename || p.raw_filename.empty());
    Check(p.filename == multipart::LastPathElement(p.raw_filename));
    Check(p.filename.find_first_of("/\\") == std::string::npos);
    for (const char c : p.raw_filename + p.name) Check(static_cast<unsigned char>(c) >= 0x20 || c == '\t');
  }

  const std::string boundary = FreshBoundary(form);
  std::string again;
  for (const auto& p : form.parts) {
    again += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + Quote(p.name);
    if (p.has_filename) again += "; filename=" + Quote(p.raw_filename);
    again += "\r\n";
    if (!p.content_type.empty()) again.append("Content-Type: ").append(p.content_type).append("\r\n");
    again.append("\r\n").append(p.data).append("\r\n");
  }
  again += "--" + boundary + "--\r\n";
  multipart::Options loose;
  loose.max_header_line = 1 << 20;
  auto reparsed = multipart::Parse("multipart/form-data; boundary=" + boundary, again, loose);
  Check(reparsed.ok());
  const multipart::Form& back = *reparsed;
  Check(back.parts.size() == form.parts.size());
  for (size_t i = 0; i < back.parts.size(); ++i) {
    const auto &a = form.parts[i], &b = back.parts[i];
    Check(a.name == b.name && a.has_filename == b.has_filename && a.raw_filename == b.raw_filename &&
          a.content_type == b.content_type && a.data == b.data);
  }
  return 0;
}
