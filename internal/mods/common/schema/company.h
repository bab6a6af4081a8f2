// Companies: the development projects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace common::schema {

// A company created without an area keeps area_id 0. Describe maps these members to columns, so a
// new member needs an entry there.
struct Company : dbx::BaseModel {
  std::string name;
  std::string img;  // image URL
  uint64_t area_id = 0;
  std::string status;

  static constexpr std::string_view kNotFound = "Company not found";
  static const record::Schema& Describe();
};

}  // namespace common::schema
