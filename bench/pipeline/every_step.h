// What the pipeline benchmarks share: settings that turn every global step on, and
// access-control hooks for a signed-in console user with one role whom the policy
// allows everything.
#pragma once

#include <memory>
#include <string>

#include "pkg/answer/response.h"
#include "pkg/auth/auth.h"
#include "pkg/middleware/middleware.h"

namespace bench {

// The bearer token the hooks accept.
inline constexpr std::string_view kBenchToken = "bench-token";

// CORS, rate limiting (with limits never reached) and, unless request_log is off for
// /api/, the request log; the other steps are always on.
inline void EnableEveryStep(middleware::GlobalConfig& cfg, bool request_log) {
  cfg.CORS.Enable = true;
  cfg.CORS.AllowAllOrigins = true;
  cfg.RateLimiter.Enable = true;
  cfg.RateLimiter.Period = 1;
  cfg.RateLimiter.MaxRequestsPerIP = 1'000'000'000;
  cfg.RateLimiter.MaxRequestsPerUser = 1'000'000'000;
  if (!request_log) cfg.Logger.SkippedPathPrefixes = {"/api/"};
}

struct AllowAll : middleware::Enforcer {
  errors::Err Enforce(std::string_view, std::string_view, std::string_view, bool* allowed) const override {
    *allowed = true;
    return {};
  }
};

// ParseUserID accepts kBenchToken as user-1 with role-1, so that the policy step asks
// the (allow-all) enforcer. Metrics are left to the caller.
inline middleware::GlobalHooks UserHooks() {
  middleware::GlobalHooks hooks;
  hooks.ParseUserID = [](http::Ctx& c, std::string* subject) -> errors::Err {
    if (util::GetToken(c) != kBenchToken) return errors::New("invalid token");
    c.ctx = auth::NewUserCache(c.ctx, auth::UserCache{{"role-1"}});
    *subject = R"({"id":"user-1","type":"SYSTEM"})";
    return {};
  };
  std::shared_ptr<const middleware::Enforcer> enforcer = std::make_shared<AllowAll>();
  hooks.GetEnforcer = [enforcer] { return enforcer; };
  return hooks;
}

}  // namespace bench
