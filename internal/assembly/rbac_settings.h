// The access-control module's settings, read from the configuration.
#pragma once

#include "internal/config/config.h"
#include "internal/mods/rbac/settings.h"

namespace assembly {

// Relative file names are taken under General.WorkDir.
rbac::Settings RBACSettings(const config::Config& cfg);

}  // namespace assembly
