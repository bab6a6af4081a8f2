// Notices: short announcements the mini program shows per area.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace common::schema {

struct Notice : dbx::BaseModel {
  std::string title;
  std::string content;
  int64_t sequence = 0;  // rank: the mini program shows higher values first
  uint64_t area_id = 0;
  std::string status;

  static constexpr std::string_view kNotFound = "Notice not found";
  static const record::Schema& Describe();
};

}  // namespace common::schema
