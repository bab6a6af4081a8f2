// Belongs-to relations loaded for a list: one query for the whole list, whatever the
// number of records, instead of one per record.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pkg/dbx/dbx.h"
#include "pkg/errors/errors.h"

namespace resource {

// Narrows q to the rows whose id is one of ids (distinct, zero left out); false when
// no id is left, so there is nothing to read.
bool WhereIDIn(dbx::Query& q, std::vector<uint64_t> ids);

// Reads, with one query, the live rows of T whose ids the records name by key, and
// copies each into the rel member of every record naming it. A record whose row is
// missing or deleted keeps the empty record.
template <typename R, typename T>
errors::Err LoadBelongsTo(const util::Context& ctx, const std::shared_ptr<dbx::DB>& db,
                          const std::vector<std::shared_ptr<R>>& list, uint64_t R::*key, T R::*rel) {
  std::vector<uint64_t> ids;
  ids.reserve(list.size());
  for (const auto& r : list) ids.push_back((*r).*key);
  dbx::Query q = dbx::GetDB(ctx, db).Model(T::Describe());
  if (!WhereIDIn(q, std::move(ids))) return {};
  std::vector<T> rows;
  if (auto err = q.Find(&rows)) return errors::WithStack(err);
  std::unordered_map<uint64_t, const T*> by_id;
  by_id.reserve(rows.size());
  for (const auto& t : rows) by_id.emplace(t.id, &t);
  for (const auto& r : list) {
    auto it = by_id.find((*r).*key);
    (*r).*rel = it == by_id.end() ? T{} : *it->second;
  }
  return {};
}

}  // namespace resource
