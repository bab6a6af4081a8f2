/*
 * Builds the modules over the shared dependencies and drives them through start-up, routing and
 * release. NewMods fills the slots, and each lifecycle method then walks the list from InOrder, so
 * one place decides the sequence. Start-up and routing stop at the first error, while release
 * carries on through the rest.
 */
#include "internal/mods/mods.h"

#include "internal/mods/activity/module.h"
#include "internal/mods/app/module.h"
#include "internal/mods/common/module.h"
#include "internal/mods/customer/module.h"
#include "internal/mods/point/module.h"
#include "internal/mods/product/module.h"
#include "internal/mods/rbac/module.h"
#include "pkg/http/router.h"

namespace mods {

std::vector<Module*> Mods::InOrder() const {
  std::vector<Module*> out;
  // An unset slot is skipped, so a default-built Mods gives an empty list. The pointers are
  // borrowed and last only as long as the slots own the modules.
  for (const auto* m : {&RBAC, &Customer, &Common, &Product, &Activity, &Point, &App})
    if (*m) out.push_back(m->get());
  return out;
}

errors::Err Mods::Init(const util::Context& ctx) {
  for (auto* m : InOrder()) RETURN_IF_ERROR(m->Init(ctx));
  return {};
}

errors::Err Mods::RegisterRouters(const util::Context& ctx, http::RouterGroup& router) {
  auto api = router.Group("/api/");
  auto v1 = api.Group("v1");
  for (auto* m : InOrder()) RETURN_IF_ERROR(m->RegisterV1Routers(ctx, v1));
  return {};
}

errors::Err Mods::Release(const util::Context& ctx) {
  errors::Err first;
  for (auto* m : InOrder()) {
    auto err = m->Release(ctx);
    // A failure does not end the loop: if customer and product both fail, product still gets its
    // call and customer's error is the one returned.
    if (err && !first) first = err;
  }
  return first;
}

std::shared_ptr<Mods> NewMods(const Deps& deps, const Settings& settings) {
  const auto& db = deps.db;
  const auto& trans = deps.trans;
  auto m = std::make_shared<Mods>();
  auto access = std::make_shared<rbac::RBAC>(db, trans, deps.cache, deps.auth, settings.rbac);
  m->RBAC = access;
  auto customers = std::make_shared<customer::Customer>(deps, settings.customer);
  // A disabled customer's token stops working as a frozen user's does.
  access->LoginBiz->SetCustomerCheck(
      [biz = customers->Customers.biz](const util::Context& ctx, const std::string& id) {
        return biz->Active(ctx, id);
      });
  auto contents = std::make_shared<common::Common>(deps, settings.common);
  auto products = std::make_shared<product::Product>(deps);
  auto activities = std::make_shared<activity::Activity>(deps);
  // The slots hold plain Module pointers, so the typed locals are kept for App, which needs these
  // four modules built before it.
  m->Customer = customers;
  m->Common = contents;
  m->Product = products;
  m->Activity = activities;
  m->Point = std::make_shared<point::Point>(deps);
  // The mini program works through the other modules' data access.
  m->App = std::make_shared<app::App>(deps, *customers, *contents, *products, *activities);
  return m;
}

}  // namespace mods
