// Static files for requests that matched no route.
#include "pkg/http/file.h"
#include "pkg/middleware/middleware.h"

namespace middleware {

http::Handler StaticWithConfig(StaticConfig cfg) {
  return [cfg](http::Ctx& c) {
    if (SkippedPathPrefixes(c, cfg.SkippedPathPrefixes)) {
      c.Next();
      return;
    }
    // A missing file is answered with the root's index.html (single-page front ends).
    http::ServeFile(c, cfg.Root, c.req.path, true);
    c.Abort();
  };
}

}  // namespace middleware
