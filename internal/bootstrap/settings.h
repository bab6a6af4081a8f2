// The request steps' settings from the configuration record, whose sections are the
// libraries' own records, and the start-up's check of its secrets.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "pkg/middleware/middleware.h"

namespace bootstrap {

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
