/*
 * Binds the exchange order's members to named, filterable fields, with the unit count kept off the
 * form.
 */
#include "internal/mods/customer/schema/product_order.h"

namespace customer::schema {

// The default of 1 matters to the sum in the data access class: three rows that took the default
// add 3 units. The struct's own initialiser is also 1; keep the two equal.
const record::Schema& ProductOrder::Describe() {
  using record::kFilter, record::kIndex, record::kNoForm, record::kNotNull;
  static const record::Schema s =
      resource::Model<ProductOrder>("ProductOrder")
          .Add("CustomerID", &ProductOrder::customer_id, {.flags = kIndex | kFilter, .comment = "用户id"})
          .Add("ProductID", &ProductOrder::product_id, {.flags = kIndex | kFilter, .comment = "商品id"})
          .Add("MentorID", &ProductOrder::mentor_id, {.flags = kIndex | kFilter, .comment = "顾问id"})
          .Add("Status", &ProductOrder::status, {.size = 20, .flags = kIndex | kFilter, .comment = "状态"})
          // Rows from before units were recorded were single exchanges.
          .Add("Quantity", &ProductOrder::quantity,
               {.flags = kNotNull | kNoForm, .default_value = "1", .comment = "兑换数量"});
  return s;
}

}  // namespace customer::schema
