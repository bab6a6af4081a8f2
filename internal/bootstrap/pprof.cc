// The profiling listener: CPU profiles through gperftools' profiler and, when the
// process runs on tcmalloc with its heap profiler on, heap profiles. Both are in the
// pprof format (read them with `pprof <binary> <file>`).
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/bootstrap/http.h"
#include "pkg/logging/logging.h"

namespace bootstrap {
namespace {

constexpr std::string_view kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<ul>
<li><a href="profile?seconds=30">profile</a>: CPU profile (gperftools). Add ?seconds=N to choose the duration.</li>
<li><a href="heap">heap</a>: sampled heap profile (tcmalloc with HEAPPROFILE set).</li>
</ul>
</body>
</html>
)";

std::atomic<bool> g_cpu_busy{false};

void CPUProfile(http::Ctx& c) {
  int seconds = 30;
  if (auto s = c.Query("seconds")) {
    int v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && p == s->data() + s->size() && v > 0) seconds = v;
  }
  if (seconds > 600) seconds = 600;
  if (g_cpu_busy.exchange(true)) {
    c.String(500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  char path[] = "/tmp/quendo-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    g_cpu_busy = false;
    c.String(500, "Could not create a profile file");
    return;
  }
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    g_cpu_busy = false;
    c.String(500, "Could not enable CPU profiling");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  g_cpu_busy = false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  c.res.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  c.Data(200, "application/octet-stream", ss.str());
}

void HeapProfile(http::Ctx& c) {
  // Looked up at run time: present only when tcmalloc is linked or preloaded.
  using RunningFn = int (*)();
  using ProfileFn = char* (*)();
  auto running = reinterpret_cast<RunningFn>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto get = reinterpret_cast<ProfileFn>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  if (!running || !get || !running()) {
    c.String(501,
             "heap profiling is not available: run the server on tcmalloc with the heap profiler on "
             "(LD_PRELOAD=libtcmalloc.so HEAPPROFILE=/tmp/quendo.hprof)");
    return;
  }
  char* text = get();
  std::string body = text ? text : "";
  std::free(text);
  c.res.SetHeader("Content-Disposition", "attachment; filename=\"heap\"");
  c.Data(200, "application/octet-stream", std::move(body));
}

}  // namespace

void StartPprof(const util::Context& ctx, const std::string& addr) {
  auto log = logging::Context(ctx);
  log->Info("pprof server is listening on " + addr);
  // Never shut down: the router and the server live as long as the process.
  auto* router = new http::Router();
  router->GET("/debug/pprof/", [](http::Ctx& c) { c.Data(200, "text/html; charset=utf-8", std::string(kIndex)); });
  router->GET("/debug/pprof/profile", CPUProfile);
  router->GET("/debug/pprof/heap", HeapProfile);
  http::ServerOptions opts;
  opts.addr = addr;
  opts.threads = 1;
  // A CPU profile sleeps for its duration: off the I/O thread, so that the index and a
  // second profile (refused while one runs) are answered meanwhile.
  opts.offload = [](const http::Request& r) { return r.path == "/debug/pprof/profile"; };
  opts.offload_threads = 2;
  opts.write_timeout = std::chrono::seconds(660);  // a profile takes up to 10 minutes
  opts.read_timeout = std::chrono::seconds(60);
  opts.body_limit = 64 << 10;  // the profiling endpoints take no body
  auto* server = new http::Server(opts, *router);
  if (auto err = server->Listen()) {
    log->Error("failed to listen pprof server", {logging::Error(err)});
    delete server;
    delete router;
    return;
  }
  server->Start();
}

}  // namespace bootstrap
