// The cost of the global request steps per request, measured in-process through the
// router: the bare route, the full chain with the request log going to a file, and
// the full chain with the request-log step skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "bench/pipeline/every_step.h"
#include "internal/utility/prom/prom.h"
#include "pkg/answer/response.h"
#include "pkg/http/router.h"
#include "pkg/logging/logging.h"
#include "pkg/middleware/middleware.h"

namespace {

// Times one GET request through the router in three set-ups. Run builds the router with Build,
// then sends the same request to ServeHTTP in a loop, and Handler answers with this fixed text, so
// the set-ups differ in their steps and not in the work of the route. The logger and the metrics
// are created once per process and shared between runs.
const std::string kBody = [] {
  std::string s = "{\"success\":true,\"data\":[";
  for (int i = 0; i < 10; ++i) {
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(i + 1) +
         ",\"createdAt\":\"2024-03-05T14:07:09+08:00\",\"updatedAt\":\"2024-03-05T14:07:09+08:00\",\"name\":\"area-" +
         std::to_string(i) + "\",\"status\":\"enabled\"}";
  }
  return s + "],\"total\":10000}";
}();

void Handler(http::Ctx& c) { util::ResJSON(c, 200, kBody); }

enum class Mode { kBare, kFull, kNoRequestLog };

std::unique_ptr<http::Router> Build(Mode mode) {
  auto r = std::make_unique<http::Router>();
  if (mode == Mode::kBare) {
    r->GET("/api/v1/areas", Handler);
    return r;
  }
  middleware::GlobalConfig cfg;
  bench::EnableEveryStep(cfg, mode != Mode::kNoRequestLog);
  r->Use(middleware::RecoveryWithConfig({}));
  middleware::GlobalHooks hooks = bench::UserHooks();
  // The benchmark library may call a benchmark several times while it settles the iteration count,
  // so Build can run repeatedly; the static keeps one metrics wrapper for them all.
  static auto metrics = [] {
    promx::Config c;
    c.Enable = true;
    c.ListenPort = -1;
    c.App = "quendo";
    std::shared_ptr<promx::PrometheusWrapper> w;
    if (auto err = promx::NewPrometheusWrapper(c, &w)) abort();
    return w;
  }();
  hooks.Metrics = prom::RequestStep(metrics);
  if (auto err = middleware::UseGlobalSteps(*r, cfg, {"/api/"}, hooks)) abort();
  r->GET("/api/v1/areas", Handler);
  return r;
}

// The request log's directory, removed when the benchmark ends.
struct LogDir {
  // The process id keeps two simultaneous runs out of each other's directory.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quendo-chain-bench-" + std::to_string(getpid()));
  ~LogDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, since an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path, ec);
  }
};

void Run(benchmark::State& state, Mode mode) {
  static LogDir dir;
  static bool logger_ready = [] {
    logging::LoggerConfig lc;
    lc.File.Enable = true;
    lc.File.Path = (dir.path / "request.log").string();
    logging::CleanupFunc cleanup;
    if (auto err = logging::InitWithConfig(util::Background(), lc, nullptr, &cleanup)) abort();
    return true;
  }();
  (void)logger_ready;
  auto router = Build(mode);
  http::Request req;
  req.method = "GET";
  req.target = "/api/v1/areas?current=1&pageSize=10";
  // No parser runs here, so path and raw_query must be kept in step with target by hand.
  req.path = "/api/v1/areas";
  req.raw_query = "current=1&pageSize=10";
  req.remote_addr = "127.0.0.1:40000";
  // The token must be the one that UserHooks accepts; otherwise ParseUserID returns an error.
  req.headers = {{"Host", "127.0.0.1:8040"},
                 {"User-Agent", "wrk"},
                 {"Authorization", "Bearer " + std::string(bench::kBenchToken)},
                 {"Origin", "https://console.example.com"},
                 {"Accept", "*/*"}};
  for (auto _ : state) {
    http::Response res;
    router->ServeHTTP(req, res);
    // An answer other than 200 stops the run, so that the time of a refusal is not reported as the
    // cost of the chain.
    if (res.status != 200) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(res.body.data());
  }
  // Adds a rate to the report: one item is one request.
  state.SetItemsProcessed(state.iterations());
}

void BM_Bare(benchmark::State& s) { Run(s, Mode::kBare); }
void BM_FullChain(benchmark::State& s) { Run(s, Mode::kFull); }
void BM_FullChainWithoutRequestLog(benchmark::State& s) { Run(s, Mode::kNoRequestLog); }
BENCHMARK(BM_Bare);
BENCHMARK(BM_FullChain);
BENCHMARK(BM_FullChainWithoutRequestLog);

}  // namespace

BENCHMARK_MAIN();
