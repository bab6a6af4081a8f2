/*
 * Supplies what the stores share: the option setters, the key layout, a two-step get-and-delete,
 * and the choice of store from a configuration section.
 */
#include "pkg/cachex/cachex.h"

namespace cachex {

Option WithDelimiter(std::string delimiter) {
  // Copies d rather than moving it, so the same option can be applied more than once.
  return [d = std::move(delimiter)](Options& o) { o.delimiter = d; };
}

Option WithMaxEntries(size_t max_entries) {
  return [max_entries](Options& o) { o.max_entries = max_entries; };
}

// For example, "user", ":" and "42" give "user:42".
std::string JoinKey(std::string_view ns, std::string_view delimiter, std::string_view key) {
  std::string out;
  out.reserve(ns.size() + delimiter.size() + key.size());
  out.append(ns).append(delimiter).append(key);
  return out;
}

errors::Err Cacher::GetAndDelete(const util::Context& ctx, std::string_view ns, std::string_view key,
                                 std::string* value, bool* found) {
  RETURN_IF_ERROR(Get(ctx, ns, key, value, found));
  if (!*found) return {};
  // If this fails, the error is returned although *value and *found are already filled in.
  return Delete(ctx, ns, key);
}

errors::Result<std::shared_ptr<Cacher>> NewCache(const StoreOptions& o) {
  std::vector<Option> opts{WithDelimiter(o.delimiter)};
  if (o.type == "redis") return NewRedisCache(o.redis, opts);
  if (o.type == "disk") return NewDiskCache(o.disk_path, opts);
  opts.push_back(WithMaxEntries(o.memory_max_entries));
  return NewMemoryCache(o.memory_cleanup_interval, opts);
}

}  // namespace cachex
