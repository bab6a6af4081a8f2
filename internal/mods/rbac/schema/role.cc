#include "internal/mods/rbac/schema/role.h"

namespace rbac::schema {

using record::kIndex, record::kNoColumn, record::kPrimaryKey;

const record::Schema& RoleMenu::Describe() {
  static const record::Schema s = record::Of<RoleMenu>("RoleMenu", "role_menu")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("ID", &RoleMenu::id, {.size = 20, .flags = kPrimaryKey})
                                      .Add("RoleID", &RoleMenu::role_id, {.size = 20, .flags = kIndex})
                                      .Add("MenuID", &RoleMenu::menu_id, {.size = 20, .flags = kIndex})
                                      .Add("CreatedAt", &RoleMenu::created_at, {.flags = kIndex})
                                      .Add("UpdatedAt", &RoleMenu::updated_at, {.flags = kIndex});
  return s;
}

const record::Schema& Role::Describe() {
  static const record::Schema s = record::Of<Role>("Role", "role")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("ID", &Role::id, {.size = 20, .flags = kPrimaryKey})
                                      .Add("Code", &Role::code, {.size = 32, .flags = kIndex})
                                      .Add("Name", &Role::name, {.size = 128, .flags = kIndex})
                                      .Add("Description", &Role::description, {.size = 1024})
                                      .Add("Sequence", &Role::sequence, {.flags = kIndex})
                                      .Add("Status", &Role::status, {.size = 20, .flags = kIndex})
                                      .Add("CreatedAt", &Role::created_at, {.flags = kIndex})
                                      .Add("UpdatedAt", &Role::updated_at, {.flags = kIndex})
                                      .Add("Menus", &Role::menus, {.flags = kNoColumn});
  return s;
}

const record::Schema& RoleForm::Describe() {
  static const record::Schema s =
      record::Of<RoleForm>("RoleForm")
          .Keys(record::KeyStyle::kSnake)
          .Add("Code", &RoleForm::code, {.rules = "required,max=32"})
          .Add("Name", &RoleForm::name, {.rules = "required,max=128"})
          .Add("Description", &RoleForm::description)
          .Add("Sequence", &RoleForm::sequence)
          .Add("Status", &RoleForm::status, {.rules = "required,oneof=disabled enabled"})
          .Add("Menus", &RoleForm::menus);
  return s;
}

void RoleForm::FillTo(Role* role) const {
  role->code = code;
  role->name = name;
  role->description = description;
  role->sequence = sequence;
  role->status = status;
}

const record::Schema& RoleQueryParam::Describe() {
  static const record::Schema s =
      record::Of<RoleQueryParam>("RoleQueryParam")
          .Base<dbx::PaginationParam>(dbx::PaginationParam::Describe())
          .Add("LikeName", &RoleQueryParam::like_name, {.query = "name"})
          .Add("Status", &RoleQueryParam::status,
               {.query = "status", .rules = "omitempty,oneof=disabled enabled"})
          .Add("ResultType", &RoleQueryParam::result_type, {.query = "resultType"});
  return s;
}

}  // namespace rbac::schema
