// Roles and the menus they grant.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/answer/response.h"
#include "pkg/record/record.h"

namespace rbac::schema {

inline constexpr std::string_view kEnabled = "enabled";
inline constexpr std::string_view kDisabled = "disabled";

// A menu (and through it the menu's resources) granted to a role.
struct RoleMenu {
  std::string id;
  std::string role_id;
  std::string menu_id;
  record::Time created_at{};
  record::Time updated_at{};
  static const record::Schema& Describe();
};
using RoleMenus = std::vector<std::shared_ptr<RoleMenu>>;

struct Role {
  std::string id;
  std::string code;  // unique among roles (checked by the service)
  std::string name;
  std::string description;
  int64_t sequence = 0;  // larger sorts first
  std::string status;
  record::Time created_at{};
  record::Time updated_at{};
  std::optional<RoleMenus> menus;  // null when not loaded

  static const record::Schema& Describe();
};
using Roles = std::vector<std::shared_ptr<Role>>;

struct RoleForm {
  std::string code;
  std::string name;
  std::string description;
  int64_t sequence = 0;
  std::string status;
  std::optional<RoleMenus> menus;

  static const record::Schema& Describe();
  void FillTo(Role* role) const;
};

struct RoleQueryParam : dbx::PaginationParam {
  std::string like_name;
  std::string status;
  std::string result_type;                    // "select": ids and names only, not paged
  std::vector<std::string> in_ids;            // set by code
  std::optional<record::Time> gt_updated_at;  // set by code
  static const record::Schema& Describe();
};

struct RoleMenuQueryParam : dbx::PaginationParam {
  std::string role_id;
};

}  // namespace rbac::schema
