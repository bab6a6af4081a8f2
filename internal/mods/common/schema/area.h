// Areas: the cities or regions that content belongs to.
#pragma once

#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace common::schema {

struct Area : dbx::BaseModel {
  std::string name;
  std::string status;

  static constexpr std::string_view kNotFound = "Area not found";
  static const record::Schema& Describe();
};

}  // namespace common::schema
