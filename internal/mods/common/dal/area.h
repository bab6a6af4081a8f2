#pragma once

#include "internal/mods/common/schema/area.h"

namespace common::dal {

// The context's handle bound to the area table.
dbx::Query GetAreaDB(const util::Context& ctx, const std::shared_ptr<dbx::DB>& db);

class Area : public resource::Dal<schema::Area> {
 public:
  using resource::Dal<schema::Area>::Dal;
};

}  // namespace common::dal
