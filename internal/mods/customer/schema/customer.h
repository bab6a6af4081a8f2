// Customers: the mini program's users, their grade and points balance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/resource/model.h"

namespace customer::schema {

struct Customer : dbx::BaseModel {
  std::string name;
  std::string phone;
  uint64_t inviter_id = 0;
  std::string birthday;
  uint64_t company_id = 0;  // the company (project) the customer is bound to
  uint64_t area_id = 0;
  std::string wx_sign;  // the messenger platform's identifier: the sign-in key
  std::string avatar;
  int64_t grade = 0;
  int64_t balance = 0;    // points
  std::string mentor_id;  // the adviser; set outside the console form
  std::string status;

  static constexpr std::string_view kNotFound = "Customer not found";
  static const record::Schema& Describe();
};

}  // namespace customer::schema
