#include "internal/mods/rbac/module.h"

#include "internal/config/config.h"
#include "internal/mods/rbac/biz/login.h"

namespace rbac {

errors::Err RBAC::Init(const util::Context& ctx) {
  if (config::C().Storage.DB.AutoMigrate) {
    if (auto err = AutoMigrate(ctx)) return err;
  }
  return {};
}

// The module's tables arrive with its records.
errors::Err RBAC::AutoMigrate(const util::Context&) { return {}; }

errors::Err RBAC::RegisterV1Routers(const util::Context&, http::RouterGroup&) { return {}; }

errors::Err RBAC::Release(const util::Context&) { return {}; }

}  // namespace rbac
