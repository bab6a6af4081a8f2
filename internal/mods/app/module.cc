/*
 * Wires the mini program's service together: the constructor collects the data access objects of
 * the other modules, builds one service over them and puts the HTTP layer on top. Route
 * registration then only forwards to that layer.
 */
#include "internal/mods/app/module.h"

#include "internal/mods/activity/module.h"
#include "internal/mods/common/module.h"
#include "internal/mods/customer/module.h"
#include "internal/mods/product/module.h"

namespace app {

App::App(const mods::Deps& d, const customer::Customer& cm, const common::Common& co,
         const product::Product& pm, const activity::Activity& am)
    : TableModule(d, {&schema::App::Describe()}) {
  // Most entries share ownership of the object the owning module already uses; only apps and
  // sign_ins get a Dal of their own here, over the same database.
  biz::Dals dals{
      .apps = std::make_shared<resource::Dal<schema::App>>(d.db),
      .banners = co.Of<common::schema::Banner>().dal,
      .notices = co.Of<common::schema::Notice>().dal,
      .products = pm.Of<product::schema::Product>().dal,
      .orders = cm.ProductOrders.dal,
      .activities = am.Of<activity::schema::Activity>().dal,
      .signups = am.Of<activity::schema::ActivityDetail>().dal,
      .questionnaires = am.Of<activity::schema::Questionnaire>().dal,
      .answers = am.Of<activity::schema::QeustionDetail>().dal,
      .customers = cm.Customers.dal,
      .balances = cm.Balances.dal,
      .centers = co.ReceptionCenter.dal,
      .sign_ins = std::make_shared<resource::Dal<common::schema::SignIn>>(d.db),
  };
  AppBIZ = std::make_shared<biz::App>(d.db, d.trans, std::move(dals));
  // Needs AppBIZ set first, since the routes hold that same service.
  AppAPI = std::make_shared<api::App>(AppBIZ, cm.Customers.biz, d.db);
}

errors::Err App::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  AppAPI->Register(v1);
  return {};
}

}  // namespace app
