// The access-control module: console users, roles, menus and their API resources,
// sign-in with captcha, the policy loader, and the console's log query.
#pragma once

#include <memory>
#include <string>

#include "internal/mods/module.h"
#include "internal/mods/rbac/api/api.h"
#include "internal/mods/rbac/biz/menu_file.h"
#include "internal/mods/rbac/biz/policy.h"
#include "internal/mods/rbac/settings.h"
#include "pkg/dbx/dbx.h"
#include "pkg/middleware/enforcer.h"

namespace captcha {
class Store;
}

namespace rbac {

class RBAC final : public mods::Module {
 public:
  // Where captchas are held and where bcrypt runs; each is made from the settings when
  // not given.
  struct Options {
    std::shared_ptr<captcha::Store> captcha_store;
    std::shared_ptr<hash::Pool> hasher;
  };
  RBAC(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans, std::shared_ptr<cachex::Cacher> cache,
       std::shared_ptr<jwtx::Auther> auth, Settings settings, Options opts = {});

  // Migration (when on), the policy load, then the menu data file.
  errors::Err Init(const util::Context& ctx) override;
  errors::Err AutoMigrate(const util::Context& ctx) override;
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;
  // Stops the policy loader's periodic check.
  errors::Err Release(const util::Context& ctx) override;

  // What the authentication and policy steps call.
  errors::Err ParseUserID(http::Ctx& c, std::string* subject) const {
    return LoginBiz->ParseUserID(c, subject);
  }
  std::shared_ptr<const middleware::Enforcer> GetEnforcer() const { return PolicyLoader->GetEnforcer(); }

  // The settings; each service holds its own section of them. Fixed while serving (the
  // module's tests change them between requests of their shared server).
  const std::shared_ptr<Settings> Conf;
  std::shared_ptr<dbx::DB> DB;
  // Where issued captchas are held.
  std::shared_ptr<captcha::Store> CaptchaStore;

  std::shared_ptr<const dal::Tables> DAL;

  std::shared_ptr<biz::User> UserBiz;
  std::shared_ptr<biz::Login> LoginBiz;
  std::shared_ptr<biz::PolicyLoader> PolicyLoader;
  std::shared_ptr<biz::MenuSeeder> MenuSeeder;

  std::shared_ptr<api::Menu> MenuAPI;
  std::shared_ptr<api::Role> RoleAPI;
  std::shared_ptr<api::User> UserAPI;
  std::shared_ptr<api::Logger> LoggerAPI;
};

}  // namespace rbac
