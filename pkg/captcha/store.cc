// The in-process captcha store: sharded maps with expiry and a bound on how many are held.
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pkg/captcha/captcha.h"

namespace captcha {

namespace {

using Clock = std::chrono::steady_clock;

// Lets the index be searched with a string_view without first building a std::string; this also
// needs the transparent std::equal_to<> on the map.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(MemoryStoreOptions opts) : now_(std::move(opts.now)) {
    if (!now_) now_ = [] { return Clock::now(); };
    // Both bounds keep every shard's cap at 1 or more: with max 10 and 4 shards the caps become 3,
    // 3, 2, 2, and asking for 20 shards gives 10 of cap 1.
    size_t max = std::max<size_t>(opts.max_entries, 1);
    size_t n = std::clamp<size_t>(opts.shards, 1, max);
    shards_ = std::vector<Shard>(n);
    // Shares that add up to max exactly.
    for (size_t i = 0; i < n; ++i) shards_[i].cap = max / n + (i < max % n ? 1 : 0);
  }

  errors::Err Set(std::string_view id, std::string_view digits, std::chrono::milliseconds ttl) override {
    Shard& s = ShardOf(id);
    const auto now = now_();
    std::lock_guard lk(s.mu);
    // The old entry goes first, so rewriting an id never evicts another one and the list never
    // holds two items for one id.
    if (auto it = s.index.find(id); it != s.index.end()) s.Erase(it);
    // Writes are kept in order, oldest first: expired captchas gather at the front.
    while (!s.order.empty() && s.order.front().expires <= now) s.Erase(s.index.find(s.order.front().id));
    while (s.order.size() >= s.cap) s.Erase(s.index.find(s.order.front().id));
    s.order.push_back(Item{std::string(id), std::string(digits), now + ttl});
    // List iterators survive other inserts, erases and splices, so the index can keep this one
    // until the item itself is erased.
    s.index.emplace(s.order.back().id, std::prev(s.order.end()));
    return {};
  }

  errors::Err Replace(std::string_view id, std::string_view digits, std::chrono::milliseconds ttl,
                      bool* replaced) override {
    Shard& s = ShardOf(id);
    const auto now = now_();
    std::lock_guard lk(s.mu);
    // An expired entry is dropped here and reported as not replaced; Replace never adds an entry.
    auto it = s.Live(id, now);
    *replaced = it != s.index.end();
    if (*replaced) {
      it->second->digits.assign(digits);
      it->second->expires = now + ttl;
      // Splicing relinks the node in place, so the iterator held in the index stays valid.
      s.order.splice(s.order.end(), s.order, it->second);  // now the newest write
    }
    return {};
  }

  errors::Err Get(std::string_view id, std::string* digits, bool* found) override {
    Shard& s = ShardOf(id);
    std::lock_guard lk(s.mu);
    auto it = s.Live(id, now_());
    *found = it != s.index.end();
    if (*found) *digits = it->second->digits;
    return {};
  }

  // Lookup and removal happen under one lock, so of several concurrent callers with the same id
  // only one gets the digits.
  errors::Err Take(std::string_view id, std::string* digits, bool* found) override {
    Shard& s = ShardOf(id);
    std::lock_guard lk(s.mu);
    auto it = s.Live(id, now_());
    *found = it != s.index.end();
    if (*found) {
      *digits = std::move(it->second->digits);
      s.Erase(it);
    }
    return {};
  }

 private:
  struct Item {
    std::string id, digits;
    Clock::time_point expires;
  };
  struct Shard {
    std::mutex mu;
    size_t cap = 1;
    std::list<Item> order;
    std::unordered_map<std::string, std::list<Item>::iterator, Hash, std::equal_to<>> index;

    using Iter = decltype(index)::iterator;
    // The list item goes first because its iterator is read from the index entry, which must still
    // exist.
    void Erase(Iter it) {
      order.erase(it->second);
      index.erase(it);
    }
    // The entry of id when held and not expired; an expired one is dropped.
    Iter Live(std::string_view id, Clock::time_point now) {
      auto it = index.find(id);
      // An entry whose expiry equals now already counts as expired.
      if (it != index.end() && it->second->expires <= now) {
        Erase(it);
        return index.end();
      }
      return it;
    }
  };

  // An id always maps to the same shard, since the shard count is fixed at construction and never
  // zero.
  Shard& ShardOf(std::string_view id) { return shards_[Hash{}(id) % shards_.size()]; }

  std::function<Clock::time_point()> now_;
  std::vector<Shard> shards_;
};

}  // namespace

std::shared_ptr<Store> NewMemoryStore(MemoryStoreOptions opts) {
  return std::make_shared<MemoryStore>(std::move(opts));
}

}  // namespace captcha
