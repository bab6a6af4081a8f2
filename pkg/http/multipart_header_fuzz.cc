// Fuzz target for the header side of the multipart reader: part header lines and their
// Content-Disposition parameters, the Content-Type's boundary parameter, and boundary
// texts themselves. The first byte picks the mode; the body around the fuzzed text is
// well formed, so every input reaches the code under test.
//   0: the rest is one part's header block (lines as given), between fixed boundaries.
//      A part that reads is written back with plain quoted parameters and reads the same.
//   1: the rest is a boundary, sent quoted: it is accepted exactly when it has 1 to 70
//      printable ASCII characters not ending in a space, and then delimits the parts.
//   2: the rest is the Content-Type value, over a body delimited by "AaB03x".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/http/multipart.h"
#include "test/fuzz.h"

namespace {

using fuzz::Check;
using fuzz::Quote;

constexpr std::string_view kContent = "part content\r\n-- not a delimiter";

std::string Body(std::string_view boundary, std::string_view headers) {
  std::string b = "preamble\r\n--";
  b.append(boundary).append("\r\n").append(headers).append("\r\n\r\n").append(kContent);
  b.append("\r\n--").append(boundary).append(
      "\r\nContent-Disposition: form-data; name=\"second\"\r\n\r\n2\r\n--");
  b.append(boundary).append("--\r\n");
  return b;
}

void CheckPart(const multipart::Part& p) {
  Check(p.has_filename || p.raw_filename.empty(), "a file name without a filename parameter");
  Check(p.filename == multipart::LastPathElement(p.raw_filename), "file name not reduced");
  Check(p.filename.find_first_of("/\\") == std::string::npos, "file name keeps a separator");
  for (const char c : p.raw_filename + p.name)
    Check((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\t', "control character in a name");
}

void Headers(std::string_view block) {
  const std::string body = Body("b0undary", block);
  multipart::Options opts;
  opts.max_header_line = 256;
  opts.max_headers = 6;
  auto parsed = multipart::Parse("multipart/form-data; boundary=b0undary", body, opts);
  if (!parsed.ok()) return;
  const multipart::Form& form = *parsed;
  // Unless the block ends the header early or holds a delimiter, the parts stay where they are.
  const std::string framed = "\r\n" + std::string(block) + "\r\n";
  if (framed.find("\r\n\r\n") == std::string::npos && framed.find("\r\n--b0undary") == std::string::npos) {
    Check(form.parts.size() == 2 && form.parts[0].data == kContent && form.parts[1].name == "second",
          "the header block moved the part boundaries");
  }
  const multipart::Part& p = form.parts[0];
  CheckPart(p);

  std::string again = "Content-Disposition: form-data; name=" + Quote(p.name);
  if (p.has_filename) again += "; filename=" + Quote(p.raw_filename);
  if (!p.content_type.empty()) again.append("\r\nContent-Type: ").append(p.content_type);
  const std::string body2 = Body("b0undary", again);
  multipart::Options loose;
  loose.max_header_line = 1 << 20;
  auto read_back = multipart::Parse("multipart/form-data; boundary=b0undary", body2, loose);
  if (!read_back.ok()) {
    std::fprintf(stderr, "%s\n%s\n", again.c_str(), read_back.err().Message().c_str());
    Check(false, "the header written back does not read");
  }
  const multipart::Form& back = *read_back;
  const multipart::Part& q = back.parts.at(0);
  Check(q.name == p.name && q.has_filename == p.has_filename && q.raw_filename == p.raw_filename &&
            q.content_type == p.content_type,
        "the part changed on the way back");
}

void Boundary(std::string_view boundary) {
  bool valid = !boundary.empty() && boundary.size() <= 70 && boundary.back() != ' ';
  for (const char c : boundary) valid = valid && c >= 0x20 && c < 0x7f;
  const std::string body = Body(boundary, "Content-Disposition: form-data; name=\"first\"");
  const auto parsed = multipart::Parse("multipart/form-data; boundary=" + Quote(boundary), body, {});
  Check(parsed.ok() == valid, valid ? "a valid boundary was refused" : "an invalid boundary was accepted");
  if (!parsed.ok()) return;
  const multipart::Form& form = *parsed;
  // The content holds "\r\n-- not a delimiter": a boundary may not occur there.
  if (std::string(kContent).find("\r\n--" + std::string(boundary)) != std::string::npos) return;
  Check(form.parts.size() == 2 && form.parts[0].name == "first" && form.parts[0].data == kContent &&
            form.parts[1].data == "2",
        "the boundary does not delimit the parts");
}

void ContentType(std::string_view value) {
  const std::string body = Body("AaB03x", "Content-Disposition: form-data; name=\"first\"");
  const auto parsed = multipart::Parse(value, body, {});
  if (!parsed.ok()) return;
  const multipart::Form& form = *parsed;
  // Read with some other boundary, the body has no opening line or parts of its own.
  Check(form.parts.size() == 2 && form.parts[0].data == kContent, "parts other than the body's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Headers(rest);
      break;
    case 1:
      Boundary(rest);
      break;
    default:
      ContentType(rest);
      break;
  }
  return 0;
}
