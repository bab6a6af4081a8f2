// The declaration helpers of business records: what a schema header needs, without
// the data access, service and route machinery of resource.h.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/dbx/dbx.h"
#include "pkg/record/record.h"

namespace resource {

// The declaration of a business record: its table is the record's name in snake case,
// the BaseModel columns come first, and JSON keys are lower camel case.
//   static const record::Schema s = resource::Model<Area>("Area")
//       .Add("Name", &Area::name, {.size = 128, .flags = record::kNotNull | record::kIndex});
template <typename R>
record::Of<R> Model(std::string_view name) {
  record::Of<R> of(name, record::InternName(record::SnakeCase(name)));
  of.Keys(record::KeyStyle::kCamel)
      .template Base<dbx::BaseModel>(dbx::BaseModel::Describe(), {}, record::kNoForm);
  return of;
}

// A key-only record: a generated 20-character text key and two times, snake-case keys,
// rows removed on delete.
struct KeyOnly {
  std::string id;
  record::Time created_at{};
  record::Time updated_at{};
  static const record::Schema& Describe();
};
template <typename R>
record::Of<R> KeyOnlyModel(std::string_view name) {
  static_assert(std::is_base_of_v<KeyOnly, R>);
  record::Of<R> of(name, record::InternName(record::SnakeCase(name)));
  of.template Base<KeyOnly>(KeyOnly::Describe());
  return of;
}

// Declaration flags of the resource pattern, above record's own (which use the low bits).
// A form field that the form never copies into the record: a service step turns it into
// what is stored (a typed password into its hash). Bound from the form even when the
// record keeps it out of JSON.
inline constexpr uint32_t kNoWriteBack = 1u << 20;
// The link rows under the record (a user's roles): no column, part of the form, stored
// as a set by Links.
inline constexpr uint32_t kLinks = 1u << 21;

}  // namespace resource
