// The prepared statements one connection keeps, by SQL text, at most a fixed number:
// the least recently used one is dropped to make room. Only pkg/dbx's engines use it.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <utility>

namespace dbx {

template <typename H>
class StmtCache {
 public:
  explicit StmtCache(size_t capacity) : capacity_(capacity) {}

  // The handle kept for sql, now the most recently used; nullptr when none.
  H* Find(const std::string& sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->handle;
  }

  // Keeps h for sql (not kept already). Entries past the capacity go to drop, least
  // recently used first; with a capacity of 0 that is h itself, so false says "not kept".
  template <typename Drop>
  bool Add(std::string sql, H h, Drop&& drop) {
    if (capacity_ == 0) {
      drop(h);
      return false;
    }
    lru_.push_front(Entry{std::move(sql), std::move(h)});
    index_.emplace(lru_.front().sql, lru_.begin());
    while (lru_.size() > capacity_) {
      Entry& last = lru_.back();
      index_.erase(last.sql);
      drop(last.handle);
      lru_.pop_back();
    }
    return true;
  }

  template <typename Drop>
  void Clear(Drop&& drop) {
    for (auto& e : lru_) drop(e.handle);
    index_.clear();
    lru_.clear();
  }

  size_t size() const { return lru_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string sql;
    H handle;
  };
  size_t capacity_;
  std::list<Entry> lru_;
  // Always found by its hash: the standard one makes a small map compare the text with
  // every key in turn, and a connection keeps few statements whose texts are long.
  struct TextHash {
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Keys point into the entries' own text, which a list never moves.
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator, TextHash> index_;
};

}  // namespace dbx
