// Cache Get/Set per store and token verifications per second.
//   build-*/bench/state/state_bench [--benchmark_filter=...]
// The Redis cases run when QUENDO_TEST_REDIS_ADDR names a server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/cachex/cachex.h"
#include "pkg/jwtx/jwtx.h"

namespace {

util::Context Ctx() { return util::Background(); }

// Keys run from "0" to "999" and then repeat: iteration 1000 writes "0" again, so a long run
// mostly measures overwrites. The id in the namespace is drawn on each call, which keeps repeated
// calls by the library off one another's keys.
void CacheSet(benchmark::State& st, std::shared_ptr<cachex::Cacher> c) {
  const std::string ns = "bench-" + util::NewXID();
  const std::string value = R"({"rids":["cl5v5rg2c3rdq2a0f1n0","cl5v5rg2c3rdq2a0f1ng"]})";
  int64_t i = 0;
  for (auto _ : st) {
    if (c->Set(Ctx(), ns, std::to_string(i++ % 1000), value)) st.SkipWithError("set failed");
  }
  st.SetItemsProcessed(st.iterations());
}

// The fill happens before the timed loop and must cover the same 1000 keys the loop cycles
// through, or a lookup misses and the case reports an error. With two threads, each one runs this
// whole function, so they share the store but not a namespace.
void CacheGet(benchmark::State& st, std::shared_ptr<cachex::Cacher> c) {
  const std::string ns = "bench-" + util::NewXID();
  for (int i = 0; i < 1000; ++i) (void)c->Set(Ctx(), ns, std::to_string(i), R"({"rids":["a","b"]})");
  std::string v;
  bool found = false;
  int64_t i = 0;
  for (auto _ : st) {
    // A miss is reported through found, apart from the returned error, so both are tested.
    if (c->Get(Ctx(), ns, std::to_string(i++ % 1000), &v, &found) || !found) st.SkipWithError("get failed");
    benchmark::DoNotOptimize(v);
  }
  st.SetItemsProcessed(st.iterations());
}

// Each call builds its own memory cache, so two benchmark threads never share an Auther or its
// store.
std::shared_ptr<jwtx::Auther> Auth(jwtx::SigningMethod m) {
  return jwtx::New(jwtx::NewStoreWithCache(cachex::NewMemoryCache(std::chrono::seconds(60))),
                   {jwtx::SetSigningMethod(m), jwtx::SetSigningKey("XnEsT0S@"), jwtx::SetExpired(86400)});
}

// One token is signed before timing starts, and each iteration verifies that same token.
void ParseSubject(benchmark::State& st, jwtx::SigningMethod m) {
  auto auth = Auth(m);
  jwtx::TokenInfo ti;
  (void)auth->GenerateToken(Ctx(), R"({"id":"cl5v5rg2c3rdq2a0f1n0","type":"SYSTEM"})", &ti);
  std::string sub;
  for (auto _ : st) {
    if (auth->ParseSubject(Ctx(), ti.access_token, &sub)) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(sub);
  }
  st.SetItemsProcessed(st.iterations());
}

void GenerateToken(benchmark::State& st) {
  auto auth = Auth(jwtx::SigningMethod::HS512);
  jwtx::TokenInfo ti;
  for (auto _ : st) {
    (void)auth->GenerateToken(Ctx(), R"({"id":"cl5v5rg2c3rdq2a0f1n0","type":"SYSTEM"})", &ti);
    benchmark::DoNotOptimize(ti);
  }
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto memory = cachex::NewMemoryCache(std::chrono::seconds(60));
  // The id in the name keeps runs from sharing a directory; it is removed at the end of main.
  auto dir = fs::temp_directory_path() / ("quendo-bench-disk-" + util::NewXID());
  auto opened = cachex::NewDiskCache(dir.string(), {});
  if (!opened.ok()) {
    std::fprintf(stderr, "disk cache: %s\n", opened.err().Message().c_str());
    return 1;
  }
  std::shared_ptr<cachex::Cacher> disk = *opened;
  std::vector<std::pair<std::string, std::shared_ptr<cachex::Cacher>>> stores{{"memory", memory},
                                                                              {"disk", disk}};
  // An empty variable counts as unset.
  if (const char* addr = std::getenv("QUENDO_TEST_REDIS_ADDR"); addr && *addr) {
    cachex::RedisOptions ro;
    ro.server.Addr = addr;
    stores.emplace_back("redis", cachex::NewRedisCache(ro));
  }
  for (auto& [name, c] : stores) {
    // Rates use wall-clock time, since waiting on a disk or a server would hardly show in CPU
    // time.
    benchmark::RegisterBenchmark(("Cache/Set/" + name).c_str(), CacheSet, c)->UseRealTime();
    benchmark::RegisterBenchmark(("Cache/Get/" + name).c_str(), CacheGet, c)->UseRealTime();
    // The library adds the thread count to the reported name, so this case stays distinct from the
    // one above.
    benchmark::RegisterBenchmark(("Cache/Get/" + name).c_str(), CacheGet, c)->Threads(2)->UseRealTime();
  }
  benchmark::RegisterBenchmark("Token/ParseSubject/HS512", ParseSubject, jwtx::SigningMethod::HS512);
  benchmark::RegisterBenchmark("Token/ParseSubject/HS256", ParseSubject, jwtx::SigningMethod::HS256);
  benchmark::RegisterBenchmark("Token/ParseSubject/HS512", ParseSubject, jwtx::SigningMethod::HS512)
      ->Threads(2)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Token/GenerateToken/HS512", GenerateToken);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The stores close before the directory goes, so the disk store is not open while its files are
  // deleted.
  for (auto& [name, c] : stores) (void)c->Close(Ctx());
  std::error_code ec;
  // The error_code overload does not throw, and a failed removal leaves the exit status at 0.
  fs::remove_all(dir, ec);
  return 0;
}
