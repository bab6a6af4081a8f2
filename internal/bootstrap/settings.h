// The settings of the logger and of the request steps, from the configuration record.
// The libraries take their own records; these adapters are the only place that knows
// both shapes.
#pragma once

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

}  // namespace bootstrap
