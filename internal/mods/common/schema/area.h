// Areas: the cities or regions that content belongs to.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/dbx/dbx.h"
#include "pkg/dbx/page.h"
#include "pkg/resource/resource.h"
#include "pkg/util/response.h"

namespace common::schema {

struct Area : dbx::BaseModel {
  std::string name;
  std::string status;
  static const record::Schema& Describe();
};
using Areas = std::vector<std::shared_ptr<Area>>;

struct AreaForm {
  std::string name;
  std::string status;
  static const record::Schema& Describe();
  errors::Err Validate() const { return {}; }
  void FillTo(Area* a) const {
    a->name = name;
    a->status = status;
  }
};

struct AreaQueryParam : util::PaginationParam {
  static const record::Schema& Describe();
};

using AreaQueryOptions = dbx::QueryOptions;
using AreaQueryResult = resource::QueryResult<Area>;

}  // namespace common::schema
