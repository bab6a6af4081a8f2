/*
 * Declares the columns of the company record, with the area column's options taken from the shared
 * kAreaColumn.
 */
#include "internal/mods/common/schema/company.h"

#include "internal/mods/columns.h"

namespace common::schema {

const record::Schema& Company::Describe() {
  using record::kIndex, record::kNotNull;
  // A function-local static, so the first call builds the schema and later calls return the same
  // object.
  static const record::Schema s = resource::Model<Company>("Company")
                                      .Add("Name", &Company::name, {.size = 128, .flags = kNotNull | kIndex})
                                      .Add("Img", &Company::img, {.size = 2048})
                                      .Add("AreaID", &Company::area_id, mods::kAreaColumn)
                                      .Add("Status", &Company::status, {.size = 20, .flags = kIndex});
  return s;
}

}  // namespace common::schema
