/*
 * Builds one resource stack for points and one for grades on the same database, hands both schemas
 * to the table module, and mounts the routes side by side in the v1 group.
 */
#include "internal/mods/point/module.h"

namespace point {

Point::Point(const mods::Deps& d)
    : TableModule(d, {&schema::Point::Describe(), &schema::Grade::Describe()}),
      Points(resource::Build<schema::Point>(d.db, d.trans)),
      Grades(resource::Build<schema::Grade>(d.db, d.trans)) {}

errors::Err Point::RegisterV1Routers(const util::Context&, http::RouterGroup& v1) {
  Points.api->RegisterRoutes(v1, "points", "PointAPI");
  Grades.api->RegisterRoutes(v1, "grades", "权益模块");
  return {};
}

}  // namespace point
