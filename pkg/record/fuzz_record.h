// The record the binding fuzz targets fill: one field of every kind, with the rules the
// forms use, and the paging parameters embedded as the list queries embed them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/dbx/paging.h"
#include "pkg/record/record.h"

namespace record_fuzz {

// Gives fuzz targets one struct whose members cover the scalar, optional, list and raw JSON kinds.
// Describe ties each member to a name, keys and rules, so generic code reaches it by offset
// without knowing the struct. A new member stays invisible to that code until it gets an entry
// there.
struct Every {
  dbx::PaginationParam paging;
  std::string name;
  std::string email;
  std::string status;
  int level = 0;
  int64_t count = 0;
  uint32_t small = 0;
  uint64_t id = 0;
  bool hot = false;
  double price = 0;
  record::Time at{};
  std::optional<record::Time> until;
  std::vector<std::string> tags;
  std::optional<std::string> memo;
  // Unlike tags, this keeps absent apart from empty: absent is written as null, while an engaged
  // empty list is written as [] and is not zero to IsZero.
  std::optional<std::vector<std::string>> imgs;
  record::RawJSON extra;

  static const record::Schema& Describe() {
    // Built on the first call and shared afterwards. Embed puts the paging fields first, adding
    // the offset of paging to theirs and prefixing their names, while their JSON keys stay
    // unprefixed.
    static const record::Schema s =
        record::Of<Every>("EveryForm")
            .Embed(&Every::paging, dbx::PaginationParam::Describe(), "PaginationParam")
            .Add("Name", &Every::name, {.json = "name", .query = "name", .rules = "omitempty,max=8"})
            .Add("Email", &Every::email, {.json = "email", .query = "email", .rules = "omitempty,email"})
            .Add("Status", &Every::status,
                 {.json = "status", .query = "status", .rules = "omitempty,oneof=enabled disabled"})
            .Add("Level", &Every::level, {.json = "level", .query = "level", .rules = "gte=0,lt=1000"})
            .Add("Count", &Every::count, {.json = "count", .query = "count"})
            .Add("Small", &Every::small, {.json = "small", .query = "small", .rules = "omitempty,min=7"})
            .Add("ID", &Every::id, {.json = "id", .query = "id"})
            .Add("IsHot", &Every::hot, {.json = "isHot", .query = "isHot"})
            .Add("Price", &Every::price, {.json = "price", .query = "price", .rules = "min=0"})
            .Add("At", &Every::at, {.json = "at", .query = "at"})
            .Add("Until", &Every::until, {.json = "until", .query = "until"})
            .Add("Tags", &Every::tags, {.json = "tags", .query = "tags", .rules = "omitempty,max=3"})
            .Add("Memo", &Every::memo, {.json = "memo", .query = "memo"})
            .Add("Imgs", &Every::imgs, {.json = "imgs", .query = "imgs"})
            .Add("Extra", &Every::extra, {.json = "extra", .query = "extra"});
    return s;
  }
};

}  // namespace record_fuzz
