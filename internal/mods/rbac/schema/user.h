// Console users and the roles they hold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/answer/response.h"
#include "pkg/errors/errors.h"
#include "pkg/record/record.h"

namespace hash {
class Pool;
}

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

  static const record::Schema& Describe();
};
using Users = std::vector<std::shared_ptr<User>>;

std::vector<std::string> ToIDs(const Users& users);

// The user-management form. Passwords travel as the MD5 text of what was typed.
struct UserForm {
  std::string username;
  std::string name;
  std::string password;
  std::string phone;
  std::string email;
  std::string remark;
  std::string status;
  std::optional<UserRoles> roles;  // required: present, may be empty

  static const record::Schema& Describe();
  // "Invalid email address" for a non-empty text that is no address.
  errors::Err Validate() const;
  // Copies the fields into user; a non-empty password replaces the stored hash by its
  // bcrypt hash (hashed on pool).
  errors::Err FillTo(hash::Pool& pool, User* user) const;
};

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

struct UserQueryParam : dbx::PaginationParam {
  std::string like_username;
  std::string like_name;
  std::string status;
  std::vector<std::string> in_ids;  // set by code
  static const record::Schema& Describe();
};

struct UserRoleQueryParam : dbx::PaginationParam {
  std::vector<std::string> in_user_ids;
  std::string user_id;
  std::string role_id;
};

}  // namespace rbac::schema
