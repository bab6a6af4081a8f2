// Roles and the menus they grant.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dbx/paging.h"
#include "pkg/record/record.h"
#include "pkg/resource/model.h"

namespace rbac::schema {

inline constexpr std::string_view kEnabled = "enabled";

// A menu (and through it the menu's resources) granted to a role.
struct RoleMenu : resource::KeyOnly {
  std::string role_id;
  std::string menu_id;
  static const record::Schema& Describe();
};
using RoleMenus = std::vector<std::shared_ptr<RoleMenu>>;

struct RoleQueryParam : dbx::PaginationParam {
  std::string like_name;
  std::string status;
  std::string result_type;          // "select": ids and names only, not paged
  std::vector<std::string> in_ids;  // set by code
  static const record::Schema& Describe();
};

// A role; its form is derived from the declaration.
struct Role {
  std::string id;
  std::string code;
  std::string name;
  std::string description;
  int64_t sequence = 0;  // larger sorts first
  std::string status;
  record::Time created_at{};
  record::Time updated_at{};
  std::optional<RoleMenus> menus;  // null when not loaded

  using Params = RoleQueryParam;
  static constexpr std::string_view kNotFound = "Role not found";
  static constexpr resource::Unique kUnique{"code", "Role code already exists"};
  static const record::Schema& Describe();
};

}  // namespace rbac::schema
