/*
 * Fixes the generic resource service to the area record, form and query types.
 */
#pragma once

#include "internal/mods/common/dal/area.h"

namespace common::biz {

class Area : public resource::Biz<schema::Area, schema::AreaForm, schema::AreaQueryParam> {
 public:
  Area(dbx::Trans trans, std::shared_ptr<dal::Area> dal);
};

}  // namespace common::biz
