// Exact list totals without counting the table on every request. Every write through the
// data layer moves its table's write generation on, after its commit; a total counted
// under a generation is served only while that generation is current (and at most for a
// bounded time, for writes made outside this program).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace dbx {

// The write generations a total was counted under: every table's and its own table's.
struct Stamp {
  uint64_t all = 0;
  uint64_t table = 0;
  bool operator==(const Stamp&) const = default;
};

// Where write generations live: in this process, or in a store several processes share.
class Generations {
 public:
  virtual ~Generations() = default;
  // The current generations for table; an error means "do not trust a cached total".
  virtual errors::Result<Stamp> Read(std::string_view table) = 0;
  // Moves table's generation on; an empty table moves every table's.
  virtual void Bump(std::string_view table) = 0;
  // The current generations of several tables (one stamp each), in one read where the
  // store allows it.
  virtual errors::Result<std::vector<Stamp>> ReadMany(const std::vector<std::string>& tables) {
    std::vector<Stamp> out;
    out.reserve(tables.size());
    for (const auto& t : tables) {
      ASSIGN_OR_RETURN(out.emplace_back(), Read(t));
    }
    return out;
  }
};

// Generations kept in this process.
std::shared_ptr<Generations> NewLocalGenerations();

struct TotalsOptions {
  // How long a total may be served at most; zero turns the cache off.
  std::chrono::milliseconds max_age{std::chrono::seconds(60)};
  size_t max_entries = 10000;                // distinct queries remembered
  std::shared_ptr<Generations> generations;  // null: NewLocalGenerations()
};

// The cache of counted totals, keyed by the counting statement and its arguments.
class Totals {
 public:
  explicit Totals(TotalsOptions opts);
  ~Totals();
  // The total remembered for key under stamp, if it is still good.
  bool Lookup(const std::string& key, const Stamp& stamp, int64_t* total);
  void Store(const std::string& key, const Stamp& stamp, int64_t total);
  Generations& generations() { return *opts_.generations; }
  bool enabled() const { return opts_.max_age.count() > 0; }
  std::chrono::milliseconds max_age() const { return opts_.max_age; }

 private:
  struct Impl;
  TotalsOptions opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dbx
