// Companies are the plain pattern with an area filter.
#include "internal/mods/common/schema/company.h"

#include "internal/mods/testing/conformance.h"

QUENDO_RESOURCE_CONFORMANCE(
    Company, {.prefix = "companies",
              .schema = &common::schema::Company::Describe(),
              .not_found = "Company not found",
              .body = R"({"name":"岱徕·江南","img":"https://x/c.png","areaId":2,"status":"on"})"});
