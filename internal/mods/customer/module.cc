/*
 * Builds the module's three resource stacks over the shared infrastructure and publishes their
 * routes under the v1 group. The customer routes gain one extra POST, which hands a points change
 * to PointsService; that service is given the data access objects of the customer and balance
 * stacks.
 */
#include "internal/mods/customer/module.h"

namespace customer {

// The three schemas go to TableModule, so a new table has to be named there as well as given a
// stack.
Customer::Customer(const mods::Deps& d, const Settings& settings)
    : TableModule(d, {&schema::Customer::Describe(), &schema::Balance::Describe(),
                      &schema::ProductOrder::Describe()}),
      Customers(resource::Build<schema::Customer, dal::Customer, biz::Customer>(d.db, d.trans, d.cache,
                                                                                d.auth, settings.app)),
      Balances(resource::Build<schema::Balance>(d.db, d.trans)),
      ProductOrders(resource::Build<schema::ProductOrder, dal::ProductOrder>(d.db, d.trans)),
      PointsService(std::make_shared<biz::Points>(d.trans, Customers.dal, Balances.dal)) {}

// The handlers keep the this pointer, so the module has to outlive the routes registered here.
errors::Err Customer::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  Customers.api->RegisterRoutes(v1, "customers", "客户模块", [this](apidoc::Group& g) {
    g.POST(":id/points", util::Handle([this](http::Ctx& c) {
             schema::PointsForm form;
             util::Must(util::ParseJSON(c, &form));
             auto id = resource::PathID<schema::Customer>(c);
             util::ResSuccess(c, util::Must(PointsService->Change(c.ctx, id, form)));
           }),
           {.summary = "Give or take customer points (balance and ledger row together)",
            .body = apidoc::Shape::Record(schema::PointsForm::Describe()),
            .answer = apidoc::Shape::Record(schema::Balance::Describe()),
            .integer_id = true});
  });
  Balances.api->RegisterRoutes(v1, "balances", "积分模块");
  ProductOrders.api->RegisterRoutes(v1, "product-orders", "ProductOrderAPI");
  return {};
}

}  // namespace customer
