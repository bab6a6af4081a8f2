#include "pkg/cachex/cachex.h"

#include "internal/config/config.h"

namespace cachex {

Option WithDelimiter(std::string delimiter) {
  return [d = std::move(delimiter)](Options& o) { o.delimiter = d; };
}

std::string JoinKey(std::string_view ns, std::string_view delimiter, std::string_view key) {
  std::string out;
  out.reserve(ns.size() + delimiter.size() + key.size());
  out.append(ns).append(delimiter).append(key);
  return out;
}

errors::Err Cacher::GetAndDelete(const util::Context& ctx, std::string_view ns, std::string_view key,
                                 std::string* value, bool* found) {
  if (auto err = Get(ctx, ns, key, value, found)) return err;
  if (!*found) return {};
  return Delete(ctx, ns, key);
}

RedisOptions RedisOptionsFrom(const config::RedisConfig& rc) {
  RedisOptions ro;
  ro.addr = rc.Addr;
  ro.username = rc.Username;
  ro.password = rc.Password;
  ro.db = rc.DB;
  return ro;
}

errors::Err InitCacher(const util::Context&, const config::CacheConfig& cfg,
                       std::shared_ptr<Cacher>* cache, std::function<void()>* cleanup) {
  std::vector<Option> opts{WithDelimiter(cfg.Delimiter)};
  std::shared_ptr<Cacher> c;
  if (cfg.Type == "redis") {
    c = NewRedisCache(RedisOptionsFrom(cfg.Redis), opts);
  } else if (cfg.Type == "disk") {
    if (auto err = NewDiskCache(cfg.Disk.Path, opts, &c)) return err;
  } else {
    c = NewMemoryCache(std::chrono::seconds(cfg.Memory.CleanupInterval), opts);
  }
  *cache = c;
  *cleanup = [c] { (void)c->Close(util::Background()); };
  return {};
}

}  // namespace cachex
