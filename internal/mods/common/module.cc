#include "internal/mods/common/module.h"

namespace common {

Common::Common(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans)
    : TableModule(db, {&schema::Common::Describe(), &schema::Banner::Describe(), &schema::Area::Describe()}),
      Commons(resource::Build<schema::Common>(db, trans)),
      Banner(resource::Build<schema::Banner>(db, trans)),
      Area(resource::Build<schema::Area>(db, trans)) {}

errors::Err Common::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  Commons.api->RegisterRoutes(v1, "commons", "CommonAPI");
  Banner.api->RegisterRoutes(v1, "banners", "首页轮播图模块");
  Area.api->RegisterRoutes(v1, "areas", "区域模块");
  return {};
}

}  // namespace common
