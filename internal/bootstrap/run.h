// The server's run operation: start-up in a fixed order, the signal wait, and the
// orderly shutdown.
#pragma once

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/util/context.h"

namespace bootstrap {

// Returns only when start-up fails; after a termination signal the process exits.
errors::Err Run(const util::Context& ctx, const std::string& work_dir, const std::string& configs,
                const std::string& static_dir);

}  // namespace bootstrap
