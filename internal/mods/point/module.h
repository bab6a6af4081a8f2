// Module point: membership grades and the key-only point records.
#pragma once

#include <memory>

#include "internal/mods/point/schema/grade.h"
#include "internal/mods/point/schema/point.h"
#include "internal/mods/table_module.h"
#include "pkg/resource/resource.h"

namespace point {

class Point : public mods::TableModule {
 public:
  explicit Point(const mods::Deps& deps);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  resource::Stack<schema::Point> Points;
  resource::Stack<schema::Grade> Grades;
};

}  // namespace point
