// The paging records of list queries: what the client asks for and what the answer
// reports. Plain records, so that request binding and answers need no database.
#pragma once

#include <cstdint>

#include "pkg/record/record.h"

namespace dbx {

struct PaginationParam {
  bool pagination = false;  // set by code: the list is paged
  bool only_count = false;  // set by code: only the count is wanted
  int current = 0;          // query "current"
  int page_size = 0;        // query "pageSize", at most 100
  static const record::Schema& Describe();
};

struct PaginationResult {
  int64_t total = 0;
  int current = 0;
  int page_size = 0;
};

}  // namespace dbx
