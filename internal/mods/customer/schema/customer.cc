/*
 * Ties each Customer member to a named column with its size, flags, default and description, in
 * one table that callers reach through Describe().
 */
#include "internal/mods/customer/schema/customer.h"

#include "internal/mods/columns.h"

namespace customer::schema {

// The descriptions are visible outside the database: the list export uses them as header titles,
// so rewording 积分余额 renames that spreadsheet column.
const record::Schema& Customer::Describe() {
  using record::kFilter, record::kIndex, record::kLike, record::kNoForm, record::kNotNull;
  // Built on the first call and kept for the life of the program; C++ makes concurrent first calls
  // wait for that one construction, so the returned reference stays valid and callers share one
  // object.
  static const record::Schema s =
      resource::Model<Customer>("Customer")
          .Add("Name", &Customer::name, {.size = 128, .flags = kIndex | kLike, .comment = "姓名"})
          .Add("Phone", &Customer::phone, {.size = 128, .flags = kIndex | kLike, .comment = "手机号"})
          .Add("InviterID", &Customer::inviter_id, {.flags = kIndex | kFilter, .comment = "邀请人id"})
          .Add("Birthday", &Customer::birthday, {.size = 128, .flags = kIndex, .comment = "生日"})
          .Add("CompanyID", &Customer::company_id, {.flags = kIndex | kFilter, .comment = "绑定社区id"})
          .Add("AreaID", &Customer::area_id, mods::kAreaColumn)
          .Add("WxSign", &Customer::wx_sign, {.size = 1024, .comment = "微信签名token"})
          .Add("Avatar", &Customer::avatar, {.size = 1024, .comment = "头像"})
          .Add("Grade", &Customer::grade,
               {.flags = kNotNull | kFilter, .default_value = "0", .comment = "会员等级"})
          .Add("Balance", &Customer::balance,
               {.flags = kNotNull, .default_value = "0", .comment = "积分余额"})
          .Add("MentorID", &Customer::mentor_id, {.flags = kIndex | kNoForm, .comment = "顾问id"})
          .Add("Status", &Customer::status,
               {.size = 20, .flags = kIndex | kFilter, .comment = "状态", .form_default = "enabled"})
          .FilterSet({"Status", "AreaID"});
  return s;
}

}  // namespace customer::schema
