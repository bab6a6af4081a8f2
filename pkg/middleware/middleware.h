// The request steps every request passes before its handler, each built once from its
// settings and shared by all requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/context.h"
#include "pkg/middleware/enforcer.h"
#include "pkg/middleware/options.h"
#include "pkg/redisx/redisx.h"

namespace http {
class Router;
}

namespace middleware {

// Plain byte-prefix tests of the URL path. An empty list: skipped is false, allowed true.
bool SkippedPathPrefixes(const http::Ctx& c, const Strings& prefixes);
bool AllowedPathPrefixes(const http::Ctx& c, const Strings& prefixes);
// Allowed and not skipped.
bool Active(const http::Ctx& c, const Strings& allowed, const Strings& skipped);

// ---- panic recovery
http::Handler RecoveryWithConfig(RecoveryConfig cfg);

// ---- CORS
// Checks the settings; a conflict is an error that stops the start.
errors::Result<http::Handler> CORSWithConfig(const CORSConfig& cfg);

// ---- trace identifier
http::Handler TraceWithConfig(TraceConfig cfg);

// ---- request log
http::Handler LoggerWithConfig(LoggerConfig cfg);
// The mask that replaces secrets in logged bodies and URIs.
inline constexpr std::string_view kMask = "******";
// The JSON text with the value of every member whose key contains "password" or "token"
// (any case, any depth) replaced by the mask. Text that is not JSON is masked the same
// way as far as it can be read.
std::string MaskJSONSecrets(std::string_view json);
// A request body masked as above, and also the members whose whole key is "wxSign",
// "code", "captcha_code", "secret" or "session_key" (any case): sign-in codes, SMS and
// captcha codes, platform secrets.
std::string MaskRequestSecrets(std::string_view json);
// The request URI with the value of the accessToken query parameter masked.
std::string MaskURI(std::string_view uri);

// ---- body buffering
http::Handler CopyBodyWithConfig(CopyBodyConfig cfg);

// ---- authentication
// The subject text of the request's token ({"id":..,"type":..}), or an error.
using ParseUserIDFunc = std::function<errors::Err(http::Ctx& c, std::string* subject)>;
using SkipperFunc = std::function<bool(http::Ctx& c)>;
struct AuthConfig {
  Strings AllowedPathPrefixes;
  Strings SkippedPathPrefixes;
  SkipperFunc Skipper;
  ParseUserIDFunc ParseUserID;
};
http::Handler AuthWithConfig(AuthConfig cfg);

// ---- rate limiting
class RateLimiterStore {
 public:
  virtual ~RateLimiterStore() = default;
  // Whether one more request of identifier is allowed now.
  virtual errors::Result<bool> Allow(const util::Context& ctx, const std::string& identifier,
                                     int64_t period_seconds, int64_t max_requests) = 0;
};
// Token buckets in memory: capacity max_requests, one token back per period; idle
// entries expire after `expiration` seconds, swept every `cleanup_interval` seconds.
std::shared_ptr<RateLimiterStore> NewMemoryRateLimiterStore(int64_t expiration_seconds,
                                                            int64_t cleanup_interval_seconds);
// A cell-rate limiter kept in Redis, run as one script on the server.
std::shared_ptr<RateLimiterStore> NewRedisRateLimiterStore(const redisx::Options& opts);

// The step with its settings; store, when given, is used instead of Store's.
http::Handler RateLimiterWithConfig(RateLimiterConfig cfg, std::shared_ptr<RateLimiterStore> store = nullptr);

// ---- policy enforcement
using GetEnforcerFunc = std::function<std::shared_ptr<const Enforcer>()>;
using GetSubjectsFunc = std::function<std::vector<std::string>(http::Ctx& c)>;
struct PolicyConfig {
  Strings AllowedPathPrefixes;
  Strings SkippedPathPrefixes;
  bool Disable = false;
  SkipperFunc Skipper;          // extra pass-through test
  GetEnforcerFunc GetEnforcer;  // none: every request is refused
  GetSubjectsFunc GetSubjects;  // default: the role IDs of the context's user cache
};
http::Handler PolicyWithConfig(PolicyConfig cfg);
// The refusal of the policy step (403, id com.policy.denied).
errors::Err ErrPolicyDenied();

// ---- static files (for requests that matched no route)
struct StaticConfig {
  Strings SkippedPathPrefixes;
  std::string Root;
};
http::Handler StaticWithConfig(StaticConfig cfg);

// ---- installing the chain
struct GlobalHooks {
  ParseUserIDFunc ParseUserID;
  GetEnforcerFunc GetEnforcer;
  http::Handler Metrics;  // the metrics step when metrics are on, else empty
};
// The settings of the global steps, the configuration's sections as they are. Their
// allowed lists and the access-control functions are not read from here: UseGlobalSteps
// sets them from the route prefixes and the hooks.
struct GlobalConfig {
  CORSConfig CORS;
  TraceConfig Trace;
  LoggerConfig Logger;
  CopyBodyConfig CopyBody;
  AuthSettings Auth;
  RateLimiterConfig RateLimiter;
  PolicySettings Policy;
};
// Installs, in order: CORS (when enabled), trace, request log, body buffering,
// authentication, rate limiting (when enabled), policy, then the metrics step when given.
// The route prefixes are every step's allowed list. Recovery goes first and the
// static-file step last; the caller installs those two.
errors::Err UseGlobalSteps(http::Router& router, GlobalConfig cfg, const Strings& prefixes,
                           const GlobalHooks& hooks);

}  // namespace middleware
