#include "internal/mods/common/module.h"

namespace common {

Common::Common(std::shared_ptr<dbx::DB> db, std::shared_ptr<api::Area> area_api)
    : TableModule(std::move(db), {&schema::Area::Describe()}), AreaAPI(std::move(area_api)) {}

errors::Err Common::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  AreaAPI->RegisterRoutes(v1, "areas");
  return {};
}

std::shared_ptr<Common> NewCommon(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans) {
  auto area_dal = std::make_shared<dal::Area>(db);
  auto area_biz = std::make_shared<biz::Area>(trans, area_dal);
  return std::make_shared<Common>(std::move(db), std::make_shared<api::Area>(area_biz));
}

}  // namespace common
