#include "internal/mods/rbac/schema/user.h"

#include "pkg/resource/resource.h"

namespace rbac::schema {

using record::kIndex, record::kNoColumn, record::kNoForm, record::kNoJSON, record::kPrimaryKey;

namespace {
// The columns of a user-role link, shared by the record and the joined row.
template <typename R>
record::Of<R> UserRoleFields(std::string_view name) {
  record::Of<R> of(name, "user_role");
  of.Keys(record::KeyStyle::kSnake)
      .Add("ID", &UserRole::id, {.size = 20, .flags = kPrimaryKey})
      .Add("UserID", &UserRole::user_id, {.size = 20, .flags = kIndex})
      .Add("RoleID", &UserRole::role_id, {.size = 20, .flags = kIndex})
      .Add("CreatedAt", &UserRole::created_at, {.flags = kIndex})
      .Add("UpdatedAt", &UserRole::updated_at, {.flags = kIndex});
  return of;
}
}  // namespace

const record::Schema& UserRole::Describe() {
  static const record::Schema s =
      UserRoleFields<UserRole>("UserRole").Add("RoleName", &UserRole::role_name, {.flags = kNoColumn});
  return s;
}

const record::Schema& UserRoleRow::Describe() {
  static const record::Schema s =
      UserRoleFields<UserRoleRow>("UserRole").Add("RoleName", &UserRole::role_name);
  return s;
}

std::vector<std::string> ToRoleIDs(const UserRoles& links) {
  std::vector<std::string> out;
  out.reserve(links.size());
  for (const auto& l : links) out.push_back(l->role_id);
  return out;
}

std::map<std::string, UserRoles> ToUserIDMap(const UserRoles& links) {
  std::map<std::string, UserRoles> out;
  for (const auto& l : links) out[l->user_id].push_back(l);
  return out;
}

const record::Schema& User::Describe() {
  static const record::Schema s =
      record::Of<User>("User", "user")
          .Keys(record::KeyStyle::kSnake)
          .Add("ID", &User::id, {.size = 20, .flags = kPrimaryKey})
          .Add("Username", &User::username, {.rules = "required,max=64", .size = 64, .flags = kIndex})
          .Add("Name", &User::name, {.rules = "required,max=64", .size = 64, .flags = kIndex})
          .Add("Password", &User::password,
               {.rules = "max=64", .size = 64, .flags = kNoJSON | resource::kNoWriteBack})
          .Add("Phone", &User::phone, {.rules = "max=32", .size = 32})
          .Add("Email", &User::email, {.rules = "max=128", .size = 128})
          .Add("CompanyID", &User::company_id, {.json = "companyId", .flags = kIndex | kNoForm})
          .Add("Remark", &User::remark, {.rules = "max=1024", .size = 1024})
          .Add("Status", &User::status,
               {.rules = "required,oneof=activated freezed", .size = 20, .flags = kIndex})
          .Add("CreatedAt", &User::created_at, {.flags = kIndex | kNoForm})
          .Add("UpdatedAt", &User::updated_at, {.flags = kIndex | kNoForm})
          .Add("Roles", &User::roles, {.rules = "required", .flags = kNoColumn | resource::kLinks});
  return s;
}

errors::Err User::CheckForm(const User& form) {
  static const record::Schema s = record::Of<User>("UserForm").Add("Email", &User::email, {.rules = "email"});
  if (!form.email.empty() && record::Validate(&form, s)) return errors::BadRequest("Invalid email address");
  return {};
}

std::vector<std::string> ToIDs(const Users& users) {
  std::vector<std::string> out;
  out.reserve(users.size());
  for (const auto& u : users) out.push_back(u->id);
  return out;
}

const record::Schema& UpdateCurrentUser::Describe() {
  static const record::Schema s = record::Of<UpdateCurrentUser>("UpdateCurrentUser")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("Name", &UpdateCurrentUser::name, {.rules = "required,max=64"})
                                      .Add("Phone", &UpdateCurrentUser::phone, {.rules = "max=32"})
                                      .Add("Email", &UpdateCurrentUser::email, {.rules = "max=128"})
                                      .Add("Remark", &UpdateCurrentUser::remark, {.rules = "max=1024"});
  return s;
}

const record::Schema& UpdateLoginPassword::Describe() {
  static const record::Schema s =
      record::Of<UpdateLoginPassword>("UpdateLoginPassword")
          .Keys(record::KeyStyle::kSnake)
          .Add("OldPassword", &UpdateLoginPassword::old_password, {.rules = "required"})
          .Add("NewPassword", &UpdateLoginPassword::new_password, {.rules = "required"});
  return s;
}

const record::Schema& UserQueryParam::Describe() {
  static const record::Schema s =
      record::Of<UserQueryParam>("UserQueryParam")
          .Base<dbx::PaginationParam>(dbx::PaginationParam::Describe())
          .Add("LikeUsername", &UserQueryParam::like_username, {.query = "username"})
          .Add("LikeName", &UserQueryParam::like_name, {.query = "name"})
          .Add("Status", &UserQueryParam::status,
               {.query = "status", .rules = "omitempty,oneof=activated freezed"});
  return s;
}

}  // namespace rbac::schema
