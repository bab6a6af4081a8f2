/*
 * Picks the request steps' settings out of the loaded configuration and sorts what it finds about
 * the credentials into refusals and warnings. The functions take the record by const reference and
 * keep no state between calls, so they can run in any order.
 */
#include "internal/bootstrap/settings.h"

#include "pkg/crypto/hash/hash.h"

namespace bootstrap {

middleware::RecoveryConfig RecoverySettings(const config::Config& c) {
  middleware::RecoveryConfig r = c.Middleware.Recovery;
  // Overwrites whatever the section held, so General.Debug alone decides. The change is made to a
  // copy and the configuration keeps its own value.
  r.Debug = c.General.Debug;
  return r;
}

middleware::GlobalConfig StepSettings(const config::Config& c) {
  const auto& m = c.Middleware;
  // Filled by position: the order here must match GlobalConfig's.
  return {m.CORS, m.Trace, m.Logger, m.CopyBody, m.Auth, m.RateLimiter, m.Policy};
}

SecretFindings CheckSecrets(const config::Config& c) {
  // A default-constructed record supplies the built-in values, so a changed default is followed
  // here without an edit.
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
    // Returns before the login password test, so debug mode does not report a built-in login
    // password at all.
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
