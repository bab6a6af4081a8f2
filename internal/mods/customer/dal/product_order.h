// Exchange-order data access: the pattern plus the orders of one customer for one
// product, whose units the points exchange counts against the product's limit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/mods/customer/schema/product_order.h"
#include "pkg/resource/resource.h"

namespace customer::dal {

class ProductOrder : public resource::Dal<schema::ProductOrder> {
 public:
  using Dal::Dal;
  // Every live order of the customer for the product (empty when there is none).
  errors::Result<std::vector<std::shared_ptr<schema::ProductOrder>>> ExistsByCustomerID(
      const util::Context& ctx, uint64_t customer_id, uint64_t product_id) const;
  // How many units the customer's live orders for the product hold: one sum, however
  // many orders there are.
  errors::Result<int64_t> QuantityByCustomerID(const util::Context& ctx, uint64_t customer_id,
                                               uint64_t product_id) const;
};

}  // namespace customer::dal
