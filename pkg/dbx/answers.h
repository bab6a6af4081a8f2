// Whole answers that every caller gets alike (a home list of one area, one record's
// details), kept while the tables they were read from are unchanged. An answer is
// served only while the write generations of its tables are the ones it was made under,
// so a write through quendo (here, or in another instance when the generations live in
// a shared store) is seen by the very next request; writes made outside quendo are seen
// once the totals' age has passed. Off when the totals cache is off.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/dbx/dbx.h"

namespace dbx {

class Answers {
 public:
  // tables: the names (without prefix) of every table the answers are read from. Keys
  // come from clients: at most max_entries answers of max_bytes in all are kept, and
  // reaching either bound starts the set afresh.
  Answers(std::shared_ptr<DB> db, const std::vector<std::string_view>& tables, size_t max_entries = 4096,
          size_t max_bytes = size_t{8} << 20);
  ~Answers();

  // The generations an answer is made under, read before its rows.
  struct Ticket {
    std::vector<Stamp> stamps;
    bool trusted = false;  // false: nothing may be served or kept
  };

  // The answer kept for key while its tables are unchanged, or null. *ticket receives the
  // generations to keep a newly made answer under.
  std::shared_ptr<const std::string> Lookup(const std::string& key, Ticket* ticket) const;
  // Keeps body for key under the generations of ticket.
  void Store(std::string key, const Ticket& ticket, std::string body);

 private:
  struct Impl;
  std::shared_ptr<DB> db_;
  std::vector<std::string> tables_;
  size_t max_entries_, max_bytes_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dbx
