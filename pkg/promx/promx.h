// Request metrics in the Prometheus text format: a registry of our own with four
// families, and a listener (our HTTP server) serving /metrics behind HTTP basic
// authentication.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace promx {

struct Config {
  bool Enable = false;
  std::string App;         // "app" when empty
  std::string ListenAddr;  // the host to listen on; empty: every interface
  int64_t ListenPort = 0;  // 9100 when 0 and enabled; below 0: any free port (tests)
  std::string BasicUserName;
  std::string BasicPassword;
  std::set<std::string> LogApi;     // empty: every api
  std::set<std::string> LogMethod;  // empty: every method
  std::vector<double> Buckets;
  std::map<double, double> Objectives = {{0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}};
  bool DefaultCollect = false;  // process metrics
};

class PrometheusWrapper {
 public:
  ~PrometheusWrapper();
  PrometheusWrapper(const PrometheusWrapper&) = delete;
  PrometheusWrapper& operator=(const PrometheusWrapper&) = delete;

  // Records one request: counts, bytes (when above 0) and latency in milliseconds. A
  // method outside the standard set counts as "OTHER": methods come from clients.
  void Log(std::string_view api, std::string_view method, std::string_view code, double send_bytes,
           double rcvd_bytes, double latency_ms);
  // The registry in the text exposition format.
  std::string Scrape() const;
  const Config& config() const { return cfg_; }
  // The port the listener is bound to (0 when not listening).
  int port() const;

  struct Impl;

 private:
  friend errors::Err NewPrometheusWrapper(Config cfg, std::shared_ptr<PrometheusWrapper>* out);
  explicit PrometheusWrapper(Config cfg);
  Config cfg_;
  std::unique_ptr<Impl> impl_;
};

// App "app" when empty; ListenPort 9100 when enabled and 0.
Config ApplyDefaults(Config cfg);

// Applies the defaults; when enabled registers the families and starts the listener.
// *out is set in every case; an error means the listener could not be set up (the
// caller decides what that means for the process).
errors::Err NewPrometheusWrapper(Config cfg, std::shared_ptr<PrometheusWrapper>* out);

// Writes msg as one line through the plain process logger (standard error, date and
// time first), as the listener does.
void LogLine(std::string_view msg);

}  // namespace promx
