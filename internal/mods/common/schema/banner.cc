/*
 * Declares the columns of the banner record by tying each column name to a struct field with its
 * size, flags and defaults.
 */
#include "internal/mods/common/schema/banner.h"

#include "internal/mods/columns.h"

namespace common::schema {

const record::Schema& Banner::Describe() {
  using record::kFilter, record::kIndex, record::kNotNull;
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe, so
  // callers may keep the reference.
  static const record::Schema s =
      resource::Model<Banner>("Banner")
          .Add("Name", &Banner::name, {.size = 128, .flags = kNotNull | kIndex})
          .Add("Img", &Banner::img, {.size = 2048})
          .Add("Sequence", &Banner::sequence, {.flags = kIndex, .default_value = "0"})
          .Add("Link", &Banner::link, {.size = 2048})
          .Add("AreaID", &Banner::area_id, mods::kAreaColumn)
          .Add("Status", &Banner::status, {.size = 20, .flags = kIndex | kFilter, .form_default = "active"});
  return s;
}

}  // namespace common::schema
