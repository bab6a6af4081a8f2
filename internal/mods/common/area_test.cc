// Areas are the plain pattern: the conformance suite is all they need.
#include "internal/mods/common/schema/area.h"
#include "internal/mods/testing/conformance.h"

QUENDO_RESOURCE_CONFORMANCE(Area, {.prefix = "areas",
                                   .schema = &common::schema::Area::Describe(),
                                   .not_found = "Area not found",
                                   .body = R"({"name":"北京","status":"enabled"})"});
