// The infrastructure of the object graph from the configuration record: the database,
// the caches and the token authority. Each library takes its own options; the adapters
// from the record live here.
#pragma once

#include <functional>
#include <memory>

#include "internal/config/config.h"
#include "pkg/cachex/cachex.h"
#include "pkg/dbx/dbx.h"
#include "pkg/redisx/redisx.h"
#include "pkg/errors/errors.h"
#include "pkg/util/context.h"

namespace jwtx {
class Auther;
}

namespace assembly {

using Cleanup = std::function<void()>;

// The database options of a Storage.DB section.
dbx::Options DBOptions(const config::DBConfig& c);
// The store options of a cache section (Storage.Cache or Middleware.Auth.Store).
cachex::StoreOptions CacheOptions(const config::CacheConfig& c);

// Write generations of the totals cache kept in Redis (keys "quendo:gen:<table>" and
// "quendo:gen:*"), read in one round trip.
std::shared_ptr<dbx::Generations> NewRedisGenerations(const redisx::Options& opts);

// Opens Storage.DB; cleanup closes the pool.
errors::Err InitDB(const util::Context& ctx, std::shared_ptr<dbx::DB>* db, Cleanup* cleanup);
// Builds the store a cache section asks for; cleanup closes it.
errors::Err InitCacher(const util::Context& ctx, const config::CacheConfig& section,
                       std::shared_ptr<cachex::Cacher>* cache, Cleanup* cleanup);
// Builds the token authority from Middleware.Auth, with a token-store cache of its own
// (even when the general cache is of the same kind); cleanup releases it.
errors::Err InitAuth(const util::Context& ctx, std::shared_ptr<jwtx::Auther>* auth, Cleanup* cleanup);

}  // namespace assembly
