// The aggregate of the seven modules, in their fixed order of start-up and routing:
// rbac, customer, common, product, activity, point, app.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/mods/customer/biz/app_options.h"
#include "internal/mods/module.h"
#include "internal/mods/rbac/settings.h"
#include "pkg/dbx/dbx.h"

namespace http {
class RouterGroup;
}
namespace cachex {
class Cacher;
}
namespace jwtx {
class Auther;
}

namespace mods {

class Mods {
 public:
  std::shared_ptr<Module> RBAC;
  std::shared_ptr<Module> Customer;
  std::shared_ptr<Module> Common;
  std::shared_ptr<Module> Product;
  std::shared_ptr<Module> Activity;
  std::shared_ptr<Module> Point;
  std::shared_ptr<Module> App;

  // Starts each module in order; the first error stops.
  errors::Err Init(const util::Context& ctx);
  // The prefixes the module routes live under.
  std::vector<std::string> RouterPrefixes() const { return {"/api/"}; }
  // Makes the groups /api/ and v1 in it, then each module's routes in order.
  errors::Err RegisterRouters(const util::Context& ctx, http::RouterGroup& router);
  // Releases every module; the first error is returned.
  errors::Err Release(const util::Context& ctx);

 private:
  std::vector<Module*> InOrder() const;
};

// What the modules are built over: the shared infrastructure of the object graph.
struct Deps {
  std::shared_ptr<dbx::DB> db;
  dbx::Trans trans;
  std::shared_ptr<cachex::Cacher> cache;
  std::shared_ptr<jwtx::Auther> auth;
  // The mini program's sign-in and code requests.
  customer::biz::AppOptions app;
  rbac::Settings rbac;
};

// The modules over deps.
std::shared_ptr<Mods> NewMods(const Deps& deps);

}  // namespace mods
