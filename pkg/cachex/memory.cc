// The in-process store: a sharded table from full key to value and expiry, bounded in
// entries. Reads take only their shard's lock. Writes also keep one ordered index of
// every entry by (expiry, age): it names the entry to give up when the store is full
// and lets the background sweep drop expired entries without scanning the rest.
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/cachex/cachex.h"
#include "pkg/cachex/local.h"
#include "pkg/periodic/periodic.h"

namespace cachex {
namespace {

using Clock = std::chrono::steady_clock;

// Index order: expiry first (never-expiring entries last), then insertion order.
struct Rank {
  Clock::rep expires;
  uint64_t seq;
  bool operator<(const Rank& o) const { return expires != o.expires ? expires < o.expires : seq < o.seq; }
};
constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

struct Entry {
  std::string value;
  Clock::time_point expires{};  // epoch: never
  Rank rank{};
  bool Live(Clock::time_point now) const { return expires == Clock::time_point{} || now < expires; }
};

class MemoryCache final : public LocalCacher {
 public:
  MemoryCache(std::chrono::seconds interval, Options o) : opts_(std::move(o)) {
    if (interval.count() > 0) sweeper_.Start(interval, [this] { SweepExpired(); });
  }
  ~MemoryCache() override { sweeper_.Stop(); }

  errors::Err Close(const util::Context&) override {
    sweeper_.Stop();
    std::lock_guard il(index_mu_);
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      s.items.clear();
    }
    index_.clear();
    return {};
  }

  errors::Err Delete(const util::Context&, std::string_view ns, std::string_view key) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    std::lock_guard il(index_mu_);
    Erase(ShardOf(k), k);
    return {};
  }

  errors::Result<Entries> Live(std::string_view ns) override {
    auto prefix = JoinKey(ns, opts_.delimiter, "");
    Entries found;
    auto now = Clock::now();
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, e] : s.items) {
        if (k.size() >= prefix.size() && k.compare(0, prefix.size(), prefix) == 0 && e.Live(now)) {
          found.emplace_back(k.substr(prefix.size()), e.value);
        }
      }
    }
    return found;
  }

  errors::Err Set(const util::Context&, std::string_view ns, std::string_view key, std::string_view value,
                  std::optional<Duration> ttl) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    Entry e{std::string(value), {}, {}};
    if (ttl && ttl->count() > 0) e.expires = Clock::now() + *ttl;
    std::lock_guard il(index_mu_);
    e.rank = {e.expires == Clock::time_point{} ? kNever : e.expires.time_since_epoch().count(), ++seq_};
    auto& s = ShardOf(k);
    const std::string* stored;
    {
      std::unique_lock lock(s.mu);
      auto it = s.items.find(k);
      if (it != s.items.end()) {
        index_.erase(it->second.rank);
        it->second = std::move(e);
      } else {
        it = s.items.emplace(std::move(k), std::move(e)).first;
      }
      stored = &it->first;  // elements keep their address while they stay in the table
      index_.emplace(it->second.rank, stored);
    }
    // Full: give up the entries that would expire soonest (expired ones first), then the oldest.
    while (opts_.max_entries > 0 && index_.size() > opts_.max_entries) {
      std::string victim = *index_.begin()->second;
      Erase(ShardOf(victim), victim);
    }
    return {};
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, Entry> items;
  };

  Shard& ShardOf(const std::string& k) { return shards_[std::hash<std::string>{}(k) % kShards]; }

  // Removes k from its shard and the index; index_mu_ held.
  void Erase(Shard& s, const std::string& k) {
    std::unique_lock lock(s.mu);
    auto it = s.items.find(k);
    if (it == s.items.end()) return;
    index_.erase(it->second.rank);
    s.items.erase(it);
  }

  errors::Err Lookup(const util::Context&, std::string_view ns, std::string_view key, std::string* value,
                     bool* found) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    auto& s = ShardOf(k);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(k);
    *found = it != s.items.end() && it->second.Live(Clock::now());
    if (value) {
      if (*found) {
        *value = it->second.value;
      } else {
        value->clear();
      }
    }
    return {};
  }

  // Drops the expired entries, which lead the index, in batches so that writers wait little.
  void SweepExpired() {
    constexpr size_t kBatch = 1024;
    for (bool more = true; more;) {
      std::lock_guard il(index_mu_);
      auto now = Clock::now().time_since_epoch().count();
      size_t n = 0;
      while (!index_.empty() && index_.begin()->first.expires <= now && n++ < kBatch) {
        std::string k = *index_.begin()->second;
        Erase(ShardOf(k), k);
      }
      more = n > kBatch;
    }
  }

  Options opts_;
  std::array<Shard, kShards> shards_;
  // Taken before any shard's lock, by writers only.
  std::mutex index_mu_;
  std::map<Rank, const std::string*> index_;
  uint64_t seq_ = 0;
  periodic::Runner sweeper_;
};

}  // namespace

std::shared_ptr<Cacher> NewMemoryCache(std::chrono::seconds cleanup_interval,
                                       const std::vector<Option>& opts) {
  Options o;
  for (const auto& f : opts) f(o);
  return std::make_shared<MemoryCache>(cleanup_interval, std::move(o));
}

}  // namespace cachex
