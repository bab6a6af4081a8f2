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
};

Answers::Answers(std::shared_ptr<DB> db, const std::vector<std::string_view>& tables, size_t max_entries)
    : db_(std::move(db)), max_entries_(max_entries), impl_(std::make_unique<Impl>()) {
  for (auto t : tables) tables_.push_back(db_->TableName(t));
}

Answers::~Answers() = default;

std::shared_ptr<const std::string> Answers::Lookup(const std::string& key, Ticket* ticket) const {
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
  return e.body;
}

void Answers::Store(std::string key, const Ticket& ticket, std::string body) {
  if (!ticket.trusted) return;
  Impl::Entry e{ticket.stamps, std::chrono::steady_clock::now(),
                std::make_shared<const std::string>(std::move(body))};
  std::unique_lock lock(impl_->mu);
  // Keys come from clients (any area id): the bound keeps memory flat.
  if (impl_->entries.size() >= max_entries_ && !impl_->entries.count(key)) impl_->entries.clear();
  impl_->entries.insert_or_assign(std::move(key), std::move(e));
}

}  // namespace dbx
