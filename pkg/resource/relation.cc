#include "pkg/resource/relation.h"

#include <algorithm>

namespace resource {

bool WhereIDIn(dbx::Query& q, std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (!ids.empty() && ids.front() == 0) ids.erase(ids.begin());
  if (ids.empty()) return false;
  // The list is padded with its last id to a power of two, so that pages of any mix of
  // ids share a handful of prepared statements instead of one per count.
  size_t n = 1;
  while (n < ids.size()) n <<= 1;
  std::string cond = q.db()->Quote("id") + " IN (";
  std::vector<dbx::Value> args;
  args.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    cond += i ? ",?" : "?";
    args.emplace_back(ids[std::min(i, ids.size() - 1)]);
  }
  cond += ")";
  q.Where(std::move(cond), std::move(args));
  return true;
}

}  // namespace resource
