#include "pkg/http/multipart.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "pkg/http/hex.h"

namespace multipart {
namespace {

constexpr size_t kMaxBoundary = 70;  // RFC 2046 section 5.1.1

bool IsCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool IsWS(char c) { return c == ' ' || c == '\t'; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWS(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (IsCtl(c) || c == ' ' || c >= 0x80) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Reads a quoted-string at s[*i] == '"'. A backslash escapes only '"' and '\'; before any
// other character it stands for itself, because some clients send Windows paths such as
// "C:\dir\a.png" without escaping them, and no client escapes ordinary characters.
bool ReadQuoted(std::string_view s, size_t* i, std::string* out) {
  out->clear();
  for (size_t k = *i + 1; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '"') {
      *i = k + 1;
      return true;
    }
    if (IsCtl(static_cast<unsigned char>(c)) && c != '\t') return false;
    if (c == '\\' && k + 1 < s.size() && (s[k + 1] == '"' || s[k + 1] == '\\')) ++k;
    out->push_back(s[k]);
  }
  return false;  // unterminated
}

// Walks the `; name=value` parameters that follow a header's leading value and calls
// on_param(name, value) for each; on_param returns false to stop. Values are a token-like
// run (lenient: anything but controls, space, ';' and '"') or a quoted-string. Empty
// parameters (";;" or a trailing ';') are skipped. False on a syntax error or a stop.
template <typename F>
bool ForEachParam(std::string_view s, F&& on_param) {
  size_t i = 0;
  std::string value;
  auto skip_ws = [&] {
    while (i < s.size() && IsWS(s[i])) ++i;
  };
  for (;;) {
    skip_ws();
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_ws();
    if (i == s.size() || s[i] == ';') continue;
    const size_t name_start = i;
    while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    const std::string_view name = s.substr(name_start, i - name_start);
    if (name.empty()) return false;
    skip_ws();
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    skip_ws();
    if (i < s.size() && s[i] == '"') {
      if (!ReadQuoted(s, &i, &value)) return false;
    } else {
      const size_t start = i;
      while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (IsCtl(c) || c == ' ' || c == ';' || c == '"') break;
        ++i;
      }
      if (i == start) return false;
      value.assign(s.substr(start, i - start));
    }
    if (!on_param(name, std::move(value))) return false;
  }
}

// Decodes an RFC 5987 ext-value (charset'language'percent-encoded). UTF-8 is kept as it
// is and ISO-8859-1 is converted to UTF-8; other charsets, bad escapes and decoded control
// characters (a NUL would cut a file name short further down) are refused.
bool DecodeExtValue(std::string_view v, std::string* out) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  const std::string_view charset = v.substr(0, q1);
  const bool latin1 = IEquals(charset, "ISO-8859-1");
  if (!latin1 && !IEquals(charset, "UTF-8")) return false;
  out->clear();
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '%') {
      if (i + 2 >= v.size()) return false;
      const int hi = http::HexDigit(v[i + 1]), lo = http::HexDigit(v[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    } else if (c == '\'' || c >= 0x80) {
      return false;
    }
    if (IsCtl(c)) return false;
    if (latin1 && c >= 0x80) {
      out->push_back(static_cast<char>(0xc0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  return true;
}

errors::Err BadDisposition(std::string_view why) {
  return errors::New(fmt::format("multipart: bad Content-Disposition: {}", why));
}

errors::Err ParseDisposition(std::string_view value, Part* part) {
  const size_t semi = value.find(';');
  if (!IEquals(Trim(value.substr(0, semi)), "form-data")) return BadDisposition("not form-data");
  if (semi == std::string_view::npos) return BadDisposition("no name parameter");
  bool has_name = false, has_plain = false, has_ext = false;
  std::string plain, ext;
  std::string_view why;
  const bool ok = ForEachParam(value.substr(semi), [&](std::string_view name, std::string v) {
    bool* seen = nullptr;
    std::string* dst = nullptr;
    if (IEquals(name, "name")) {
      seen = &has_name, dst = &part->name;
    } else if (IEquals(name, "filename")) {
      seen = &has_plain, dst = &plain;
    } else if (IEquals(name, "filename*")) {
      seen = &has_ext, dst = &ext;
    } else {
      return true;  // other parameters carry nothing for a form
    }
    if (*seen) {
      why = "duplicate parameter";
      return false;
    }
    *seen = true;
    *dst = std::move(v);
    return true;
  });
  if (!ok) return BadDisposition(why.empty() ? "malformed parameters" : why);
  if (!has_name) return BadDisposition("no name parameter");
  if (has_ext) {
    // The extended form, when a client sends both, is the exact name (RFC 6266 4.3).
    if (!DecodeExtValue(ext, &part->raw_filename)) return BadDisposition("bad filename*");
  } else if (has_plain) {
    part->raw_filename = std::move(plain);
  }
  part->has_filename = has_ext || has_plain;
  part->filename = LastPathElement(part->raw_filename);
  return {};
}

errors::Err Boundary(std::string_view content_type, std::string_view* boundary, std::string* storage) {
  const size_t semi = content_type.find(';');
  if (!IEquals(Trim(content_type.substr(0, semi)), "multipart/form-data")) {
    return errors::New("multipart: Content-Type is not multipart/form-data");
  }
  bool seen = false, dup = false;
  if (semi != std::string_view::npos &&
      !ForEachParam(content_type.substr(semi), [&](std::string_view name, std::string v) {
        if (!IEquals(name, "boundary")) return true;
        if (seen) {
          dup = true;
          return false;
        }
        seen = true;
        *storage = std::move(v);
        return true;
      })) {
    return errors::New(dup ? "multipart: duplicate boundary in Content-Type"
                           : "multipart: malformed Content-Type parameters");
  }
  if (!seen || storage->empty()) return errors::New("multipart: no boundary in Content-Type");
  if (storage->size() > kMaxBoundary) return errors::New("multipart: boundary longer than 70 characters");
  // Inside quotes a boundary may hold spaces, but it never ends in one (RFC 2046 bchars).
  if (storage->back() == ' ') return errors::New("multipart: boundary ends in a space");
  for (const char c : *storage) {
    if (IsCtl(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      return errors::New("multipart: boundary holds a character that is not printable ASCII");
    }
  }
  *boundary = *storage;
  return {};
}

errors::Err Truncated() { return errors::New("multipart: truncated body"); }
errors::Err MissingClose() { return errors::New("multipart: missing close delimiter"); }
errors::Err MalformedHeader() { return errors::New("multipart: malformed part header"); }

// Reads one part's header lines from body at *pos up to and including the blank line.
errors::Err ReadHeaders(std::string_view body, std::string_view nl, const Options& opts, size_t* pos,
                        Part* part) {
  size_t count = 0;
  bool has_disposition = false, has_type = false;
  // Bounded by the body too, so that a limit near SIZE_MAX cannot wrap around.
  const size_t limit = std::min(opts.max_header_line, body.size()) + nl.size();
  for (;;) {
    const std::string_view window = body.substr(*pos, limit);
    const size_t end = window.find(nl);
    if (end == std::string_view::npos) {
      if (window.size() < limit) return Truncated();
      return errors::New(
          fmt::format("multipart: part header line longer than {} bytes", opts.max_header_line));
    }
    const std::string_view line = window.substr(0, end);
    *pos += end + nl.size();
    if (line.empty()) break;
    if (++count > opts.max_headers) {
      return errors::New(fmt::format("multipart: part has more than {} headers", opts.max_headers));
    }
    for (const char c : line) {
      if (IsCtl(static_cast<unsigned char>(c)) && c != '\t') return MalformedHeader();
    }
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return MalformedHeader();
    const std::string_view name = line.substr(0, colon);
    for (const char c : name) {
      // Also refuses a folded continuation line, which starts with white space.
      if (c <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return MalformedHeader();
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    if (IEquals(name, "Content-Disposition")) {
      if (has_disposition) return BadDisposition("duplicate header");
      has_disposition = true;
      RETURN_IF_ERROR(ParseDisposition(value, part));
    } else if (IEquals(name, "Content-Type")) {
      if (has_type) return MalformedHeader();
      has_type = true;
      part->content_type = value;
    }
  }
  if (!has_disposition) return BadDisposition("missing");
  return {};
}

// Opening line: "--" boundary, optional padding, line end. It starts the body or a line
// of the preamble; a line that merely begins with the boundary is preamble. Sets *nl to
// the line end it uses and *pos past it; leaves *nl empty for a form without parts.
errors::Err FindOpening(std::string_view body, std::string_view dash, const Options& opts, size_t* pos,
                        std::string_view* nl) {
  for (;;) {
    if (body.substr(*pos).starts_with(dash)) {
      size_t k = *pos + dash.size();
      while (k < body.size() && IsWS(body[k])) ++k;
      const std::string_view rest = body.substr(k);
      if (rest.starts_with("--")) return {};
      if (rest.empty()) return MissingClose();
      if (rest.starts_with("\r\n")) {
        *nl = "\r\n";
      } else if (rest.starts_with("\n")) {
        if (!opts.bare_lf) return errors::New("multipart: boundary line ends in a bare LF");
        *nl = "\n";
      }
      if (!nl->empty()) {
        *pos = k + nl->size();
        return {};
      }
    }
    *pos = body.find('\n', *pos);
    if (*pos == std::string_view::npos) return errors::New("multipart: no opening boundary line");
    ++*pos;
  }
}

errors::Err ParseInto(std::string_view content_type, std::string_view body, const Options& opts, Form* form) {
  std::string_view boundary;
  std::string boundary_storage;
  RETURN_IF_ERROR(Boundary(content_type, &boundary, &boundary_storage));

  std::string delimiter = "\r\n--";
  delimiter.append(boundary);
  const std::string_view dash = std::string_view(delimiter).substr(2);
  std::string_view nl;
  size_t pos = 0;
  RETURN_IF_ERROR(FindOpening(body, dash, opts, &pos, &nl));
  if (nl.empty()) return {};                  // a form without parts
  if (nl.size() == 1) delimiter.erase(0, 1);  // "\n--boundary"

  for (;;) {
    if (pos == body.size()) return MissingClose();
    if (form->parts.size() == opts.max_parts) {
      return errors::New(fmt::format("multipart: more than {} parts", opts.max_parts));
    }
    Part& part = form->parts.emplace_back();
    RETURN_IF_ERROR(ReadHeaders(body, nl, opts, &pos, &part));
    // The content runs to the next delimiter: line end, "--", boundary, then "--" (close)
    // or padding and a line end. Anything else after the boundary text is content.
    for (size_t from = pos;;) {
      const size_t d = body.find(delimiter, from);
      if (d == std::string_view::npos) return Truncated();
      size_t k = d + delimiter.size();
      if (body.substr(k).starts_with("--")) {
        part.data = body.substr(pos, d - pos);
        return {};  // the epilogue is ignored
      }
      while (k < body.size() && IsWS(body[k])) ++k;
      if (k == body.size()) return MissingClose();
      if (body.substr(k).starts_with(nl)) {
        part.data = body.substr(pos, d - pos);
        pos = k + nl.size();
        break;
      }
      from = d + 1;
    }
  }
}

}  // namespace

errors::Result<Form> Parse(std::string_view content_type, std::string_view body, const Options& opts) {
  Form form;
  RETURN_IF_ERROR(ParseInto(content_type, body, opts, &form));
  return form;
}

const Part* Form::File(std::string_view name) const {
  for (const Part& p : parts) {
    if (p.has_filename && p.name == name) return &p;
  }
  return nullptr;
}

std::optional<std::string_view> Form::Value(std::string_view name) const {
  for (const Part& p : parts) {
    if (!p.has_filename && p.name == name) return p.data;
  }
  return std::nullopt;
}

std::string_view LastPathElement(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

}  // namespace multipart
