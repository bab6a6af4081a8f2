// Common: a key-only record (a generated text key and two times).
#pragma once

#include <string_view>

#include "pkg/resource/model.h"

namespace common::schema {

struct Common : resource::KeyOnly {
  static constexpr std::string_view kNotFound = "Common not found";
  static const record::Schema& Describe();
};

}  // namespace common::schema
