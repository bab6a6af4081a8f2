#include "internal/bootstrap/settings.h"

#include "pkg/crypto/hash/hash.h"

namespace bootstrap {

logging::LoggerConfig LoggerSettings(const config::LoggerConfig& c) {
  logging::LoggerConfig l;
  l.debug = c.Debug;
  l.level = c.Level;
  l.caller_skip = c.CallerSkip;
  l.file = {.enable = c.File.Enable,
            .path = c.File.Path,
            .max_size = c.File.MaxSize,
            .max_backups = c.File.MaxBackups};
  for (const auto& h : c.Hooks) {
    l.hooks.push_back({.enable = h.Enable,
                       .level = h.Level,
                       .type = h.Type,
                       .max_buffer = h.MaxBuffer,
                       .max_thread = h.MaxThread,
                       .options = h.Options,
                       .extra = h.Extra});
  }
  return l;
}

middleware::RecoveryConfig RecoverySettings(const config::Config& c) {
  middleware::RecoveryConfig r = c.Middleware.Recovery;
  r.Debug = c.General.Debug;
  return r;
}

middleware::GlobalConfig StepSettings(const config::Config& c) {
  const auto& m = c.Middleware;
  middleware::GlobalConfig g;
  g.CORS = m.CORS;
  g.Trace = m.Trace;
  g.Logger = m.Logger;
  g.CopyBody = m.CopyBody;
  g.Auth.SkippedPathPrefixes = m.Auth.SkippedPathPrefixes;
  g.Auth.RootID = c.General.Root.ID;
  const auto& rl = m.RateLimiter;
  g.RateLimiter.Enable = rl.Enable;
  g.RateLimiter.SkippedPathPrefixes = rl.SkippedPathPrefixes;
  g.RateLimiter.Period = rl.Period;
  g.RateLimiter.MaxRequestsPerIP = rl.MaxRequestsPerIP;
  g.RateLimiter.MaxRequestsPerUser = rl.MaxRequestsPerUser;
  g.RateLimiter.StoreType = rl.Store.Type;
  g.RateLimiter.MemoryExpiration = rl.Store.Memory.Expiration;
  g.RateLimiter.MemoryCleanupInterval = rl.Store.Memory.CleanupInterval;
  g.RateLimiter.Redis.addr = rl.Store.Redis.Addr;
  g.RateLimiter.Redis.username = rl.Store.Redis.Username;
  g.RateLimiter.Redis.password = rl.Store.Redis.Password;
  g.RateLimiter.Redis.db = rl.Store.Redis.DB;
  g.Policy.SkippedPathPrefixes = m.Policy.SkippedPathPrefixes;
  g.Policy.Disable = m.Policy.Disable;
  return g;
}

SecretFindings CheckSecrets(const config::Config& c) {
  const config::Config built_in;
  const auto& auth = c.Middleware.Auth;
  // Configured keys are secrets: compared in constant time like any other.
  auto is_built_in = [](const std::string& v, const std::string& d) { return hash::ConstantTimeEqual(v, d); };
  std::vector<std::string> unsafe;
  if (auth.SigningKey.empty()) {
    unsafe.push_back(
        "Token signing key is empty (Middleware.Auth.SigningKey): anyone can sign tokens; set a random key "
        "of "
        "your own");
  } else if (is_built_in(auth.SigningKey, built_in.Middleware.Auth.SigningKey)) {
    unsafe.push_back(
        "Token signing key is the built-in one (Middleware.Auth.SigningKey): anyone can sign tokens; set "
        "your "
        "own");
  }
  // An empty old key means there is none.
  if (!auth.OldSigningKey.empty() && is_built_in(auth.OldSigningKey, built_in.Middleware.Auth.SigningKey)) {
    unsafe.push_back(
        "Old token signing key is the built-in one (Middleware.Auth.OldSigningKey): anyone can sign tokens; "
        "remove it");
  }
  const auto& prom = c.Util.Prometheus;
  if (prom.Enable && is_built_in(prom.BasicPassword, built_in.Util.Prometheus.BasicPassword)) {
    unsafe.push_back(
        "Metrics password is the built-in one (Util.Prometheus.BasicPassword): anyone can read the metrics; "
        "set your own");
  }

  SecretFindings out;
  if (c.General.Debug) {
    out.warnings = std::move(unsafe);
    return out;
  }
  out.refusals = std::move(unsafe);
  if (is_built_in(c.General.DefaultLoginPwd, built_in.General.DefaultLoginPwd)) {
    out.warnings.push_back(
        "Default login password is the built-in one (General.DefaultLoginPwd): users created or reset "
        "without a password sign in with a published password; set your own");
  }
  return out;
}

}  // namespace bootstrap
