#include "internal/mods/point/module.h"

namespace point {

Point::Point(std::shared_ptr<dbx::DB> db, const dbx::Trans& trans)
    : TableModule(db, {&schema::Point::Describe(), &schema::Grade::Describe()}),
      Points(resource::Build<schema::Point>(db, trans)),
      Grades(resource::Build<schema::Grade>(db, trans)) {}

errors::Err Point::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  Points.api->RegisterRoutes(v1, "points", "PointAPI");
  Grades.api->RegisterRoutes(v1, "grades", "权益模块");
  return {};
}

}  // namespace point
