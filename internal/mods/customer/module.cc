#include "internal/mods/customer/module.h"

namespace customer {

Customer::Customer(const mods::Deps& d)
    : TableModule(d.db, {&schema::Customer::Describe(), &schema::Balance::Describe(),
                         &schema::ProductOrder::Describe()}),
      Customers(resource::Build<schema::Customer, dal::Customer, biz::Customer>(d.db, d.trans, d.cache,
                                                                                d.auth, d.app)),
      Balances(resource::Build<schema::Balance>(d.db, d.trans)),
      ProductOrders(resource::Build<schema::ProductOrder, dal::ProductOrder>(d.db, d.trans)) {}

errors::Err Customer::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  Customers.api->RegisterRoutes(v1, "customers", "客户模块");
  Balances.api->RegisterRoutes(v1, "balances", "积分模块");
  ProductOrders.api->RegisterRoutes(v1, "product-orders", "ProductOrderAPI");
  return {};
}

}  // namespace customer
