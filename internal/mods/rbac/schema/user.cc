/*
 * Declares the schemas of users and of the roles they hold, and checks the one form rule that has
 * its own error text. A user's roles are UserRole records, not a column of the user.
 */
#include "internal/mods/rbac/schema/user.h"

#include "pkg/record/bind.h"
#include "pkg/resource/model.h"

namespace rbac::schema {

using record::kFilter, record::kIndex, record::kNoColumn, record::kNoForm, record::kNoJSON;
using resource::kHashed, resource::kJoined, resource::kLinks, resource::kPattern;

const record::Schema& UserRole::Describe() {
  // RoleName is read from the name column of the joined role table; kNoColumn keeps it out of this
  // record's own table.
  static const record::Schema s =
      resource::KeyOnlyModel<UserRole>("UserRole", record::KeyStyle::kSnake)
          .Add("UserID", &UserRole::user_id, {.size = 20, .flags = kIndex})
          .Add("RoleID", &UserRole::role_id, {.size = 20, .flags = kIndex})
          .Add("RoleName", &UserRole::role_name, {.column = "name", .flags = kNoColumn | kJoined});
  return s;
}

const record::Schema& User::Describe() {
  // Password has no required rule, so a form without one passes. Its size of 64 holds both the 32
  // characters of an MD5 text and the 60 of a bcrypt hash.
  static const record::Schema s =
      resource::TextKeyModel<User>("User")
          .Add("Username", &User::username,
               {.rules = "required,max=64", .size = 64, .flags = kIndex | kPattern})
          .Add("Name", &User::name, {.rules = "required,max=64", .size = 64, .flags = kIndex | kPattern})
          .Add("Password", &User::password, {.rules = "max=64", .size = 64, .flags = kNoJSON | kHashed})
          .Add("Phone", &User::phone, {.rules = "max=32", .size = 32})
          .Add("Email", &User::email, {.rules = "max=128", .size = 128})
          .Add("CompanyID", &User::company_id, {.json = "companyId", .flags = kIndex | kNoForm})
          .Add("Remark", &User::remark, {.rules = "max=1024", .size = 1024})
          .Add("Status", &User::status,
               {.rules = "required,oneof=activated freezed", .size = 20, .flags = kIndex | kFilter})
          .Add("CreatedAt", &User::created_at, {.flags = kIndex | kNoForm})
          .Add("UpdatedAt", &User::updated_at, {.flags = kIndex | kNoForm})
          .Add("Roles", &User::roles, {.rules = "required", .flags = kNoColumn | kLinks});
  return s;
}

errors::Err User::CheckForm(const User& form) {
  // A second schema with Email alone makes Validate run just the address rule, so a failure here
  // can only mean a bad address. An empty email is let through before the rule is applied.
  static const record::Schema s = record::Of<User>("UserForm").Add("Email", &User::email, {.rules = "email"});
  if (!form.email.empty() && record::Validate(&form, s)) return errors::BadRequest("Invalid email address");
  return {};
}

}  // namespace rbac::schema
