// The lifecycle every module implements.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/util/context.h"

namespace http {
class RouterGroup;
}

namespace mods {

class Module {
 public:
  virtual ~Module() = default;
  // Migrates the module's tables when Storage.DB.AutoMigrate is on, then runs the
  // module's own start-up.
  virtual errors::Err Init(const util::Context& ctx) = 0;
  // Creates or updates the module's tables.
  virtual errors::Err AutoMigrate(const util::Context& ctx) = 0;
  // Adds the module's route groups under the /api/v1 group.
  virtual errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) = 0;
  // Gives back what Init started.
  virtual errors::Err Release(const util::Context& ctx) = 0;
};

}  // namespace mods
