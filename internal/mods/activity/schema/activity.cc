/*
 * Maps activities and sign-ups to their tables by tying each struct member to a field name, column
 * options and a comment. Each schema is built at the first call of its Describe and shared by
 * reference from then on, so the module, the tests and the data access work from one description.
 * A sign-up points to its activity and customer by plain ids.
 */
#include "internal/mods/activity/schema/activity.h"

#include "internal/mods/columns.h"

namespace activity::schema {

const record::Schema& Activity::Describe() {
  using record::kFilter, record::kIndex, record::kLike, record::kLongText, record::kNotNull;
  // Images has no not-null flag, unlike the times, so a list left out is stored as NULL and stays
  // distinct from an empty one.
  static const record::Schema s =
      resource::Model<Activity>("Activity")
          .Add("Title", &Activity::title,
               {.size = 128, .flags = kNotNull | kIndex | kLike, .comment = "标题"})
          .Add("Cover", &Activity::cover, {.size = 2048, .flags = kNotNull, .comment = "封面"})
          .Add("Images", &Activity::images, {.comment = "详图数组"})
          .Add("StartAt", &Activity::start_at, {.flags = kNotNull, .comment = "开始时间"})
          .Add("EndAt", &Activity::end_at, {.flags = kNotNull, .comment = "结束时间"})
          .Add("EndSignupAt", &Activity::end_signup_at, {.flags = kNotNull, .comment = "最晚报名时间"})
          .Add("MaxSignupNum", &Activity::max_signup_num, {.flags = kNotNull, .comment = "最大报名人数"})
          .Add("SignupNum", &Activity::signup_num,
               {.flags = kNotNull, .default_value = "0", .comment = "当前报名人数"})
          .Add("Address", &Activity::address, {.size = 1024, .flags = kNotNull, .comment = "活动地址"})
          .Add("Content", &Activity::content, {.flags = kNotNull | kLongText, .comment = "活动详情"})
          .Add("Point", &Activity::point,
               {.flags = kNotNull, .default_value = "0", .comment = "活动所需积分"})
          .Add("AreaID", &Activity::area_id, mods::kAreaColumn)
          .Add("Status", &Activity::status, {.size = 20, .flags = kIndex | kFilter, .comment = "状态"});
  return s;
}

const record::Schema& ActivityDetail::Describe() {
  using record::kFilter, record::kIndex;
  // The two id columns are the ones GetByCustomer filters on. Nothing here makes the pair unique:
  // one customer may have several sign-ups for an activity, and the lookup takes the lowest id.
  static const record::Schema s =
      resource::Model<ActivityDetail>("ActivityDetail")
          .Add("ActivityID", &ActivityDetail::activity_id, {.flags = kIndex | kFilter})
          .Add("CustomerID", &ActivityDetail::customer_id, {.flags = kIndex | kFilter})
          .Add("Status", &ActivityDetail::status, {.size = 20, .flags = kIndex | kFilter, .comment = "状态"});
  return s;
}

}  // namespace activity::schema
