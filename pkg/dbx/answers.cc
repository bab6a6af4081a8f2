/*
 * Keeps finished answers in memory and hands one out only while the generations of its source
 * tables still match. A caller starts with Lookup, which fills the ticket; on a miss it reads the
 * rows, builds the body and passes the same ticket to Store. Lookups share the lock, Store holds
 * it alone.
 */
#include "pkg/dbx/answers.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace dbx {

struct Answers::Impl {
  struct Entry {
    std::vector<Stamp> stamps;
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const std::string> body;
  };
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Entry> entries;
  size_t bytes = 0;  // of the kept bodies
};

Answers::Answers(std::shared_ptr<DB> db, const std::vector<std::string_view>& tables, size_t max_entries,
                 size_t max_bytes)
    : db_(std::move(db)), max_entries_(max_entries), max_bytes_(max_bytes), impl_(std::make_unique<Impl>()) {
  for (auto t : tables) tables_.push_back(db_->TableName(t));
}

Answers::~Answers() = default;

std::shared_ptr<const std::string> Answers::Lookup(const std::string& key, Ticket* ticket) const {
  // Cleared first, so that an early return leaves a ticket Store ignores.
  ticket->trusted = false;
  Totals* totals = db_->totals();
  if (!totals || !totals->enabled()) return nullptr;
  auto stamps = totals->generations().ReadMany(tables_);
  if (!stamps.ok()) return nullptr;
  ticket->stamps = std::move(stamps).value();
  ticket->trusted = true;
  std::shared_lock lock(impl_->mu);
  auto it = impl_->entries.find(key);
  if (it == impl_->entries.end()) return nullptr;
  const auto& e = it->second;
  if (e.stamps != ticket->stamps || std::chrono::steady_clock::now() - e.at >= totals->max_age())
    return nullptr;
  // The shared pointer keeps the body alive for the caller even if Store clears the map meanwhile.
  return e.body;
}

void Answers::Store(std::string key, const Ticket& ticket, std::string body) {
  if (!ticket.trusted || body.size() > max_bytes_) return;
  const size_t size = body.size();
  // Stamped with the ticket's generations, not current ones: a write during the row reads then
  // makes the next Lookup miss.
  Impl::Entry e{ticket.stamps, std::chrono::steady_clock::now(),
                std::make_shared<const std::string>(std::move(body))};
  std::unique_lock lock(impl_->mu);
  auto& m = *impl_;
  // The replaced body leaves the count first, so bytes stays the sum of the kept bodies.
  if (auto it = m.entries.find(key); it != m.entries.end()) {
    m.bytes -= it->second.body->size();
    m.entries.erase(it);
  }
  // Keys come from clients (any area id, any list query): the bounds keep memory flat.
  if (m.entries.size() >= max_entries_ || m.bytes + size > max_bytes_) {
    m.entries.clear();
    m.bytes = 0;
  }
  m.bytes += size;
  m.entries.emplace(std::move(key), std::move(e));
}

}  // namespace dbx
