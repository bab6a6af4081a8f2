/*
 * Describes the area table; name must not be null.
 */
#include "internal/mods/common/schema/area.h"

namespace common::schema {

const record::Schema& Area::Describe() {
  using record::kIndex, record::kNotNull;
  // Built on the first call; later calls return the same object.
  static const record::Schema s = resource::Model<Area>("Area")
                                      .Add("Name", &Area::name, {.size = 128, .flags = kNotNull | kIndex})
                                      .Add("Status", &Area::status, {.size = 20, .flags = kIndex});
  return s;
}

}  // namespace common::schema
