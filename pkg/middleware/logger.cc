// The request log and body buffering steps.
#include <fmt/format.h>
#include <zlib.h>

#include <chrono>

#include "pkg/answer/response.h"
#include "pkg/datetime/datetime.h"
#include "pkg/http/hex.h"
#include "pkg/logging/logging.h"
#include "pkg/middleware/middleware.h"

namespace middleware {

namespace {

// 2024-03-05 14:07:09.12: milliseconds, trailing zeros and a bare point dropped.
constexpr std::string_view kResTimeLayout = "%Y-%m-%d %H:%M:%S%~3";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string that starts at s[i] == '"' (or s.size() when unterminated).
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// Index just past the JSON value that starts at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

// The key (the quoted text) decoded to lower-case ASCII, other characters as '?'.
std::string LowerKey(std::string_view quoted) {
  std::string out;
  std::string_view k = quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0);
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c == '\\' && i + 1 < k.size()) {
      char e = k[++i];
      int v = 0;
      bool ok = e == 'u' && i + 4 < k.size();
      for (size_t j = 1; ok && j <= 4; ++j) {
        int h = http::HexDigit(k[i + j]);
        ok = h >= 0;
        v = v * 16 + h;
      }
      if (ok) {
        i += 4;
        c = v < 128 ? static_cast<char>(v) : '?';
      } else {
        c = e;
      }
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(c);
  }
  return out;
}

bool SecretKey(std::string_view quoted) {
  std::string k = LowerKey(quoted);
  return k.find("password") != std::string::npos || k.find("token") != std::string::npos;
}

// What a request may carry besides passwords and tokens: the mini program's sign-in
// code, an SMS or captcha code, the messenger platform's secret and session key. Whole
// keys only: "code" inside other keys names no secret.
bool RequestSecretKey(std::string_view quoted) {
  if (SecretKey(quoted)) return true;
  std::string k = LowerKey(quoted);
  for (std::string_view s : {"wxsign", "code", "captcha_code", "secret", "session_key"})
    if (k == s) return true;
  return false;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view ct) {
  auto semi = ct.find(';');
  std::string_view m = ct.substr(0, semi);
  while (!m.empty() && IsSpace(m.front())) m.remove_prefix(1);
  while (!m.empty() && IsSpace(m.back())) m.remove_suffix(1);
  std::string out(m);
  for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

template <typename Secret>
std::string MaskJSON(std::string_view s, Secret secret) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t end = SkipString(s, i);
    std::string_view str = s.substr(i, end - i);
    out.append(str);
    i = end;
    size_t k = i;
    while (k < s.size() && IsSpace(s[k])) ++k;
    if (k >= s.size() || s[k] != ':' || !secret(str)) continue;
    ++k;
    while (k < s.size() && IsSpace(s[k])) ++k;
    out.append(s.substr(i, k - i));
    i = SkipValue(s, k);
    out.push_back('"');
    out.append(kMask);
    out.push_back('"');
  }
  return out;
}

}  // namespace

std::string MaskJSONSecrets(std::string_view s) { return MaskJSON(s, SecretKey); }

std::string MaskRequestSecrets(std::string_view s) { return MaskJSON(s, RequestSecretKey); }

