// The process's metrics instance and its request step.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"
#include "pkg/http/context.h"
#include "pkg/promx/promx.h"

namespace config {
struct Config;
}

namespace prom {

// Builds the metrics instance from the Util.Prometheus settings (the listener starts
// when they are enabled). Called once at start-up, after the modules have started.
// The instance is set even when the listener cannot be set up; the error says why.
errors::Err Init(const config::Config& cfg);
// The instance built by Init (empty before).
std::shared_ptr<promx::PrometheusWrapper> Instance();

// The api label of a request that matched no route.
inline constexpr std::string_view kUnmatched = "unmatched";

// The request step recording into w: api is the matched route pattern.
http::Handler RequestStep(std::shared_ptr<promx::PrometheusWrapper> w);
// The step of the instance when metrics are enabled, else empty.
http::Handler Handler();

}  // namespace prom
