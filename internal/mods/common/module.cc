#include "internal/mods/common/module.h"

namespace common {

Common::Common(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans)
    : TableModule(db, {&schema::Common::Describe(), &schema::Banner::Describe(), &schema::Notice::Describe(),
                       &schema::Company::Describe(), &schema::Area::Describe(),
                       &schema::ReceptionCenter::Describe(), &schema::SignIn::Describe()}),
      Commons(resource::Build<schema::Common>(db, trans)),
      Banner(resource::Build<schema::Banner>(db, trans)),
      Notice(resource::Build<schema::Notice>(db, trans)),
      Company(resource::Build<schema::Company>(db, trans)),
      Area(resource::Build<schema::Area>(db, trans)),
      UploadAPI(std::make_shared<api::Upload>(std::make_shared<biz::Upload>())),
      ReceptionCenter(resource::Build<schema::ReceptionCenter, resource::Dal<schema::ReceptionCenter>,
                                      biz::ReceptionCenter, api::ReceptionCenter>(db, trans)) {}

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
