#include "internal/config/config.h"
#include "pkg/cachex/cachex.h"
#include "pkg/jwtx/jwtx.h"

namespace jwtx {

errors::Err InitAuth(const util::Context& ctx, std::shared_ptr<Auther>* auth, std::function<void()>* cleanup) {
  const auto& cfg = config::C().Middleware.Auth;
  // The token store's cache is its own, even when the general cache uses the same kind.
  std::shared_ptr<cachex::Cacher> cache;
  std::function<void()> close_cache;
  if (auto err = cachex::InitCacher(ctx, cfg.Store, &cache, &close_cache)) return err;
  auto a = New(NewStoreWithCache(cache, StoreOptions{"jwt"}),
               {SetSigningMethod(ParseMethod(cfg.SigningMethod)), SetSigningKey(cfg.SigningKey, cfg.OldSigningKey),
                SetExpired(cfg.Expired)});
  *auth = a;
  *cleanup = [a] { (void)a->Release(util::Background()); };
  return {};
}

}  // namespace jwtx
