/*
 * Builds the key-only schema on first use and returns that same object on each later call.
 */
#include "internal/mods/point/schema/point.h"

namespace point::schema {

const record::Schema& Point::Describe() {
  static const record::Schema s = resource::KeyOnlyModel<Point>("Point");
  return s;
}

}  // namespace point::schema
