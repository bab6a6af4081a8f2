// Activities (events offered to customers) and customers' sign-ups for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/resource/model.h"

namespace activity::schema {

struct Activity : dbx::BaseModel {
  std::string title;
  std::string cover;
  std::optional<std::vector<std::string>> images;
  // Optional here but not null in the table: a write without them fails at the database.
  std::optional<record::Time> start_at;
  std::optional<record::Time> end_at;
  std::optional<record::Time> end_signup_at;
  int64_t max_signup_num = 0;
  int64_t signup_num = 0;
  std::string address;
  std::string content;
  int64_t point = 0;  // points the activity costs
  uint64_t area_id = 0;
  std::string status;

  static constexpr std::string_view kNotFound = "Activity not found";
  static const record::Schema& Describe();
};

// One customer's sign-up for one activity.
struct ActivityDetail : dbx::BaseModel {
  uint64_t activity_id = 0;
  uint64_t customer_id = 0;
  std::string status;

  static constexpr std::string_view kNotFound = "Activity detail not found";
  static const record::Schema& Describe();
};

}  // namespace activity::schema
