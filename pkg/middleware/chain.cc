// Installing the global steps in their fixed order.
#include "internal/config/config.h"
#include "pkg/http/router.h"
#include "pkg/middleware/middleware.h"

namespace middleware {

http::Handler Recovery(const config::Config& cfg) {
  return RecoveryWithConfig({.Skip = cfg.Middleware.Recovery.Skip, .Debug = cfg.General.Debug});
}

errors::Err UseGlobalSteps(http::Router& router, const config::Config& cfg, const Strings& prefixes,
                           const GlobalHooks& hooks) {
  const auto& m = cfg.Middleware;
  if (m.CORS.Enable) {
    http::Handler cors;
    if (auto err = CORSWithConfig(m.CORS, &cors)) return err;
    router.Use(std::move(cors));
  }
  router.Use(TraceWithConfig({
      .AllowedPathPrefixes = prefixes,
      .SkippedPathPrefixes = m.Trace.SkippedPathPrefixes,
      .RequestHeaderKey = m.Trace.RequestHeaderKey,
      .ResponseTraceKey = m.Trace.ResponseTraceKey,
  }));
  router.Use(LoggerWithConfig({
      .AllowedPathPrefixes = prefixes,
      .SkippedPathPrefixes = m.Logger.SkippedPathPrefixes,
      .MaxOutputRequestBodyLen = m.Logger.MaxOutputRequestBodyLen,
      .MaxOutputResponseBodyLen = m.Logger.MaxOutputResponseBodyLen,
  }));
  router.Use(CopyBodyWithConfig({
      .AllowedPathPrefixes = prefixes,
      .SkippedPathPrefixes = m.CopyBody.SkippedPathPrefixes,
      .MaxContentLen = m.CopyBody.MaxContentLen,
  }));
  router.Use(AuthWithConfig({
      .AllowedPathPrefixes = prefixes,
      .SkippedPathPrefixes = m.Auth.SkippedPathPrefixes,
      .RootID = cfg.General.Root.ID,
      .Skipper = nullptr,
      .ParseUserID = hooks.ParseUserID,
  }));
  if (m.RateLimiter.Enable) {
    router.Use(RateLimiterWithConfig({
        .Enable = true,
        .AllowedPathPrefixes = prefixes,
        .SkippedPathPrefixes = m.RateLimiter.SkippedPathPrefixes,
        .Period = m.RateLimiter.Period,
        .MaxRequestsPerIP = m.RateLimiter.MaxRequestsPerIP,
        .MaxRequestsPerUser = m.RateLimiter.MaxRequestsPerUser,
        .StoreType = m.RateLimiter.Store.Type,
        .MemoryExpiration = m.RateLimiter.Store.Memory.Expiration,
        .MemoryCleanupInterval = m.RateLimiter.Store.Memory.CleanupInterval,
        .Redis = {.Addr = m.RateLimiter.Store.Redis.Addr,
                  .Username = m.RateLimiter.Store.Redis.Username,
                  .Password = m.RateLimiter.Store.Redis.Password,
                  .DB = m.RateLimiter.Store.Redis.DB},
        .Store = nullptr,
    }));
  }
  router.Use(PolicyWithConfig({
      .AllowedPathPrefixes = prefixes,
      .SkippedPathPrefixes = m.Policy.SkippedPathPrefixes,
      .Disable = m.Policy.Disable,
      .Skipper = nullptr,
      .GetEnforcer = hooks.GetEnforcer,
      .GetSubjects = nullptr,
  }));
  if (hooks.Metrics) router.Use(hooks.Metrics);
  return {};
}

void UseStatic(http::Router& router, const config::Config& cfg, const Strings& prefixes) {
  if (cfg.Middleware.Static.Dir.empty()) return;
  router.Use(StaticWithConfig({.SkippedPathPrefixes = prefixes, .Root = cfg.Middleware.Static.Dir}));
}

}  // namespace middleware
