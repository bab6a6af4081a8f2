// Point: a key-only record (a generated text key and two times).
#pragma once

#include <string_view>

#include "pkg/resource/model.h"

namespace point::schema {

struct Point : resource::KeyOnly {
  static constexpr std::string_view kNotFound = "Point not found";
  static const record::Schema& Describe();
};

}  // namespace point::schema
