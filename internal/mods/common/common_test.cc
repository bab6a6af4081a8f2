// The key-only record: text ids, snake-case keys, any JSON object as body, rows removed.
#include "internal/mods/common/schema/common.h"
#include "internal/mods/testing/conformance.h"

QUENDO_RESOURCE_CONFORMANCE(Common, {.prefix = "commons",
                                     .schema = &common::schema::Common::Describe(),
                                     .not_found = "Common not found",
                                     .body = R"({"anything":"is ignored"})"});
