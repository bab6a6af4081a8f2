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

// The start-up warnings about the token keys: one line for each of
// Middleware.Auth.SigningKey and OldSigningKey that still holds the built-in key, which
// everyone who has the source knows, so anyone could sign tokens the server accepts.
std::vector<std::string> SigningKeyWarnings(const config::Config& c);

}  // namespace bootstrap
