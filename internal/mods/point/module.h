// Module point: membership grades and the key-only point records.
#pragma once

#include "internal/mods/point/schema/grade.h"
#include "internal/mods/point/schema/point.h"
#include "internal/mods/stack_module.h"

namespace point {

class Point : public mods::StackModule<resource::Stack<schema::Point>, resource::Stack<schema::Grade>> {
 public:
  explicit Point(const mods::Deps& deps);
};

}  // namespace point
