/*
 * Describes the key-only record, which adds no fields of its own.
 */
#include "internal/mods/common/schema/common.h"

namespace common::schema {

const record::Schema& Common::Describe() {
  static const record::Schema s = resource::KeyOnlyModel<Common>("Common");
  return s;
}

}  // namespace common::schema
