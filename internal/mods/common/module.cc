/*
 * Assembles the module from five plain record stacks held by the base class, plus an upload
 * handler and a reception centre stack held as members. The constructor builds them from the
 * shared dependencies and settings, and RegisterV1Routers then hangs their routes on the v1 group.
 */
#include "internal/mods/common/module.h"

#include "internal/mods/common/schema/area.h"
#include "internal/mods/common/schema/banner.h"
#include "internal/mods/common/schema/company.h"
#include "internal/mods/common/schema/notice.h"

namespace common {

// Each path and label pair belongs to the stack at the same position in the base's template
// arguments, so both lists must change together.
Common::Common(const mods::Deps& d, const Settings& settings)
    : StackModule(d,
                  {{{"commons", "CommonAPI"},
                    {"banners", "首页轮播图模块"},
                    {"notices", "公告模块"},
                    {"companies", "项目模块"},
                    {"areas", "区域模块"}}},
                  {&schema::ReceptionCenter::Describe(), &schema::SignIn::Describe()}),
      UploadAPI(std::make_shared<api::Upload>(std::make_shared<biz::Upload>(settings.upload))),
      ReceptionCenter(resource::Build<schema::ReceptionCenter, resource::Dal<schema::ReceptionCenter>,
                                      biz::ReceptionCenter, api::ReceptionCenter>(d.db, d.trans)) {}

// The upload route keeps its place after the key-only records'.
errors::Err Common::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  RegisterStacks<schema::Common>(v1);
  UploadAPI->Register(v1);
  RegisterStacks<schema::Banner, schema::Notice, schema::Company, schema::Area>(v1);
  // This stack is a member, not one of the base's, so RegisterStacks cannot reach it.
  ReceptionCenter.api->Register(v1);
  return {};
}

}  // namespace common
