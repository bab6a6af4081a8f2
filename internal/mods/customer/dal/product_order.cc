/*
 * Both queries narrow the base class's DB(ctx) by customer and product. One loads the matching
 * rows, the other has the database add up their quantity.
 */
#include "internal/mods/customer/dal/product_order.h"

namespace customer::dal {

errors::Result<std::vector<std::shared_ptr<schema::ProductOrder>>> ProductOrder::ExistsByCustomerID(
    const util::Context& ctx, uint64_t customer_id, uint64_t product_id) const {
  std::vector<std::shared_ptr<schema::ProductOrder>> out;
  auto q = DB(ctx).Where("customer_id=?", {customer_id}).Where("product_id=?", {product_id});
  RETURN_IF_ERROR(errors::WithStack(q.Find(&out)));
  return out;
}

errors::Result<int64_t> ProductOrder::QuantityByCustomerID(const util::Context& ctx, uint64_t customer_id,
                                                           uint64_t product_id) const {
  auto q = DB(ctx).Where("customer_id=?", {customer_id}).Where("product_id=?", {product_id});
  // Units are added, not rows: two orders of 2 and 3 units give 5.
  ASSIGN_OR_RETURN(const int64_t n, q.Sum("quantity"));
  return n;
}

}  // namespace customer::dal
