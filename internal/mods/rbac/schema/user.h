// Console users and the roles they hold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dbx/paging.h"
#include "pkg/errors/errors.h"
#include "pkg/record/record.h"

namespace rbac::schema {

inline constexpr std::string_view kUserActivated = "activated";
inline constexpr std::string_view kUserFreezed = "freezed";

// A role given to a user.
struct UserRole {
  std::string id;
  std::string user_id;
  std::string role_id;
  record::Time created_at{};
  record::Time updated_at{};
  std::string role_name;  // the role's name, filled only by the joined query; never stored

  static const record::Schema& Describe();
};
using UserRoles = std::vector<std::shared_ptr<UserRole>>;

// The row of the joined user-role query: role_name comes from the role table.
struct UserRoleRow : UserRole {
  static const record::Schema& Describe();
};

// The role ids of the links, in list order (duplicates kept).
std::vector<std::string> ToRoleIDs(const UserRoles& links);
// user id -> that user's links, in list order.
std::map<std::string, UserRoles> ToUserIDMap(const UserRoles& links);

struct UserQueryParam : dbx::PaginationParam {
  std::string like_username;
  std::string like_name;
  std::string status;
  std::vector<std::string> in_ids;  // set by code
  static const record::Schema& Describe();
};

// A console user. The form is derived from the declaration: password is the MD5 text
// of what was typed, turned into its bcrypt hash by the service; roles are required
// (present, may be empty).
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

  using Params = UserQueryParam;
  static constexpr std::string_view kNotFound = "User not found";
  static const record::Schema& Describe();
  // "Invalid email address" for a non-empty text that is no address.
  static errors::Err CheckForm(const User& form);
};
using Users = std::vector<std::shared_ptr<User>>;

std::vector<std::string> ToIDs(const Users& users);

struct UpdateCurrentUser {
  std::string name;
  std::string phone;
  std::string email;
  std::string remark;
  static const record::Schema& Describe();
};

struct UpdateLoginPassword {
  std::string old_password;
  std::string new_password;
  static const record::Schema& Describe();
};

struct UserRoleQueryParam : dbx::PaginationParam {
  std::vector<std::string> in_user_ids;
  std::string user_id;
  std::string role_id;
};

}  // namespace rbac::schema
