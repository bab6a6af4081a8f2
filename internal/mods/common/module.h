// Module common: the content the console edits and the mini program shows.
#pragma once

#include <memory>

#include "internal/mods/common/schema/area.h"
#include "internal/mods/common/schema/banner.h"
#include "internal/mods/common/schema/common.h"
#include "internal/mods/table_module.h"

namespace common {

class Common : public mods::TableModule {
 public:
  Common(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  resource::Stack<schema::Common> Commons;
  resource::Stack<schema::Banner> Banner;
  resource::Stack<schema::Area> Area;
};

}  // namespace common
