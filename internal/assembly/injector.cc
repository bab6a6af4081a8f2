#include "internal/assembly/injector.h"

#include "internal/config/config.h"
#include "internal/mods/rbac/biz/login.h"
#include "internal/mods/rbac/module.h"
#include "pkg/cachex/cachex.h"
#include "pkg/jwtx/jwtx.h"

namespace assembly {

errors::Err InitDB(const util::Context&, std::shared_ptr<dbx::DB>* db, Cleanup* cleanup) {
  std::shared_ptr<dbx::DB> d;
  if (auto err = dbx::New(config::C().Storage.DB, &d)) return err;
  *db = d;
  *cleanup = [d] { d->Close(); };
  return {};
}

errors::Err BuildInjector(const util::Context& ctx, std::shared_ptr<Injector>* out, Cleanup* cleanup) {
  auto inj = std::make_shared<Injector>();
  Cleanup db_cleanup, cache_cleanup, auth_cleanup;
  if (auto err = InitDB(ctx, &inj->DB, &db_cleanup)) return err;

  // The shared cache and the token authority.
  if (auto err = cachex::InitCacher(ctx, config::C().Storage.Cache, &inj->Cache, &cache_cleanup)) {
    db_cleanup();
    return err;
  }
  if (auto err = jwtx::InitAuth(ctx, &inj->Auth, &auth_cleanup)) {
    cache_cleanup();
    db_cleanup();
    return err;
  }

  dbx::Trans trans(inj->DB);
  inj->M = mods::NewMods({inj->DB, trans, inj->Cache, inj->Auth});
  inj->Login = std::make_shared<rbac::Login>(inj->Cache, inj->Auth);
  inj->M->RBAC = std::make_shared<rbac::RBAC>(inj->Login);

  *out = std::move(inj);
  *cleanup = [auth_cleanup, cache_cleanup, db_cleanup] {
    if (auth_cleanup) auth_cleanup();
    if (cache_cleanup) cache_cleanup();
    if (db_cleanup) db_cleanup();
  };
  return {};
}

}  // namespace assembly
