#include "internal/assembly/injector.h"

#include "internal/assembly/init.h"
#include "internal/config/config.h"

namespace assembly {

errors::Err BuildInjector(const util::Context& ctx, std::shared_ptr<Injector>* out, Cleanup* cleanup) {
  auto inj = std::make_shared<Injector>();
  Cleanup db_cleanup, cache_cleanup, auth_cleanup;
  if (auto err = InitDB(ctx, &inj->DB, &db_cleanup)) return err;

  // The shared cache and the token authority.
  if (auto err = InitCacher(ctx, config::C().Storage.Cache, &inj->Cache, &cache_cleanup)) {
    db_cleanup();
    return err;
  }
  if (auto err = InitAuth(ctx, &inj->Auth, &auth_cleanup)) {
    cache_cleanup();
    db_cleanup();
    return err;
  }

  dbx::Trans trans(inj->DB);
  inj->M = mods::NewMods({inj->DB, trans, inj->Cache, inj->Auth});

  *out = std::move(inj);
  *cleanup = [auth_cleanup, cache_cleanup, db_cleanup] {
    if (auth_cleanup) auth_cleanup();
    if (cache_cleanup) cache_cleanup();
    if (db_cleanup) db_cleanup();
  };
  return {};
}

}  // namespace assembly
