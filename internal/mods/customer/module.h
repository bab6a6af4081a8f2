// Module customer: customers, their points ledger and their exchange orders.
#pragma once

#include "internal/mods/customer/biz/customer.h"
#include "internal/mods/customer/biz/points.h"
#include "internal/mods/customer/dal/product_order.h"
#include "internal/mods/customer/schema/balance.h"
#include "internal/mods/mods.h"
#include "internal/mods/table_module.h"

namespace customer {

class Customer : public mods::TableModule {
 public:
  explicit Customer(const mods::Deps& deps);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  resource::Stack<schema::Customer, dal::Customer, biz::Customer> Customers;
  resource::Stack<schema::Balance> Balances;
  resource::Stack<schema::ProductOrder, dal::ProductOrder> ProductOrders;
  std::shared_ptr<biz::Points> PointsService;  // POST /customers/:id/points
};

}  // namespace customer
