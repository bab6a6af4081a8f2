// Console users and the roles they hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/auth/auth.h"
#include "pkg/errors/errors.h"
#include "pkg/record/record.h"
#include "pkg/resource/model.h"

namespace rbac::schema {

inline constexpr std::string_view kUserActivated = "activated";

// A role given to a user; lists read the role's name beside it.
struct UserRole : resource::KeyOnly {
  std::string user_id;
  std::string role_id;
  std::string role_name;  // never stored

  static constexpr std::string_view kJoinTable = "role", kJoinKey = "role_id";
  static const record::Schema& Describe();
};
using UserRoles = std::vector<std::shared_ptr<UserRole>>;

// A console user. The form and the list filters are derived from the declaration:
// password is the MD5 text of what was typed, turned into its bcrypt hash by the
// service; roles are required (present, may be empty).
struct User {
  std::string id;
  std::string username;
  std::string name;
  std::string password;  // bcrypt hash; never in JSON
  std::string phone;
  std::string email;
  uint64_t company_id = 0;
  std::string remark;
  std::string status;
  record::Time created_at{};
  record::Time updated_at{};
  std::optional<UserRoles> roles;  // filled by the services; null when not loaded

  static constexpr std::string_view kNotFound = "User not found", kCacheNS = auth::kUserCacheNS;
  static constexpr resource::Unique kUnique{"username", "Username already exists"};
  static const record::Schema& Describe();
  // "Invalid email address" for a non-empty text that is no address.
  static errors::Err CheckForm(const User& form);
};

}  // namespace rbac::schema
