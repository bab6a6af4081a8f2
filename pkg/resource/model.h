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

// A record keyed by generated text: its table is its name in snake case, JSON keys are
// snake case, and the 20-character key comes first.
template <typename R>
record::Of<R> TextKeyModel(std::string_view name) {
  record::Of<R> of(name, record::InternName(record::SnakeCase(name)));
  of.Keys(record::KeyStyle::kSnake).Add("ID", &R::id, {.size = 20, .flags = record::kPrimaryKey});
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
// The fields added after the key-only ones take their JSON keys by keys.
template <typename R>
record::Of<R> KeyOnlyModel(std::string_view name, record::KeyStyle keys = record::KeyStyle::kNone) {
  static_assert(std::is_base_of_v<KeyOnly, R>);
  record::Of<R> of(name, record::InternName(record::SnakeCase(name)));
  of.template Base<KeyOnly>(KeyOnly::Describe()).Keys(keys);
  return of;
}

// A column whose value no two rows share (among the rows with the same scope column, when
// one is named), declared by a record as
//   static constexpr resource::Unique kUnique{"code", "Role code already exists"};
// The service checks it before a create and before an update that changes the column
// (whatever the scope), answering 400 with the text when another row holds the value.
struct Unique {
  std::string_view column;
  std::string_view text;
  std::string_view scope = {};
};

// Declaration flags of the resource pattern, above record's own (which use the low bits).
// A secret (a password) that the form carries as typed and the service stores as its hash
// (resource::Secret): never copied by the form itself, bound from it even when the record
// keeps it out of JSON. One per record.
inline constexpr uint32_t kHashed = 1u << 20;
// The link rows under the record (a user's roles): no column, part of the form, stored
// as a set by Links.
inline constexpr uint32_t kLinks = 1u << 21;
// A column of another table that a list reads beside the record's own: a field without a
// column of its own, reading the column named by its declaration from the table the
// record names with kJoinTable, whose id the record's kJoinKey column holds.
inline constexpr uint32_t kJoined = 1u << 22;
// List parameters set on a record's own Params, applied when not empty to the column
// the declaration names (a joined field's name reads the joined column); kPattern on a
// record's own field is a list filter by its JSON key, as kLike is:
inline constexpr uint32_t kMatch = 1u << 23;    // equal to the value
inline constexpr uint32_t kPattern = 1u << 24;  // contains it, its '%' and '_' wildcards kept
inline constexpr uint32_t kAnyOf = 1u << 25;    // one of the values
inline constexpr uint32_t kFrom = 1u << 26;     // at or after the time
inline constexpr uint32_t kUntil = 1u << 27;    // at or before the time

}  // namespace resource
