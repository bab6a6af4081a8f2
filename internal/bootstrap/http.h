// The HTTP set-up of the run operation: the route table (health, global steps, module
// routes, API documents, static files) and the server on General.HTTP.Addr.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/router.h"
#include "pkg/http/server.h"
#include "pkg/util/context.h"

namespace bootstrap {

using Strings = std::vector<std::string>;

// What the other parts of the system contribute to the route table. Each member has
// a working default (see DefaultHTTPParts); the run operation swaps in the real ones.
struct HTTPParts {
  // The route prefixes the global steps act on.
  std::function<Strings()> router_prefixes;
  // Installs the remaining global steps with the route prefixes.
  std::function<errors::Err(http::Router&, const Strings&)> global_steps;
  // Registers the module routes (the callee makes /api/v1).
  std::function<errors::Err(const util::Context&, http::RouterGroup&)> register_routers;
};

// Defaults: the prefix "/api/", no further steps and no module routes. Recovery and
// the static-file step are always the request steps' own.
HTTPParts DefaultHTTPParts();

// The running HTTP server with its route table.
class HTTPService {
 public:
  HTTPService(std::unique_ptr<http::Router> router, std::unique_ptr<http::Server> server)
      : router_(std::move(router)), server_(std::move(server)) {}
  http::Router& router() { return *router_; }
  http::Server& server() { return *server_; }
  // Graceful shutdown bounded by timeout; a failure is logged and returned.
  errors::Err Shutdown(const util::Context& ctx, std::chrono::seconds timeout);

 private:
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

// Builds the route table from the configuration record and parts, binds the listener
// and starts serving. Fails when a part fails or the listener cannot be set up.
errors::Result<std::unique_ptr<HTTPService>> SetupHTTP(const util::Context& ctx, const HTTPParts& parts);

// Starts the profiling listener on addr (under /debug/pprof/) in a task of its own. A
// listener that cannot be set up is logged and the start goes on.
void StartPprof(const util::Context& ctx, const std::string& addr);

using CleanupFunc = std::function<void()>;
using StartFunc = std::function<errors::Err(CleanupFunc* cleanup)>;

// Blocks SIGHUP, SIGINT, SIGTERM and SIGQUIT in the calling thread (and so in every
// thread it starts afterwards): the signal wait takes them with sigwait.
void BlockSignals();

// Runs start, then waits for a signal: SIGHUP is logged and ignored; SIGINT, SIGTERM
// and SIGQUIT run the clean-up, log "Server exit, bye...", wait 100 ms and call
// exit_fn(0). A start error is returned at once without any clean-up.
errors::Err SignalWait(const util::Context& ctx, const StartFunc& start,
                       const std::function<void(int)>& exit_fn);

}  // namespace bootstrap
