// Module common: the content the console edits and the mini program shows, reception
// centres with their check-in codes, and file upload.
#pragma once

#include <memory>

#include "internal/mods/common/api/reception_center.h"
#include "internal/mods/common/api/upload.h"
#include "internal/mods/common/schema/common.h"
#include "internal/mods/common/settings.h"
#include "internal/mods/stack_module.h"

namespace common {

// The plain records: their layers are built in module.cc, where the declarations are
// included, so that changing a record rebuilds only what uses it.
namespace schema {
struct Area;
struct Banner;
struct Company;
struct Notice;
}  // namespace schema

class Common : public mods::StackModule<resource::Stack<schema::Common>, resource::Stack<schema::Banner>,
                                        resource::Stack<schema::Notice>, resource::Stack<schema::Company>,
                                        resource::Stack<schema::Area>> {
 public:
  Common(const mods::Deps& deps, const Settings& settings);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  std::shared_ptr<api::Upload> UploadAPI;
  resource::Stack<schema::ReceptionCenter, resource::Dal<schema::ReceptionCenter>, biz::ReceptionCenter,
                  api::ReceptionCenter>
      ReceptionCenter;
};

}  // namespace common
