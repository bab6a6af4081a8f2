// Product categories: a flat list in practice; parent_id is kept but never walked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace product::schema {

struct ProductCategory : dbx::BaseModel {
  uint64_t parent_id = 0;  // 0: top level
  std::string name;
  std::string introduce;
  std::string icon;
  std::string status;

  static constexpr std::string_view kNotFound = "Product category not found";
  static const record::Schema& Describe();
};

}  // namespace product::schema
