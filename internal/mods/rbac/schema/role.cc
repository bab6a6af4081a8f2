/*
 * Declares the schemas of roles, of the links between roles and menus, and of the role list's
 * query, each built on first use and shared from then on. A role's menus take no column in its own
 * table: they are RoleMenu records, each pairing one role id with one menu id.
 */
#include "internal/mods/rbac/schema/role.h"

#include "pkg/resource/model.h"

namespace rbac::schema {

using record::kIndex, record::kNoColumn, record::kNoForm;

const record::Schema& RoleMenu::Describe() {
  static const record::Schema s = resource::KeyOnlyModel<RoleMenu>("RoleMenu", record::KeyStyle::kSnake)
                                      .Add("RoleID", &RoleMenu::role_id, {.size = 20, .flags = kIndex})
                                      .Add("MenuID", &RoleMenu::menu_id, {.size = 20, .flags = kIndex});
  return s;
}

const record::Schema& Role::Describe() {
  static const record::Schema s =
      resource::TextKeyModel<Role>("Role")
          .Add("Code", &Role::code, {.rules = "required,max=32", .size = 32, .flags = kIndex})
          .Add("Name", &Role::name, {.rules = "required,max=128", .size = 128, .flags = kIndex})
          .Add("Description", &Role::description, {.size = 1024})
          .Add("Sequence", &Role::sequence, {.flags = kIndex})
          .Add("Status", &Role::status,
               {.rules = "required,oneof=disabled enabled", .size = 20, .flags = kIndex})
          .Add("CreatedAt", &Role::created_at, {.flags = kIndex | kNoForm})
          .Add("UpdatedAt", &Role::updated_at, {.flags = kIndex | kNoForm})
          .Add("Menus", &Role::menus, {.flags = kNoColumn | resource::kLinks});
  return s;
}

const record::Schema& RoleQueryParam::Describe() {
  // LikeName and InIDs name their column because it differs from the member: they filter on name
  // and id. For Status, omitempty lets a request without a status pass the oneof rule, while a
  // text such as "on" breaks it.
  static const record::Schema s =
      record::Of<RoleQueryParam>("RoleQueryParam")
          .Base<dbx::PaginationParam>(dbx::PaginationParam::Describe())
          .Add("LikeName", &RoleQueryParam::like_name,
               {.query = "name", .column = "name", .flags = resource::kPattern})
          .Add("Status", &RoleQueryParam::status,
               {.query = "status", .rules = "omitempty,oneof=disabled enabled", .flags = resource::kMatch})
          .Add("ResultType", &RoleQueryParam::result_type, {.query = "resultType"})
          .Add("InIDs", &RoleQueryParam::in_ids, {.column = "id", .flags = resource::kAnyOf});
  return s;
}

}  // namespace rbac::schema
