/*
 * Keeps counted totals in memory and decides whether one may still be served. A write bumps a
 * generation counter; a total is stored with the Stamp of counters it was counted under, and
 * Lookup refuses it once the current stamp differs or it is too old. The stamp must be read before
 * counting: a write during the count then moves the generation on, and the stored total no longer
 * matches.
 */
#include "pkg/dbx/totals.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace dbx {
namespace {

class LocalGenerations : public Generations {
 public:
  errors::Result<Stamp> Read(std::string_view table) override {
    Stamp out;
    out.all = all_.load(std::memory_order_acquire);
    std::shared_lock lock(mu_);
    auto it = tables_.find(table);
    // A table never bumped reads as 0. Its first Bump makes that 1, so totals stored under 0 stop
    // matching.
    out.table = it == tables_.end() ? 0 : it->second->load(std::memory_order_acquire);
    return out;
  }
  void Bump(std::string_view table) override {
    if (table.empty()) {
      all_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    {
      // The shared lock only guards the map's shape. The counter is atomic, so writers to known
      // tables can bump at the same time.
      std::shared_lock lock(mu_);
      if (auto it = tables_.find(table); it != tables_.end()) {
        it->second->fetch_add(1, std::memory_order_acq_rel);
        return;
      }
    }
    std::unique_lock lock(mu_);
    // Another thread may have added the table between the two locks, so only a null pointer,
    // meaning a fresh entry, gets a new counter.
    auto& g = tables_[std::string(table)];
    if (!g) g = std::make_unique<std::atomic<uint64_t>>(0);
    g->fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  // Being transparent, it lets find take a string_view without building a string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::atomic<uint64_t> all_{0};
  std::shared_mutex mu_;
  // Tables are the program's own, so the map stays small.
  std::unordered_map<std::string, std::unique_ptr<std::atomic<uint64_t>>, Hash, std::equal_to<>> tables_;
};

}  // namespace

std::shared_ptr<Generations> NewLocalGenerations() { return std::make_shared<LocalGenerations>(); }

struct Totals::Impl {
  struct Entry {
    Stamp stamp;
    int64_t total;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};

Totals::Totals(TotalsOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  // Filled in here because generations() dereferences the pointer unchecked.
  if (!opts_.generations) opts_.generations = NewLocalGenerations();
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
Totals::~Totals() = default;

bool Totals::Lookup(const std::string& key, const Stamp& stamp, int64_t* total) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->entries.find(key);
  if (it == impl_->entries.end()) return false;
  const auto& e = it->second;
  // With a max_age of 60 s a total is served at 59.9 s but not at 60 s; with zero, never. A
  // refused entry stays until Store replaces or drops it.
  if (e.stamp != stamp || std::chrono::steady_clock::now() - e.at >= opts_.max_age) return false;
  *total = e.total;
  return true;
}

void Totals::Store(const std::string& key, const Stamp& stamp, int64_t total) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(impl_->mu);
  auto& entries = impl_->entries;
  // Replacing a known key does not grow the map, so it evicts nothing. At 10000 entries a new key
  // triggers the sweep.
  if (entries.size() >= opts_.max_entries && !entries.count(key)) {
    // Outsiders choose the filter values, so the number of keys is bounded: drop what
    // has aged out, and everything when that is not enough.
    std::erase_if(entries, [&](const auto& kv) { return now - kv.second.at >= opts_.max_age; });
    if (entries.size() >= opts_.max_entries) entries.clear();
  }
  entries[key] = Impl::Entry{stamp, total, now};
}

}  // namespace dbx