std::string MaskURI(std::string_view uri) {
  auto q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view rest = uri.substr(q + 1);
  std::string_view frag;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h);
    rest = rest.substr(0, h);
  }
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    auto eq = part.find('=');
    std::string key;
    http::Unescape(part.substr(0, eq), key, true);
    if (key == "accessToken" && eq != std::string_view::npos) {
      out.append(part.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  out.append(frag);
  return out;
}

http::Handler LoggerWithConfig(LoggerConfig cfg) {
  return [cfg](http::Ctx& c) {
    // Below the info level the entry would be dropped: none of it is gathered.
    if (!Active(c, cfg.AllowedPathPrefixes, cfg.SkippedPathPrefixes) ||
        !logging::L()->Enabled(logging::Level::kInfo)) {
      c.Next();
      return;
    }
    auto start = std::chrono::steady_clock::now();
    const http::Request& r = c.req;
    logging::Fields fields;
    fields.reserve(20);
    fields.push_back(logging::String("client_ip", c.ClientIP()));
    fields.push_back(logging::String("method", r.method));
    fields.push_back(logging::String("path", r.path));
    fields.push_back(logging::String("user_agent", std::string(r.Header("User-Agent"))));
    fields.push_back(logging::String("referer", std::string(r.Header("Referer"))));
    fields.push_back(logging::String("uri", MaskURI(r.target)));
    fields.push_back(logging::String("host", std::string(r.Header("Host"))));
    fields.push_back(logging::String("remote_addr", r.remote_addr));
    fields.push_back(logging::String("proto", r.proto));
    fields.push_back(logging::Int("content_length", r.content_length));
    fields.push_back(logging::String("content_type", std::string(r.Header("Content-Type"))));
    fields.push_back(logging::String("pragma", std::string(r.Header("Pragma"))));

    c.Next();

    if ((r.method == "POST" || r.method == "PUT") && c.has_req_body &&
        static_cast<int64_t>(r.body.size()) <= cfg.MaxOutputRequestBodyLen &&
        MediaType(r.Header("Content-Type")) == "application/json") {
      fields.push_back(logging::String("body", MaskRequestSecrets(r.body)));
    }
    int64_t cost =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    fields.push_back(logging::Int("cost", cost));
    fields.push_back(logging::Int("status", c.res.status));
    fields.push_back(
        logging::String("res_time", datetime::Format(std::chrono::system_clock::now(), kResTimeLayout)));
    fields.push_back(logging::Int("res_size", c.res.Size()));
    if (c.has_res_body && static_cast<int64_t>(c.res.Body().size()) <= cfg.MaxOutputResponseBodyLen) {
      fields.push_back(logging::String("res_body", MaskJSONSecrets(c.res.Body())));
    }
    auto ctx = util::NewTag(c.ctx, "request");
    logging::Context(ctx)->Info(fmt::format("[HTTP] {}-{}-{} ({}ms)", r.path, r.method, c.res.status, cost),
                                std::move(fields));
  };
}

namespace {
enum class Inflated { kOK, kRefused, kBusy };

// Decompresses a gzip stream (one or more members) into out, piece by piece: it stops
// as soon as more than limit bytes come out (kRefused, as for a stream that is not
// gzip or is cut short), and takes every piece from the request's body budget first
// (kBusy when there is no room), so a small body cannot swell past either.
Inflated Gunzip(const http::Request& req, int64_t limit, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Inflated::kRefused;
  std::string_view in = req.body;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  Inflated result = Inflated::kRefused;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    if (static_cast<int64_t>(out->size() + got) > limit) break;
    if (got > 0 && !req.ReserveBody(got)) {
      result = Inflated::kBusy;
      break;
    }
    out->append(buf, got);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        result = Inflated::kOK;
        break;
      }
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) break;
    if (zs.avail_in == 0 && got == 0) break;  // truncated stream
  }
  inflateEnd(&zs);
  return result;
}
}  // namespace

http::Handler CopyBodyWithConfig(CopyBodyConfig cfg) {
  return [cfg](http::Ctx& c) {
    if (!Active(c, cfg.AllowedPathPrefixes, cfg.SkippedPathPrefixes)) {
      c.Next();
      return;
    }
    Inflated got = Inflated::kOK;
    if (c.req.Header("Content-Encoding") == "gzip") {
      std::string plain;
      got = Gunzip(c.req, cfg.MaxContentLen, &plain);
      if (got == Inflated::kOK) c.req.body = std::move(plain);
    } else if (static_cast<int64_t>(c.req.body.size()) > cfg.MaxContentLen) {
      got = Inflated::kRefused;
    }
    if (got == Inflated::kBusy) {
      // As the server answers a body past the budget: the plain 503 envelope, and no
      // error log line, which a stranger could otherwise have written at will.
      static const std::string kBusy =
          "{\"success\":false,\"error\":" +
          errors::As(errors::ServiceUnavailable("Internal Server Error"))->JSON() + "}";
      util::ResJSON(c, 503, kBusy);
      return;
    }
    if (got == Inflated::kRefused) {
      util::ResError(c, errors::RequestEntityTooLarge("Request body too large, limit {} byte", cfg.MaxContentLen));
      return;
    }
    c.has_req_body = true;
    c.Next();
  };
}

}  // namespace middleware
