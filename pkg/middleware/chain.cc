// Installing the global steps in their fixed order.
#include "pkg/http/router.h"
#include "pkg/middleware/middleware.h"

namespace middleware {

// CORS is the one step here whose builder can return an error. It comes first, so bad settings
// return before this call has added a step to router. cfg is a copy: its lists are overwritten and
// moved out below without touching the caller's settings, which can be used again.
errors::Err UseGlobalSteps(http::Router& router, GlobalConfig cfg, const Strings& prefixes,
                           const GlobalHooks& hooks) {
  if (cfg.CORS.Enable) {
    ASSIGN_OR_RETURN(http::Handler cors, CORSWithConfig(cfg.CORS));
    router.Use(std::move(cors));
  }
  cfg.Trace.AllowedPathPrefixes = prefixes;
  router.Use(TraceWithConfig(std::move(cfg.Trace)));
  cfg.Logger.AllowedPathPrefixes = prefixes;
  router.Use(LoggerWithConfig(std::move(cfg.Logger)));
  cfg.CopyBody.AllowedPathPrefixes = prefixes;
  router.Use(CopyBodyWithConfig(std::move(cfg.CopyBody)));
  router.Use(AuthWithConfig({.AllowedPathPrefixes = prefixes,
                             .SkippedPathPrefixes = std::move(cfg.Auth.SkippedPathPrefixes),
                             .ParseUserID = hooks.ParseUserID}));
  if (cfg.RateLimiter.Enable) {
    cfg.RateLimiter.AllowedPathPrefixes = prefixes;
    router.Use(RateLimiterWithConfig(std::move(cfg.RateLimiter)));
  }
  router.Use(PolicyWithConfig({.AllowedPathPrefixes = prefixes,
                               .SkippedPathPrefixes = std::move(cfg.Policy.SkippedPathPrefixes),
                               .Disable = cfg.Policy.Disable,
                               .GetEnforcer = hooks.GetEnforcer}));
  // An empty hook is left out. Last in line, metrics run just for requests that the steps before
  // it passed on.
  if (hooks.Metrics) router.Use(hooks.Metrics);
  return {};
}

}  // namespace middleware
