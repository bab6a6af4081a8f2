/*
 * Binds the members of the ledger row and of the points form to named fields with their sizes,
 * flags and texts. Each description is a local static, built on the first call and returned by
 * reference from then on.
 */
#include "internal/mods/customer/schema/balance.h"

namespace customer::schema {

const record::Schema& Balance::Describe() {
  using record::kFilter, record::kIndex, record::kNotNull;
  // The typer member goes by the JSON key "type", set explicitly.
  static const record::Schema s =
      resource::Model<Balance>("Balance")
          .Add("CustomerID", &Balance::customer_id, {.flags = kIndex | kFilter, .comment = "客户id"})
          .Add("Before", &Balance::before, {.flags = kNotNull, .comment = "改变钱余额"})
          .Add("After", &Balance::after, {.flags = kNotNull, .comment = "改变后余额"})
          .Add("Change", &Balance::change, {.flags = kNotNull, .comment = "变化量"})
          .Add("Reason", &Balance::reason, {.size = 1024, .comment = "原因说明"})
          .Add("Typer", &Balance::typer, {.json = "type", .flags = kNotNull | kFilter, .comment = "类型"})
          .Add("OperatorID", &Balance::operator_id, {.flags = kIndex, .comment = "关联id"})
          .Add("CreatorID", &Balance::creator_id, {.flags = kIndex | kFilter, .comment = "操作人id"});
  return s;
}

// The reason is given the same size, 1024, as the ledger column above; change both together so
// that an accepted reason still fits its row.
const record::Schema& PointsForm::Describe() {
  static const record::Schema s =
      record::Of<PointsForm>("PointsForm")
          .Keys(record::KeyStyle::kCamel)
          .Add("Change", &PointsForm::change, {.comment = "变化量（正数增加，负数扣减，不能为0）"})
          .Add("Reason", &PointsForm::reason, {.size = PointsForm::kMaxReason, .comment = "原因说明"});
  return s;
}

}  // namespace customer::schema
