#include "internal/bootstrap/http.h"

#include <fmt/format.h>

#include "internal/bootstrap/settings.h"
#include "internal/config/config.h"
#include "internal/mods/common/api/upload.h"
#include "internal/mods/rbac/password_routes.h"
#include "internal/swagger/swagger.h"
#include "pkg/answer/response.h"
#include "pkg/http/file.h"
#include "pkg/logging/logging.h"
#include "pkg/middleware/middleware.h"

namespace bootstrap {

HTTPParts DefaultHTTPParts() {
  HTTPParts p;
  p.router_prefixes = [] { return Strings{"/api/"}; };
  p.global_steps = [](http::Router&, const Strings&) { return errors::Err(); };
  p.register_routers = [](const util::Context&, http::RouterGroup&) { return errors::Err(); };
  return p;
}

errors::Err HTTPService::Shutdown(const util::Context& ctx, std::chrono::seconds timeout) {
  auto err = server_->Shutdown(timeout);
  if (err) logging::Context(ctx)->Error("Failed to shutdown http server", {logging::Error(err)});
  return err;
}

namespace {

// The API document and its viewer.
void AddDocs(http::Router& router, const config::Config& cfg) {
  std::string doc = cfg.General.WorkDir;
  if (!doc.empty() && doc.back() != '/') doc.push_back('/');
  doc += "openapi.json";
  auto openapi = [doc](http::Ctx& c) { http::ServeFileAt(c, doc); };
  router.GET("/openapi.json", openapi);
  router.HEAD("/openapi.json", openapi);
  router.GET("/swagger/*any", swagger::Handler());
}

// Every route and step, in the order requests meet them.
errors::Result<std::unique_ptr<http::Router>> BuildRouter(const util::Context& ctx, const HTTPParts& parts,
                                                          const config::Config& cfg) {
  auto router = std::make_unique<http::Router>();
  // Before any global step, so it runs none of them.
  router->GET("/health", [](http::Ctx& c) { util::ResOK(c); });

  router->Use(middleware::RecoveryWithConfig(RecoverySettings(cfg)));
  router->NoRoute({[](http::Ctx& c) { util::ResError(c, errors::NotFound("Not Found")); }});

  Strings prefixes = parts.router_prefixes();
  RETURN_IF_ERROR(parts.global_steps(*router, prefixes));
  RETURN_IF_ERROR(parts.register_routers(ctx, *router));
  RETURN_IF_ERROR(
      common::api::RegisterUploadFiles(*router, cfg.FileConfig.UploadDir, cfg.FileConfig.StaticPrefix));
  if (!cfg.General.DisableSwagger) AddDocs(*router, cfg);

  if (!cfg.Middleware.Static.Dir.empty())
    router->Use(
        middleware::StaticWithConfig({.SkippedPathPrefixes = prefixes, .Root = cfg.Middleware.Static.Dir}));
  return router;
}

// The answers the server gives itself, before any step: a body far beyond the limit,
// and a refusal when it is full.
void AddServerAnswers(http::ServerOptions& opts, const config::Config& cfg) {
  // The body-buffering step answers oversized bodies itself; the server only refuses
  // what is far beyond its limit, with the same envelope.
  int64_t max_body = cfg.Middleware.CopyBody.MaxContentLen;
  if (max_body > 0) {
    opts.body_limit = static_cast<uint64_t>(max_body) + 1;
    opts.on_too_large = [max_body](http::Request& req, http::Response& res) {
      http::Ctx c(req, res);
      util::ResError(c, errors::RequestEntityTooLarge("Request body too large, limit {} byte", max_body));
    };
  }
  // The envelope ResError gives a 503 (detail hidden as for every 5xx), without its
  // error log line: under overload each refusal would write one, stack and all.
  std::string busy = "{\"success\":false,\"error\":";
  busy += errors::As(errors::ServiceUnavailable("Internal Server Error"))->JSON();
  busy += "}";
  opts.on_busy = [busy](http::Request& req, http::Response& res) {
    http::Ctx c(req, res);
    util::ResJSON(c, 503, busy);
  };
}

// The server's settings. A seconds count of the configuration becomes a duration here.
http::ServerOptions ServerOptionsOf(const util::Context& ctx, const config::Config& cfg) {
  const auto& h = cfg.General.HTTP;
  http::ServerOptions opts;
  opts.addr = h.Addr;
  opts.threads = static_cast<int>(h.Threads);
  opts.read_timeout = std::chrono::seconds(h.ReadTimeout);
  opts.write_timeout = std::chrono::seconds(h.WriteTimeout);
  opts.idle_timeout = std::chrono::seconds(h.IdleTimeout);
  opts.cert_file = h.CertFile;
  opts.key_file = h.KeyFile;
  // bcrypt waits on its own pool; those requests wait off the I/O threads too, so that
  // sign-ins in a burst never stall other requests.
  opts.offload = [](const http::Request& r) { return rbac::WaitsForPasswordHash(r.method, r.path); };
  // Past the cap on connections or the body budget the server answers 503 instead of
  // growing: bodies are buffered before any step can refuse the request.
  opts.max_conns = h.MaxConns > 0 ? static_cast<uint64_t>(h.MaxConns) : 0;
  opts.body_budget = h.BodyBudget > 0 ? static_cast<uint64_t>(h.BodyBudget) : 0;
  // A body must arrive within its own time: the budget counts bytes as they come, so
  // a body that stalls would otherwise hold its share until ReadTimeout.
  opts.body_timeout = std::chrono::seconds(h.BodyTimeout > 0 ? h.BodyTimeout : 0);
  AddServerAnswers(opts, cfg);
  opts.on_serve_error = [ctx](const errors::Err& err) {
    logging::Context(ctx)->Error("Failed to listen http server", {logging::Error(err)});
  };
  return opts;
}

}  // namespace

errors::Result<std::unique_ptr<HTTPService>> SetupHTTP(const util::Context& ctx, const HTTPParts& parts) {
  const auto& cfg = config::C();
  http::SetDebugMode(cfg.General.Debug);
  http::Ctx::SetTrustedProxies(cfg.General.HTTP.TrustedProxies);
  ASSIGN_OR_RETURN(std::unique_ptr<http::Router> router, BuildRouter(ctx, parts, cfg));
  logging::Context(ctx)->Info(fmt::format("HTTP server is listening on {}", cfg.General.HTTP.Addr));
  auto server = std::make_unique<http::Server>(ServerOptionsOf(ctx, cfg), *router);
  RETURN_IF_ERROR(server->Listen());
  server->Start();
  return std::make_unique<HTTPService>(std::move(router), std::move(server));
}

}  // namespace bootstrap
