// Module app: the mini program's table and routes, over the other modules' data access.
#pragma once

#include <memory>

#include "internal/mods/app/api/app.h"
#include "internal/mods/deps.h"
#include "internal/mods/table_module.h"

namespace activity {
class Activity;
}
namespace common {
class Common;
}
namespace customer {
class Customer;
}
namespace product {
class Product;
}

namespace app {

class App : public mods::TableModule {
 public:
  App(const mods::Deps& deps, const customer::Customer& customers, const common::Common& common,
      const product::Product& products, const activity::Activity& activities);
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;

  std::shared_ptr<biz::App> AppBIZ;
  std::shared_ptr<api::App> AppAPI;
};

}  // namespace app
