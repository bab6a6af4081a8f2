// Cross-origin resource sharing.
#include <algorithm>

#include "pkg/middleware/middleware.h"

namespace middleware {

namespace {

// The separator goes before each element but the first, so {"get","post"} with upper gives
// "GET,POST". An empty list gives an empty string, which Serve takes as a header not to send.
std::string Join(const Strings& v, std::string_view sep, bool upper) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.append(sep);
    out.append(v[i]);
  }
  if (upper) {
    // toupper is undefined for negative values, so a char that may be signed goes through unsigned
    // char first.
    for (auto& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// CORSWithConfig fills it once; afterwards requests share it through const methods, so it needs no
// lock.
struct Cors {
  bool allow_all = false;
  Strings origins;                                       // exact matches, lower case
  std::vector<std::pair<std::string, std::string>> wild;  // prefix, suffix
  bool credentials = false;
  std::string allow_methods, allow_headers, expose_headers;
  int64_t max_age = 0;

  bool Allowed(std::string_view origin) const {
    if (allow_all) return true;
    std::string o = Lower(origin);
    if (std::find(origins.begin(), origins.end(), o) != origins.end()) return true;
    for (const auto& [pre, suf] : wild) {
      if (o.size() >= pre.size() + suf.size() && o.starts_with(pre) && o.ends_with(suf)) return true;
    }
    return false;
  }

  void Serve(http::Ctx& c) const {
    std::string_view origin = c.req.Header("Origin");
    if (origin.empty()) {
      c.Next();
      return;
    }
    std::string_view host = c.req.Header("Host");
    if (origin == "http://" + std::string(host) || origin == "https://" + std::string(host)) {
      c.Next();
      return;
    }
    if (!Allowed(origin)) {
      c.AbortWithStatus(403);
      return;
    }
    auto& res = c.res;
    if (credentials) res.SetHeader("Access-Control-Allow-Credentials", "true");
    if (allow_all)
      res.SetHeader("Access-Control-Allow-Origin", "*");
    else {
      // The caller's own origin is echoed, not the pattern it matched. The answer then differs by
      // origin, so Vary keeps a cache from giving it to another one.
      res.SetHeader("Access-Control-Allow-Origin", std::string(origin));
      res.AddHeader("Vary", "Origin");
    }
    // OPTIONS from an allowed origin ends here with 204, even when the router has a handler for
    // it.
    if (c.req.method == "OPTIONS") {
      if (!allow_methods.empty()) res.SetHeader("Access-Control-Allow-Methods", allow_methods);
      if (!allow_headers.empty()) res.SetHeader("Access-Control-Allow-Headers", allow_headers);
      if (max_age > 0) res.SetHeader("Access-Control-Max-Age", std::to_string(max_age));
      if (!allow_all) {
        res.AddHeader("Vary", "Access-Control-Request-Method");
        res.AddHeader("Vary", "Access-Control-Request-Headers");
      }
      c.AbortWithStatus(204);
      return;
    }
    if (!expose_headers.empty()) res.SetHeader("Access-Control-Expose-Headers", expose_headers);
    c.Next();
  }
};

// Refuses conflicting settings and origins of a scheme that is not allowed.
errors::Err CheckOrigins(const CORSConfig& cfg) {
  if (cfg.AllowAllOrigins && !cfg.AllowOrigins.empty())
    return errors::New("conflict settings: all origins are allowed. AllowOriginFunc or AllowOrigins is not needed");
  if (!cfg.AllowAllOrigins && cfg.AllowOrigins.empty()) return errors::New("conflict settings: all origins disabled");
  Strings schemas = {"http://", "https://"};
  if (cfg.AllowBrowserExtensions) {
    for (const char* s : {"chrome-extension://", "safari-extension://", "moz-extension://", "ms-browser-extension://"})
      schemas.emplace_back(s);
  }
  if (cfg.AllowWebSockets) {
    schemas.emplace_back("ws://");
    schemas.emplace_back("wss://");
  }
  if (cfg.AllowFiles) schemas.emplace_back("file://");
  for (const auto& o : cfg.AllowOrigins) {
    // Patterns skip the scheme test; CORSWithConfig sorts them out.
    if (o.find('*') != std::string::npos) continue;
    bool ok = std::any_of(schemas.begin(), schemas.end(), [&](const std::string& s) { return o.starts_with(s); });
    if (!ok) return errors::New("bad origin: origins must contain '*' or include " + Join(schemas, ",", false));
  }
  return {};
}

}  // namespace

errors::Result<http::Handler> CORSWithConfig(const CORSConfig& cfg) {
  // Tested before CheckOrigins, so a disabled section with no origins is no error.
  if (!cfg.Enable) return http::Handler([](http::Ctx& c) { c.Next(); });
  RETURN_IF_ERROR(CheckOrigins(cfg));
  auto cors = std::make_shared<Cors>();
  cors->allow_all = cfg.AllowAllOrigins;
  for (const auto& o : cfg.AllowOrigins) {
    // Must come before the search for a star, or a lone "*" would count as a pattern and be
    // dropped without AllowWildcard.
    if (o == "*") {
      cors->allow_all = true;
      continue;
    }
    auto star = o.find('*');
    if (star != std::string::npos) {
      if (!cfg.AllowWildcard) continue;
      if (o.find('*', star + 1) != std::string::npos) return errors::New("only one * is allowed");
      // Lower case on both sides: Allowed lowers the incoming origin before comparing.
      cors->wild.emplace_back(Lower(o.substr(0, star)), Lower(o.substr(star + 1)));
      continue;
    }
    cors->origins.push_back(Lower(o));
  }
  cors->credentials = cfg.AllowCredentials;
  cors->allow_methods = Join(cfg.AllowMethods, ",", true);
  cors->allow_headers = Join(cfg.AllowHeaders, ",", false);
  cors->expose_headers = Join(cfg.ExposeHeaders, ",", false);
  cors->max_age = cfg.MaxAge;
  // The captured shared_ptr keeps the settings alive as long as a copy of the handler exists.
  return http::Handler([cors](http::Ctx& c) { cors->Serve(c); });
}

}  // namespace middleware
