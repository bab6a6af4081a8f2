/*
 * Holds one metrics instance for the process and turns it into a step around each request. Init
 * replaces the instance under a mutex, and readers take a shared pointer to it. A step keeps the
 * instance it was made with, so a later Init does not reach steps already in use.
 */
#include "internal/utility/prom/prom.h"

#include <chrono>
#include <mutex>

#include "internal/config/config.h"

namespace prom {

namespace {
std::mutex mu;
std::shared_ptr<promx::PrometheusWrapper> instance;
}  // namespace

errors::Err Init(const config::Config& cfg) {
  const auto& p = cfg.Util.Prometheus;
  promx::Config c;
  c.Enable = p.Enable;
  c.App = cfg.General.AppName;
  c.ListenAddr = p.Addr;
  c.ListenPort = p.Port;
  c.BasicUserName = p.BasicUsername;
  c.BasicPassword = p.BasicPassword;
  c.LogApi.insert(p.LogApis.begin(), p.LogApis.end());
  c.LogMethod.insert(p.LogMethods.begin(), p.LogMethods.end());
  c.DefaultCollect = p.DefaultCollect;
  std::shared_ptr<promx::PrometheusWrapper> w;
  auto err = promx::NewPrometheusWrapper(std::move(c), &w);
  // The wrapper is built before the lock is taken, so readers wait only for the pointer swap.
  std::lock_guard lock(mu);
  instance = std::move(w);
  return err;
}

std::shared_ptr<promx::PrometheusWrapper> Instance() {
  std::lock_guard lock(mu);
  return instance;
}

http::Handler RequestStep(std::shared_ptr<promx::PrometheusWrapper> w) {
  return [w](http::Ctx& c) {
    auto start = std::chrono::steady_clock::now();
    double rcvd = c.has_req_body ? static_cast<double>(c.req.body.size()) : 0;
    // The later steps run here. Status, response size and the matched route are read afterwards
    // because they are final only then.
    c.Next();
    // Whole milliseconds, rounded down: 1.9 ms is recorded as 1.
    double latency = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Requests that matched no route share one label value, so that unknown paths
    // cannot grow the series without bound.
    std::string_view api = c.full_path.empty() ? kUnmatched : c.full_path;
    w->Log(api, c.req.method, std::to_string(c.res.status), static_cast<double>(c.res.Size()), rcvd, latency);
  };
}

http::Handler Handler() {
  auto w = Instance();
  if (!w || !w->config().Enable) return nullptr;
  return RequestStep(std::move(w));
}

}  // namespace prom
