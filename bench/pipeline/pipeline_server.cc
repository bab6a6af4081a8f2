// A server for load runs of the request pipeline: GET /health, every global step
// active (CORS, trace, request log to a file, body buffering, authentication with a
// fixed test token, rate limiting in memory, policy with an allow-all enforcer,
// metrics), and the modules' routes over a SQLite file seeded with areas.
//   pipeline_server <db-file> <addr> <full|nolog> <log-file> [rows]
// In "nolog" mode the request-log step is skipped for /api/.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "bench/common/seeded_areas.h"
#include "bench/pipeline/every_step.h"
#include "internal/config/config.h"
#include "internal/mods/mods.h"
#include "internal/utility/prom/prom.h"
#include "pkg/answer/response.h"
#include "pkg/http/router.h"
#include "pkg/http/server.h"
#include "pkg/logging/logging.h"
#include "pkg/middleware/middleware.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s <db-file> <addr> <full|nolog> <log-file> [rows]\n", argv[0]);
    return 2;
  }
  bool full = strcmp(argv[3], "full") == 0;
  int rows = argc > 5 ? atoi(argv[5]) : 1000;

  config::Config& cfg = config::C();
  logging::LoggerConfig lc;
  lc.File.Enable = true;
  lc.File.Path = argv[4];
  logging::CleanupFunc log_cleanup;
  if (auto err = logging::InitWithConfig(util::Background(), lc, nullptr, &log_cleanup)) {
    fprintf(stderr, "logger: %s\n", err.Message().c_str());
    return 1;
  }

  std::shared_ptr<dbx::DB> db;
  std::shared_ptr<mods::Mods> m;
  if (!bench::OpenSeededAreas(argv[1], rows, &db, &m)) return 1;
  util::Context ctx;

  middleware::GlobalConfig steps;
  bench::EnableEveryStep(steps, full);
  cfg.Util.Prometheus.Enable = true;
  cfg.Util.Prometheus.Port = -1;  // any free port
  if (auto e = prom::Init(cfg)) {
    fprintf(stderr, "metrics: %s\n", e.Message().c_str());
    return 1;
  }

  http::Router router;
  router.GET("/health", [](http::Ctx& c) { util::ResOK(c); });
  router.Use(middleware::RecoveryWithConfig({}));
  router.NoRoute({[](http::Ctx& c) { util::ResError(c, errors::NotFound("Not Found")); }});
  middleware::GlobalHooks hooks = bench::UserHooks();
  hooks.Metrics = prom::Handler();
  if (auto e = middleware::UseGlobalSteps(router, steps, m->RouterPrefixes(), hooks)) {
    fprintf(stderr, "steps: %s\n", e.Message().c_str());
    return 1;
  }
  if (auto e = m->RegisterRouters(ctx, router)) return 1;

  if (!bench::ServeUntilSignal(router, argv[2])) return 1;
  log_cleanup();
  return 0;
}
