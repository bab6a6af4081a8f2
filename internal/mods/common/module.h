// Module common: areas (and, as they arrive, the other content records).
#pragma once

#include <memory>

#include "internal/mods/common/api/area.h"
#include "internal/mods/table_module.h"

namespace common {

class Common : public mods::TableModule {
 public:
  Common(std::shared_ptr<dbx::DB> db, std::shared_ptr<api::Area> area_api);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  std::shared_ptr<api::Area> AreaAPI;
};

// Builds the module's data access, services and handlers over db and trans.
std::shared_ptr<Common> NewCommon(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans);

}  // namespace common
