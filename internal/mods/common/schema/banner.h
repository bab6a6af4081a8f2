// Banners: the images of the mini program's home-page carousel, per area.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace common::schema {

struct Banner : dbx::BaseModel {
  std::string name;
  std::string img;       // image URL
  int64_t sequence = 0;  // rank: the mini program shows higher values first
  std::string link;      // what the banner opens
  uint64_t area_id = 0;
  std::string status;

  static constexpr std::string_view kNotFound = "Banner not found";
  static const record::Schema& Describe();
};

}  // namespace common::schema
