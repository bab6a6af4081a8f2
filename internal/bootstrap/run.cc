// The run operation. Each phase of the start-up is one function below, in the order
// they run; Run strings them together and hands the HTTP set-up to the signal wait.
#include "internal/bootstrap/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "internal/assembly/injector.h"
#include "internal/bootstrap/http.h"
#include "internal/bootstrap/settings.h"
#include "internal/config/config.h"
#include "internal/mods/rbac/module.h"
#include "internal/utility/prom/prom.h"
#include "pkg/auth/auth.h"
#include "pkg/logging/dbhook.h"
#include "pkg/logging/logging.h"
#include "pkg/middleware/middleware.h"
#include "pkg/promx/promx.h"

namespace bootstrap {
namespace {

Strings SplitConfigs(const std::string& configs) {
  Strings out;
  size_t start = 0;
  while (start <= configs.size()) {
    size_t comma = configs.find(',', start);
    if (comma == std::string::npos) comma = configs.size();
    std::string name = configs.substr(start, comma - start);
    if (!name.empty()) out.push_back(std::move(name));
    start = comma + 1;
  }
  return out;
}

void FlushLogger() {
  if (auto err = logging::Sync()) {
    std::printf("failed to sync zap logger: %s\n", err.Message().c_str());
    std::fflush(stdout);
  }
}

// Phase: configuration (load, directories, print, fill step).
errors::Err LoadConfig(const std::string& work_dir, const std::string& configs,
                       const std::string& static_dir) {
  RETURN_IF_ERROR(config::MustLoad(work_dir, SplitConfigs(configs)));
  auto& cfg = config::C();
  cfg.General.WorkDir = work_dir;
  cfg.Middleware.Static.Dir = static_dir;
  cfg.Print();
  cfg.PreLoad();
  // The policy step's root test reads this, not the record.
  auth::SetRootUserID(cfg.General.Root.ID);
  return {};
}

// Phase: logging with its hooks (the database hook is the one hook kind).
errors::Err InitLogger(const util::Context& ctx, CleanupFunc* cleanup) {
  const auto& cfg = config::C();
  return logging::InitWithConfig(
      ctx, cfg.Logger, logging::NewDBHookFactory(cfg.General.AppName, cfg.Storage.DB.TablePrefix), cleanup);
}

// What the object graph gives the rest of the start-up.
struct Graph {
  // The access-control module's token check and policy, and the metrics step.
  middleware::GlobalHooks hooks;
  // The module routes (Mods.RouterPrefixes / Mods.RegisterRouters).
  std::function<Strings()> router_prefixes = [] { return Strings{"/api/"}; };
  std::function<errors::Err(const util::Context&, http::RouterGroup&)> register_routers =
      [](const util::Context&, http::RouterGroup&) { return errors::Err(); };
  // Starts the modules (migration, policy load, menu seeding).
  std::function<errors::Err(const util::Context&)> init_mods = [](const util::Context&) {
    return errors::Err();
  };
  // Releases the modules.
  std::function<errors::Err(const util::Context&)> release_mods = [](const util::Context&) {
    return errors::Err();
  };
  // Closes the token authority, the cache and the database, in that order.
  CleanupFunc release;
};

// Phase: the object graph (database, cache, token authority, modules).
errors::Err BuildGraph(const util::Context& ctx, Graph* g) {
  std::shared_ptr<assembly::Injector> inj;
  assembly::Cleanup release;
  RETURN_IF_ERROR(assembly::BuildInjector(ctx, &inj, &release));
  std::shared_ptr<mods::Mods> m = inj->M;
  // The access-control module's sign-in check and published policy.
  std::shared_ptr<rbac::RBAC> rbac = std::dynamic_pointer_cast<rbac::RBAC>(m->RBAC);
  if (!rbac) return errors::New("the access-control module is missing");
  g->hooks.ParseUserID = [rbac](http::Ctx& c, std::string* subject) { return rbac->ParseUserID(c, subject); };
  g->hooks.GetEnforcer = [rbac] { return rbac->GetEnforcer(); };
  g->router_prefixes = [m] { return m->RouterPrefixes(); };
  g->register_routers = [m](const util::Context& c, http::RouterGroup& r) {
    return m->RegisterRouters(c, r);
  };
  g->init_mods = [m](const util::Context& c) { return m->Init(c); };
  g->release_mods = [m](const util::Context& c) { return m->Release(c); };
  g->release = [inj, release] { release(); };
  return {};
}

// Phase: module start-up.
errors::Err InitMods(const util::Context& ctx, Graph& g) { return g.init_mods(ctx); }

// Phase: metrics. A metrics listener that cannot listen ends the process with status 1.
void InitMetrics(const util::Context&, Graph& g) {
  if (auto err = prom::Init(config::C())) {
    promx::LogLine(err.Message());
    FlushLogger();
    std::exit(1);
  }
  g.hooks.Metrics = prom::Handler();
}

// The route table's parts: the request steps and the graph's modules.
HTTPParts HTTPPartsOf(const std::shared_ptr<Graph>& g) {
  HTTPParts p = DefaultHTTPParts();
  p.router_prefixes = g->router_prefixes;
  p.global_steps = [g](http::Router& r, const Strings& prefixes) {
    return middleware::UseGlobalSteps(r, StepSettings(config::C()), prefixes, g->hooks);
  };
  p.register_routers = g->register_routers;
  return p;
}

// Phase: the secrets check. Built-in or empty secrets refuse the start outside debug
// mode; in debug mode they are warnings.
errors::Err CheckStart(const util::Context& ctx, const config::Config& cfg) {
  auto log = logging::Context(ctx);
  auto findings = CheckSecrets(cfg);
  for (const auto& warning : findings.warnings) log->Warn(warning);
  if (findings.refusals.empty()) return {};
  std::string why;
  for (const auto& refusal : findings.refusals) {
    log->Error(refusal);
    why += (why.empty() ? "" : "; ") + refusal;
  }
  return errors::New("refusing to start outside debug mode (General.Debug): " + why);
}

// Phases: the object graph, the modules, the metrics.
errors::Result<std::shared_ptr<Graph>> StartGraph(const util::Context& ctx) {
  auto graph = std::make_shared<Graph>();
  RETURN_IF_ERROR(BuildGraph(ctx, graph.get()));
  RETURN_IF_ERROR(InitMods(ctx, *graph));
  InitMetrics(ctx, *graph);
  return graph;
}

// Phase: serving. The HTTP service starts under the signal wait; a signal releases the
// modules, stops the service, closes the graph and the logger, in that order.
errors::Err Serve(const util::Context& ctx, const std::shared_ptr<Graph>& graph, CleanupFunc logger_cleanup) {
  auto start = [&](CleanupFunc* cleanup) -> errors::Err {
    ASSIGN_OR_RETURN(std::shared_ptr<HTTPService> service, SetupHTTP(ctx, HTTPPartsOf(graph)));
    *cleanup = [ctx, graph, service, logger_cleanup] {
      if (auto err = graph->release_mods(ctx)) {
        logging::Context(ctx)->Error("failed to release injector", {logging::Error(err)});
      }
      // A shutdown that times out is logged by the service itself.
      std::ignore = service->Shutdown(ctx, std::chrono::seconds(config::C().General.HTTP.ShutdownTimeout));
      if (graph->release) graph->release();
      if (logger_cleanup) logger_cleanup();
    };
    return {};
  };
  return SignalWait(ctx, start, [](int code) {
    std::fflush(nullptr);
    // Threads of the server may still be winding down: leave without running
    // destructors under them.
    std::_Exit(code);
  });
}

// The phases from the logger on; the logger is flushed after them whatever they end with.
errors::Err RunLogged(const util::Context& parent, const std::string& work_dir, const std::string& configs,
                      const std::string& static_dir, CleanupFunc logger_cleanup) {
  const auto& cfg = config::C();
  util::Context ctx = util::NewTag(parent, "main");
  logging::Context(ctx)->Info(
      "starting service ...",
      {logging::String("version", cfg.General.Version), logging::Int("pid", static_cast<int64_t>(getpid())),
       logging::String("workdir", work_dir), logging::String("config", configs),
       logging::String("static", static_dir)});
  RETURN_IF_ERROR(CheckStart(ctx, cfg));
  if (!cfg.General.PprofAddr.empty()) StartPprof(ctx, cfg.General.PprofAddr);
  ASSIGN_OR_RETURN(std::shared_ptr<Graph> graph, StartGraph(ctx));
  return Serve(ctx, graph, std::move(logger_cleanup));
}

}  // namespace

errors::Err Run(const util::Context& parent, const std::string& work_dir, const std::string& configs,
                const std::string& static_dir) {
  // Before any thread exists, so that only the signal wait sees these signals.
  BlockSignals();
  RETURN_IF_ERROR(LoadConfig(work_dir, configs, static_dir));
  CleanupFunc logger_cleanup;
  errors::Err err = InitLogger(parent, &logger_cleanup);
  if (!err) err = RunLogged(parent, work_dir, configs, static_dir, std::move(logger_cleanup));
  FlushLogger();
  return err;
}

}  // namespace bootstrap
