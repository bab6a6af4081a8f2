/*
 * Names the module's two resource stacks in template order: points, then grades.
 */
#include "internal/mods/point/module.h"

namespace point {

Point::Point(const mods::Deps& d) : StackModule(d, {{{"points", "PointAPI"}, {"grades", "权益模块"}}}) {}

}  // namespace point
