/*
 * Serves the API document and its viewer from memory. The handler picks by the wildcard part of
 * the path: the document text rendered when the handler was made, else a built-in asset found by
 * exact name, else 404. Routes registered after the handler is made are therefore missing from its
 * document.
 */
#include "internal/swagger/swagger.h"

#include "internal/swagger/assets.h"

#include <memory>
#include <string>

#include "pkg/apidoc/apidoc.h"

namespace swagger {
namespace {

struct Asset {
  std::string_view name;
  std::string_view type;
  std::string_view data;
};

const Asset* Find(std::string_view name) {
  // Filled on the first call and shared afterwards. Names keep their leading slash because the
  // wildcard parameter carries it, as in "/index.css".
  static const Asset kAssets[] = {
      {"/index.html", "text/html; charset=utf-8", assets::IndexHTML()},
      {"/swagger-ui.css", "text/css; charset=utf-8", assets::SwaggerUICSS()},
      {"/index.css", "text/css; charset=utf-8", assets::IndexCSS()},
      {"/swagger-ui-bundle.js", "text/javascript; charset=utf-8", assets::SwaggerUIBundleJS()},
      {"/swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8", assets::StandalonePresetJS()},
      {"/favicon-16x16.png", "image/png", assets::Favicon16()},
      {"/favicon-32x32.png", "image/png", assets::Favicon32()},
      {"/oauth2-redirect.html", "text/html; charset=utf-8", assets::OAuth2RedirectHTML()},
      {"/oauth2-redirect.js", "text/javascript; charset=utf-8", assets::OAuth2RedirectJS()},
  };
  for (const auto& a : kAssets) {
    // An asset built in without data counts as absent, so the client gets a 404 rather than an
    // empty 200.
    if (a.name == name) return a.data.empty() ? nullptr : &a;
  }
  return nullptr;
}

}  // namespace

std::string Doc() { return apidoc::Default().JSON(); }

bool HasViewerAssets() { return !assets::SwaggerUIBundleJS().empty(); }

http::Handler Handler() {
  // The document describes the routes registered so far: every module's, since the
  // documentation routes come after them.
  auto doc = std::make_shared<const std::string>(Doc());
  return [doc](http::Ctx& c) {
    if (c.Param("any") == "/doc.json") {
      c.Data(200, "application/json; charset=utf-8", *doc);
      return;
    }
    const Asset* a = Find(c.Param("any"));
    if (!a) {
      c.String(404, "Not Found");
      return;
    }
    c.res.status = 200;
    c.res.SetHeader("Content-Type", std::string(a->type));
    // The body is a view of the asset's bytes, so those must outlive the response. Clearing body
    // and file below leaves it as the only content.
    c.res.static_body = a->data;
    c.res.use_static = true;
    c.res.body.clear();
    c.res.file.reset();
    c.res.written = true;
  };
}

}  // namespace swagger
