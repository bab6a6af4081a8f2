// Module common: the content the console edits and the mini program shows, reception
// centres with their check-in codes, and file upload.
#pragma once

#include <memory>

#include "internal/mods/common/api/reception_center.h"
#include "internal/mods/common/api/upload.h"
#include "internal/mods/common/schema/area.h"
#include "internal/mods/common/schema/banner.h"
#include "internal/mods/common/schema/common.h"
#include "internal/mods/common/schema/company.h"
#include "internal/mods/common/schema/notice.h"
#include "internal/mods/table_module.h"

namespace common {

class Common : public mods::TableModule {
 public:
  Common(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  resource::Stack<schema::Common> Commons;
  resource::Stack<schema::Banner> Banner;
  resource::Stack<schema::Notice> Notice;
  resource::Stack<schema::Company> Company;
  resource::Stack<schema::Area> Area;
  std::shared_ptr<api::Upload> UploadAPI;
  resource::Stack<schema::ReceptionCenter, resource::Dal<schema::ReceptionCenter>, biz::ReceptionCenter,
                  api::ReceptionCenter>
      ReceptionCenter;
};

}  // namespace common
