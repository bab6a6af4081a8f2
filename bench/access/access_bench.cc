// Policy checks per second, one bcrypt verification, one captcha image.
//   build/bench/access/access_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/captcha/captcha.h"
#include "pkg/crypto/hash/hash.h"
#include "pkg/policy/policy.h"

namespace {

constexpr int kRoles = 1000;
constexpr int kPerRole = 100;

std::string RoleID(int i) {
  // The shape of a NewXID: 20 base32 characters, a shared time prefix.
  static const char* digits = "0123456789abcdefghijklmnopqrstuv";
  std::string id = "cl5v5rg2c3rd";
  uint64_t v = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
  for (int k = 0; k < 8; ++k, v >>= 5) id.push_back(digits[v & 31]);
  return id;
}

// 60 resources with a collection and an item route each, as the console's menus grant
// them; each role gets 100 of the 300 (resource, method) pairs.
struct Fixture {
  std::shared_ptr<policy::Enforcer> engine;
  std::vector<std::string> caller;           // the caller's three roles
  std::string granted_path, granted_method;  // granted by the caller's last role only
  size_t lines = 0;
};

const Fixture& Fx() {
  static const Fixture fx = [] {
    std::vector<std::pair<std::string, std::string>> routes;
    for (int r = 0; r < 60; ++r) {
      std::string base = "/api/v1/resource-" + std::to_string(r);
      routes.push_back({base, "GET"});
      routes.push_back({base, "POST"});
      routes.push_back({base + "/:id", "GET"});
      routes.push_back({base + "/:id", "PUT"});
      routes.push_back({base + "/:id", "DELETE"});
    }
    std::mt19937 rng(7);
    std::string text;
    Fixture f;
    for (int i = 0; i < kRoles; ++i) {
      std::shuffle(routes.begin(), routes.end(), rng);
      for (int k = 0; k < kPerRole; ++k) {
        text += "p, " + RoleID(i) + ", " + routes[k].first + ", " + routes[k].second + " \n";
        ++f.lines;
      }
    }
    // A route none of the generated roles holds, granted to the caller's last role.
    text += "p, " + RoleID(kRoles - 1) + ", /api/v1/areas/:id, PUT \n";
    auto m = policy::ParseModel(
        "r = sub, obj, act\np = sub, obj, act\nm = r.sub == p.sub && pathMatch(r.obj, p.obj) && r.act == "
        "p.act\n",
        "model");
    if (auto e = policy::NewEnforcerFromText(*m, text, "bench", {}); e.ok()) f.engine = *e;
    f.caller = {RoleID(3), RoleID(500), RoleID(kRoles - 1)};
    f.granted_path = "/api/v1/areas/cl5v5rg2c3rdq2a0f1n0";
    f.granted_method = "PUT";
    return f;
  }();
  return fx;
}

// One policy step: the caller's roles in turn until one allows.
bool Check(const policy::Enforcer& e, const std::vector<std::string>& roles, std::string_view path,
           std::string_view method) {
  for (const auto& r : roles) {
    bool allowed = false;
    (void)e.Enforce(r, path, method, &allowed);
    if (allowed) return true;
  }
  return false;
}

void PolicyCheckAllowedByThirdRole(benchmark::State& st) {
  const auto& fx = Fx();
  for (auto _ : st) {
    bool ok = Check(*fx.engine, fx.caller, fx.granted_path, fx.granted_method);
    if (!ok) st.SkipWithError("not allowed");
    benchmark::DoNotOptimize(ok);
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["lines"] = static_cast<double>(fx.lines);
}
BENCHMARK(PolicyCheckAllowedByThirdRole);

void PolicyCheckDenied(benchmark::State& st) {
  const auto& fx = Fx();
  for (auto _ : st) {
    bool ok = Check(*fx.engine, fx.caller, "/api/v1/customers/123/points", "DELETE");
    if (ok) st.SkipWithError("allowed");
    benchmark::DoNotOptimize(ok);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(PolicyCheckDenied);

// Building the engine from the 100 000 lines (what each policy rebuild costs).
void PolicyBuild(benchmark::State& st) {
  std::string text;
  for (int i = 0; i < kRoles; ++i) {
    for (int k = 0; k < kPerRole; ++k) {
      text += "p, " + RoleID(i) + ", /api/v1/resource-" + std::to_string(k % 60) + (k % 2 ? "/:id" : "") +
              ", " + (k < 60 ? "GET" : "PUT") + " \n";
    }
  }
  auto m = policy::ParseModel(
      "r = sub, obj, act\np = sub, obj, act\nm = r.sub == p.sub && pathMatch(r.obj, p.obj) && r.act == "
      "p.act\n",
      "model");
  for (auto _ : st) {
    auto e = policy::NewEnforcerFromText(*m, text, "bench", {});
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(PolicyBuild)->Unit(benchmark::kMillisecond);

// One sign-in's password check at the stored cost (10), on the calling thread and through
// the worker pool (the hand-over adds little to bcrypt's cost).
void BcryptCompare(benchmark::State& st) {
  std::string h;
  (void)hash::GeneratePassword("e10adc3949ba59abbe56e057f20f883e", &h);
  for (auto _ : st) {
    if (hash::CompareHashAndPassword(h, "e10adc3949ba59abbe56e057f20f883e")) st.SkipWithError("mismatch");
  }
}
BENCHMARK(BcryptCompare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BcryptCompareOnPool(benchmark::State& st) {
  static hash::Pool pool;
  std::string h;
  (void)hash::GeneratePassword("e10adc3949ba59abbe56e057f20f883e", &h);
  for (auto _ : st) {
    if (pool.CompareHashAndPassword(h, "e10adc3949ba59abbe56e057f20f883e")) st.SkipWithError("mismatch");
  }
}
BENCHMARK(BcryptCompareOnPool)->Unit(benchmark::kMillisecond)->UseRealTime();

// One captcha image at the default size (what GET /api/v1/captcha/image draws).
void CaptchaImage(benchmark::State& st) {
  std::string png;
  for (auto _ : st) {
    if (captcha::RenderPNG("4817", 400, 160, &png)) st.SkipWithError("render failed");
    benchmark::DoNotOptimize(png);
  }
  st.counters["bytes"] = static_cast<double>(png.size());
}
BENCHMARK(CaptchaImage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
