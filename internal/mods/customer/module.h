// Module customer: customers, their points ledger and their exchange orders.
#pragma once

#include "internal/mods/customer/biz/customer.h"
#include "internal/mods/customer/biz/points.h"
#include "internal/mods/customer/dal/product_order.h"
#include "internal/mods/customer/schema/balance.h"
#include "internal/mods/customer/settings.h"
#include "internal/mods/deps.h"
#include "internal/mods/table_module.h"
#include "pkg/resource/resource.h"

namespace customer {

class Customer : public mods::TableModule {
 public:
  Customer(const mods::Deps& deps, const Settings& settings);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  // The order of these members matters: PointsService is constructed from the dal members of
  // Customers and Balances. C++ initialises members in declaration order, so moving PointsService
  // above them would make it read stacks that are not built yet.
  resource::Stack<schema::Customer, dal::Customer, biz::Customer> Customers;
  resource::Stack<schema::Balance> Balances;
  resource::Stack<schema::ProductOrder, dal::ProductOrder> ProductOrders;
  // Built once and used by every call of the route.
  std::shared_ptr<biz::Points> PointsService;  // POST /customers/:id/points
};

}  // namespace customer
