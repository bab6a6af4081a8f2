// The API document and the interactive viewer served under /swagger/, both built into
// the binary.
#pragma once

#include <string>
#include <string_view>

#include "pkg/http/context.h"

namespace swagger {

// The handler of GET /swagger/*any: index.html (the viewer), doc.json (the document of
// the routes registered before this call), the viewer's scripts, style sheets and
// icons; anything else is 404 "Not Found".
http::Handler Handler();

// The API document (JSON) of the routes registered so far.
std::string Doc();

// Whether the viewer's own assets were built in (false when they could not be
// fetched at build time; the page then loads without them).
bool HasViewerAssets();

}  // namespace swagger
