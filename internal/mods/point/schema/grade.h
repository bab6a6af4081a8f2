// Membership grades: a level code and the points threshold of each grade, both unique
// over every row ever written (soft-deleted ones included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace point::schema {

struct Grade : dbx::BaseModel {
  std::string name;
  std::string introduce;
  std::string icon;  // badge URL
  int64_t score = 0;
  std::string lv;
  std::string status;

  static constexpr std::string_view kNotFound = "Grade not found";
  static const record::Schema& Describe();
};

}  // namespace point::schema
