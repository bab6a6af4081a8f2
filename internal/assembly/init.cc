/*
 * Turns sections of the configuration record into library options and opens the database, a cache
 * or the token authority with them. The Init functions share one shape: convert, open, then hand
 * out the object with a cleanup that holds its own shared pointer, so the object lives at least as
 * long as the cleanup does. InitAuth goes through InitCacher for its token store, and InitDB
 * borrows the cache section's Redis settings for the write generations.
 */
#include "internal/assembly/init.h"

#include <algorithm>

#include "pkg/jwtx/jwtx.h"

namespace assembly {

dbx::Options DBOptions(const config::DBConfig& c) {
  dbx::Options o;
  o.type = c.Type;
  o.dsn = c.DSN;
  o.debug = c.Debug;
  o.table_prefix = c.TablePrefix;
  o.prepare_stmt = c.PrepareStmt;
  o.max_open_conns = c.MaxOpenConns;
  o.max_idle_conns = c.MaxIdleConns;
  o.max_lifetime = std::chrono::seconds(c.MaxLifetime);
  o.max_idle_time = std::chrono::seconds(c.MaxIdleTime);
  o.acquire_timeout = std::chrono::seconds(c.AcquireTimeout);
  // Negative ages count as 0: a setting of -5 gives 0 seconds, not a negative duration.
  o.totals.max_age = std::chrono::seconds(std::max<int64_t>(c.TotalsMaxAge, 0));
  o.max_replica_lag = std::chrono::seconds(std::max<int64_t>(c.MaxReplicaLag, 0));
  for (const auto& r : c.Resolver) {
    o.resolver.push_back(
        {.db_type = r.DBType, .sources = r.Sources, .replicas = r.Replicas, .tables = r.Tables});
  }
  return o;
}

cachex::StoreOptions CacheOptions(const config::CacheConfig& c) {
  cachex::StoreOptions o;
  o.type = c.Type;
  o.delimiter = c.Delimiter;
  o.memory_cleanup_interval = std::chrono::seconds(c.Memory.CleanupInterval);
  // Tested before the cast, since -1 as a size_t would be an enormous limit; zero and negative
  // settings both become 0.
  o.memory_max_entries = c.Memory.MaxEntries > 0 ? static_cast<size_t>(c.Memory.MaxEntries) : 0;
  o.disk_path = c.Disk.Path;
  o.redis.server = c.Redis;
  return o;
}

errors::Err InitDB(const util::Context&, std::shared_ptr<dbx::DB>* db, Cleanup* cleanup) {
  auto opts = DBOptions(config::C().Storage.DB);
  // With the cache in Redis, several instances share the write generations, so each
  // one's totals follow the others' writes.
  const auto& cache = config::C().Storage.Cache;
  // The match is exact, so another spelling such as "Redis" leaves the generations unset.
  if (cache.Type == "redis") opts.totals.generations = NewRedisGenerations(CacheOptions(cache).redis);
  ASSIGN_OR_RETURN(std::shared_ptr<dbx::DB> d, dbx::New(opts));
  *db = d;
  *cleanup = [d] { d->Close(); };
  return {};
}

errors::Err InitCacher(const util::Context&, const config::CacheConfig& section,
                       std::shared_ptr<cachex::Cacher>* cache, Cleanup* cleanup) {
  // An error returns here, before the out-parameters are written, so the caller's pointer and
  // cleanup keep what they held.
  ASSIGN_OR_RETURN(std::shared_ptr<cachex::Cacher> c, cachex::NewCache(CacheOptions(section)));
  *cache = c;
  *cleanup = [c] { (void)c->Close(util::Background()); };
  return {};
}

errors::Err InitAuth(const util::Context& ctx, std::shared_ptr<jwtx::Auther>* auth, Cleanup* cleanup) {
  const auto& cfg = config::C().Middleware.Auth;
  std::shared_ptr<cachex::Cacher> cache;
  Cleanup close_cache;
  // This uses the auth section's store, not Storage.Cache, so tokens are kept apart from the
  // general cache.
  RETURN_IF_ERROR(InitCacher(ctx, cfg.Store, &cache, &close_cache));
  auto a = jwtx::New(jwtx::NewStoreWithCache(cache, jwtx::StoreOptions{"jwt"}),
                     {jwtx::SetSigningMethod(jwtx::ParseMethod(cfg.SigningMethod)),
                      jwtx::SetSigningKey(cfg.SigningKey, cfg.OldSigningKey), jwtx::SetExpired(cfg.Expired)});
  *auth = a;
  *cleanup = [a] { (void)a->Release(util::Background()); };
  return {};
}

}  // namespace assembly
