// The namespaced text cache with optional expiry, and its three stores: in-process
// memory, embedded on-disk (LMDB) and Redis. Every stored key is ns + delimiter + key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redisx/redisx.h"
#include "pkg/util/context.h"

namespace cachex {

using Duration = std::chrono::milliseconds;
// Called for each live entry of a namespace with the key (namespace stripped) and value;
// returning false stops the walk.
using IterFunc =
    std::function<bool(const util::Context& ctx, std::string_view key, std::string_view value)>;

// All stores are safe for concurrent use. A missing or expired entry is never an error;
// store failures (connection, disk) are returned unchanged.
class Cacher {
 public:
  virtual ~Cacher() = default;

  // Releases the store; later calls fail or find nothing.
  virtual errors::Err Close(const util::Context& ctx) = 0;
  // Removes the entry; a missing entry is not an error.
  virtual errors::Err Delete(const util::Context& ctx, std::string_view ns, std::string_view key) = 0;
  // Whether a live entry exists.
  virtual errors::Err Exists(const util::Context& ctx, std::string_view ns, std::string_view key,
                             bool* exists) = 0;
  // The live value; *found is false (and no error) for a missing or expired entry.
  virtual errors::Err Get(const util::Context& ctx, std::string_view ns, std::string_view key,
                          std::string* value, bool* found) = 0;
  // Get, then Delete when found (two steps: a concurrent writer may act in between).
  virtual errors::Err GetAndDelete(const util::Context& ctx, std::string_view ns, std::string_view key,
                                   std::string* value, bool* found);
  // Calls fn for each live entry of the namespace until it returns false.
  virtual errors::Err Iterator(const util::Context& ctx, std::string_view ns, const IterFunc& fn) = 0;
  // Stores the value. With a positive ttl the entry expires after it; without one (or with
  // a ttl of zero or less) it never expires.
  virtual errors::Err Set(const util::Context& ctx, std::string_view ns, std::string_view key,
                          std::string_view value, std::optional<Duration> ttl = std::nullopt) = 0;
};

struct Options {
  std::string delimiter = ":";
  // The in-process store's bound on entries: when full, those that expire soonest
  // (then the oldest) make room. 0: no bound. Other stores ignore it.
  size_t max_entries = 1000000;
};
using Option = std::function<void(Options&)>;

// Sets the text between namespace and key (default ":").
Option WithDelimiter(std::string delimiter);
// Sets Options::max_entries.
Option WithMaxEntries(size_t max_entries);

// The in-process store; expired entries are swept every cleanup_interval (none when 0).
std::shared_ptr<Cacher> NewMemoryCache(std::chrono::seconds cleanup_interval,
                                       const std::vector<Option>& opts = {});

// The embedded on-disk store in directory path (created when missing).
errors::Result<std::shared_ptr<Cacher>> NewDiskCache(const std::string& path,
                                                     const std::vector<Option>& opts);

// The Redis store over a pool of its own. Connections are opened on demand, so an
// unreachable server fails the operations, not the construction.
using RedisOptions = redisx::Options;
std::shared_ptr<Cacher> NewRedisCache(const RedisOptions& ro, const std::vector<Option>& opts = {});

// A cache section: which store and its settings.
struct StoreOptions {
  std::string type = "memory";  // "redis", "disk" (exact), anything else memory
  std::string delimiter = ":";
  std::chrono::seconds memory_cleanup_interval{60};
  size_t memory_max_entries = 1000000;  // 0: no bound
  std::string disk_path;
  RedisOptions redis;
};
// Builds the store the section asks for; a disk store that cannot be opened is an error.
errors::Result<std::shared_ptr<Cacher>> NewCache(const StoreOptions& o);

// ns + delimiter + key.
std::string JoinKey(std::string_view ns, std::string_view delimiter, std::string_view key);

}  // namespace cachex
