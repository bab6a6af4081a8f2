/*
 * Assembles the common module. The constructor passes the table schemas to TableModule and builds
 * a stack per record on the same db and trans handles; RegisterV1Routers then mounts those stacks'
 * APIs on the v1 group.
 */
#include "internal/mods/common/module.h"

#include "internal/mods/common/schema/area.h"
#include "internal/mods/common/schema/banner.h"
#include "internal/mods/common/schema/common.h"
#include "internal/mods/common/schema/company.h"
#include "internal/mods/common/schema/notice.h"

namespace common {

// SignIn appears only in the schema list: its table belongs to the module, but no stack or route
// is built for it. Upload needs its settings and no database handle.
Common::Common(const mods::Deps& d, const Settings& settings)
    : TableModule(d, {&schema::Common::Describe(), &schema::Banner::Describe(), &schema::Notice::Describe(),
                      &schema::Company::Describe(), &schema::Area::Describe(),
                      &schema::ReceptionCenter::Describe(), &schema::SignIn::Describe()}),
      Commons(resource::Build<schema::Common>(d.db, d.trans)),
      Banner(resource::Build<schema::Banner>(d.db, d.trans)),
      Notice(resource::Build<schema::Notice>(d.db, d.trans)),
      Company(resource::Build<schema::Company>(d.db, d.trans)),
      Area(resource::Build<schema::Area>(d.db, d.trans)),
      UploadAPI(std::make_shared<api::Upload>(std::make_shared<biz::Upload>(settings.upload))),
      ReceptionCenter(resource::Build<schema::ReceptionCenter, resource::Dal<schema::ReceptionCenter>,
                                      biz::ReceptionCenter, api::ReceptionCenter>(d.db, d.trans)) {}

// Upload and reception centres choose their own paths in Register; the other records get their
// path prefix here.
errors::Err Common::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  Commons.api->RegisterRoutes(v1, "commons", "CommonAPI");
  UploadAPI->Register(v1);
  Banner.api->RegisterRoutes(v1, "banners", "首页轮播图模块");
  Notice.api->RegisterRoutes(v1, "notices", "公告模块");
  Company.api->RegisterRoutes(v1, "companies", "项目模块");
  Area.api->RegisterRoutes(v1, "areas", "区域模块");
  ReceptionCenter.api->Register(v1);
  return {};
}

}  // namespace common
