// The settings of the logger and of the request steps, from the configuration record.
// The libraries take their own records; these adapters are the only place that knows
// both shapes.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "pkg/logging/logging.h"
#include "pkg/middleware/middleware.h"

namespace bootstrap {

// The Logger section.
logging::LoggerConfig LoggerSettings(const config::LoggerConfig& c);
// Middleware.Recovery, with the request lines reported in debug mode (General.Debug).
middleware::RecoveryConfig RecoverySettings(const config::Config& c);
// The global steps' sections of Middleware.
middleware::GlobalConfig StepSettings(const config::Config& c);

// What start-up finds about the credentials of the configuration. Outside debug mode
// (General.Debug) a token signing key that is built in or empty, the built-in key as
// the old key, and the built-in metrics password of an enabled metrics listener are
// refusals: the server does not start. In debug mode they are warnings. The built-in
// default login password is a warning outside debug mode. Each line names the key
// to set.
struct SecretFindings {
  std::vector<std::string> refusals;
  std::vector<std::string> warnings;
};
SecretFindings CheckSecrets(const config::Config& c);

}  // namespace bootstrap
