/*
 * Builds the PaginationParam schema once, on first use, and returns that same object afterwards;
 * only the page number and size are given query keys.
 */
#include "pkg/dbx/paging.h"

namespace dbx {

const record::Schema& PaginationParam::Describe() {
  static const record::Schema s =
      record::Of<PaginationParam>("PaginationParam")
          .Add("Pagination", &PaginationParam::pagination)
          .Add("OnlyCount", &PaginationParam::only_count)
          .Add("Current", &PaginationParam::current, {.query = "current"})
          .Add("PageSize", &PaginationParam::page_size, {.query = "pageSize", .rules = "max=100"});
  return s;
}

}  // namespace dbx
