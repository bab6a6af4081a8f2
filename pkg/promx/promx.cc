#include "pkg/promx/promx.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/datetime/datetime.h"

namespace promx {

namespace {

// The plain process logger: standard error, date and time first.
void PlainLog(const std::string& msg) {
  std::string line = datetime::Format(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line += msg;
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

std::vector<prometheus::MetricFamily> ProcessMetrics() {
  std::vector<prometheus::MetricFamily> out;
  auto add = [&](const char* name, const char* help, prometheus::MetricType type, double v) {
    prometheus::MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    prometheus::ClientMetric m;
    if (type == prometheus::MetricType::Counter) m.counter.value = v;
    else m.gauge.value = v;
    f.metric.push_back(std::move(m));
    out.push_back(std::move(f));
  };
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close_paren = stat.rfind(')');
  if (close_paren != std::string::npos && ticks > 0) {
    std::istringstream is(stat.substr(close_paren + 2));
    std::vector<std::string> f;
    std::string tok;
    while (is >> tok) f.push_back(tok);
    // Fields after the name start at field 3 (state): utime is 14, stime 15, threads 20,
    // starttime 22, vsize 23, rss 24.
    auto at = [&](size_t field) { return field - 3 < f.size() ? std::stod(f[field - 3]) : 0.0; };
    add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        prometheus::MetricType::Counter, (at(14) + at(15)) / static_cast<double>(ticks));
    add("process_resident_memory_bytes", "Resident memory size in bytes.", prometheus::MetricType::Gauge,
        at(24) * static_cast<double>(page));
    add("process_virtual_memory_bytes", "Virtual memory size in bytes.", prometheus::MetricType::Gauge, at(23));
    add("process_threads", "Number of OS threads in the process.", prometheus::MetricType::Gauge, at(20));
    std::ifstream up("/proc/stat");
    std::string line;
    double btime = 0;
    while (std::getline(up, line)) {
      if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
    }
    add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        prometheus::MetricType::Gauge, btime + at(22) / static_cast<double>(ticks));
  }
  double fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++fds;
    }
    closedir(d);
    fds -= 1;  // the directory handle itself
  }
  add("process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge, fds);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
    add("process_max_fds", "Maximum number of open file descriptors.", prometheus::MetricType::Gauge,
        static_cast<double>(rl.rlim_cur));
  return out;
}

bool Gzip(std::string_view in, std::string* out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  out->resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Compares two secrets in constant time, whatever their lengths.
bool SecretEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

bool DecodeBase64(std::string_view in, std::string* out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  out->resize(in.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

// A summary over whole-millisecond latencies. prometheus-cpp's streaming estimator
// slows down sharply when many observations share a value (the usual case here), so
// this one counts each value exactly over a sliding window of five age buckets (ten
// minutes); sum and count cover the whole life of the process.
class LatencySummary {
 public:
  static constexpr int kAgeBuckets = 5;
  static constexpr std::chrono::seconds kBucketSpan{120};

  void Observe(double v) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    Rotate(now);
    ++buckets_[head_][static_cast<int64_t>(v)];
    ++count_;
    sum_ += v;
  }
  prometheus::ClientMetric::Summary Snapshot(const std::vector<double>& quantiles) {
    prometheus::ClientMetric::Summary out;
    std::map<int64_t, uint64_t> merged;
    {
      std::lock_guard lock(mu_);
      Rotate(std::chrono::steady_clock::now());
      for (const auto& b : buckets_)
        for (const auto& [v, n] : b) merged[v] += n;
      out.sample_count = count_;
      out.sample_sum = sum_;
    }
    uint64_t total = 0;
    for (const auto& [v, n] : merged) total += n;
    for (double q : quantiles) {
      prometheus::ClientMetric::Quantile item;
      item.quantile = q;
      if (total == 0) {
        item.value = std::numeric_limits<double>::quiet_NaN();
      } else {
        // The smallest value whose cumulative count reaches q of the total.
        auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
        if (rank == 0) rank = 1;
        uint64_t seen = 0;
        for (const auto& [v, n] : merged) {
          seen += n;
          if (seen >= rank) {
            item.value = static_cast<double>(v);
            break;
          }
        }
      }
      out.quantile.push_back(item);
    }
    return out;
  }

 private:
  void Rotate(std::chrono::steady_clock::time_point now) {
    if (started_ == std::chrono::steady_clock::time_point{}) {
      started_ = now;
      return;
    }
    while (now - started_ >= kBucketSpan) {
      started_ += kBucketSpan;
      head_ = (head_ + 1) % kAgeBuckets;
      buckets_[head_].clear();
    }
  }
  std::mutex mu_;
  std::array<std::map<int64_t, uint64_t>, kAgeBuckets> buckets_;
  int head_ = 0;
  std::chrono::steady_clock::time_point started_{};
  uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace

struct PrometheusWrapper::Impl {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>* requests = nullptr;
  prometheus::Family<prometheus::Counter>* send_bytes = nullptr;
  prometheus::Family<prometheus::Counter>* rcvd_bytes = nullptr;
  std::vector<double> quantiles;
  struct Series {
    prometheus::Counter* requests = nullptr;
    prometheus::Counter* send_bytes = nullptr;
    prometheus::Counter* rcvd_bytes = nullptr;
    LatencySummary* latency = nullptr;
  };
  // One entry per api, method and code: the family lookups happen once per series.
  std::shared_mutex series_mu;
  std::unordered_map<std::string, Series> series;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<LatencySummary>> latencies;  // api, method

  std::vector<prometheus::MetricFamily> Collect(const Config& cfg);
  prometheus::Family<prometheus::Counter>* handler_requests = nullptr;
  prometheus::Gauge* in_flight = nullptr;

  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread listener;

  void Serve(const Config& cfg, int fd);
};

PrometheusWrapper::PrometheusWrapper(Config cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>()) {}

PrometheusWrapper::~PrometheusWrapper() {
  impl_->stop = true;
  if (impl_->listener.joinable()) impl_->listener.join();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

int PrometheusWrapper::port() const { return impl_->port; }

Config ApplyDefaults(Config cfg) {
  if (cfg.App.empty()) cfg.App = "app";
  if (cfg.Enable && cfg.ListenPort == 0) cfg.ListenPort = 9100;
  return cfg;
}

std::shared_ptr<PrometheusWrapper> NewPrometheusWrapper(Config cfg) {
  cfg = ApplyDefaults(std::move(cfg));
  std::shared_ptr<PrometheusWrapper> w(new PrometheusWrapper(cfg));
  if (!cfg.Enable) return w;
  auto& d = *w->impl_;
  d.requests = &prometheus::BuildCounter().Name("counter_requests").Help("number of module requests").Register(*d.registry);
  d.send_bytes =
      &prometheus::BuildCounter().Name("counter_send_bytes").Help("number of module send bytes").Register(*d.registry);
  d.rcvd_bytes = &prometheus::BuildCounter()
                      .Name("counter_rcvd_bytes")
                      .Help("number of module receive bytes")
                      .Register(*d.registry);
  for (const auto& [q, e] : cfg.Objectives) d.quantiles.push_back(q);
  d.handler_requests = &prometheus::BuildCounter()
                            .Name("promhttp_metric_handler_requests_total")
                            .Help("Total number of scrapes by HTTP status code.")
                            .Register(*d.registry);
  d.in_flight = &prometheus::BuildGauge()
                     .Name("promhttp_metric_handler_requests_in_flight")
                     .Help("Current number of scrapes being served.")
                     .Register(*d.registry)
                     .Add({});

  PlainLog(fmt::format("Prometheus listening on: {}", cfg.ListenPort));
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  uint16_t want = static_cast<uint16_t>(cfg.ListenPort < 0 ? 0 : cfg.ListenPort);
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(want);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(want);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 64) != 0) {
    PlainLog(fmt::format("listen tcp :{}: {}", cfg.ListenPort, strerror(errno)));
    std::exit(1);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  d.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  d.listen_fd = fd;
  PrometheusWrapper::Impl* impl = &d;
  Config c = w->cfg_;
  d.listener = std::thread([impl, c, fd] {
    while (!impl->stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      timeval tv{5, 0};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      impl->Serve(c, conn);
      ::close(conn);
    }
  });
  return w;
}

void PrometheusWrapper::Impl::Serve(const Config& cfg, int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  auto line_end = head.find("\r\n");
  std::string_view first = std::string_view(head).substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    SendAll(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view auth, accept;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string_view h = std::string_view(head).substr(pos, e - pos);
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = h.substr(0, colon), value = Trim(h.substr(colon + 1));
      if (IEq(name, "Authorization")) auth = value;
      else if (IEq(name, "Accept-Encoding")) accept = value;
    }
    pos = e + 2;
  }
  auto reply = [&](int code, std::string_view reason, std::string_view extra, std::string_view body) {
    SendAll(fd, fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n", code, reason,
                            extra, body.size()));
    SendAll(fd, body);
  };
  if (path != "/metrics") {
    reply(404, "Not Found", "Content-Type: text/plain; charset=utf-8\r\n", "404 page not found\n");
    return;
  }
  std::string user, pass;
  bool ok = false;
  if (auth.size() > 6 && IEq(auth.substr(0, 6), "Basic ")) {
    std::string decoded;
    if (DecodeBase64(Trim(auth.substr(6)), &decoded)) {
      auto colon = decoded.find(':');
      if (colon != std::string::npos) {
        bool u = SecretEqual(decoded.substr(0, colon), cfg.BasicUserName);
        bool p = SecretEqual(decoded.substr(colon + 1), cfg.BasicPassword);
        ok = u & p;
      }
    }
  }
  if (!ok) {
    reply(401, "Unauthorized",
          "WWW-Authenticate: Basic realm=\"Restricted\"\r\nContent-Type: text/plain; charset=utf-8\r\n",
          "401 Unauthorized");
    return;
  }
  in_flight->Increment();
  std::string text;
  text = prometheus::TextSerializer().Serialize(Collect(cfg));
  handler_requests->Add({{"code", "200"}}).Increment();
  std::string zipped;
  if (accept.find("gzip") != std::string_view::npos && Gzip(text, &zipped)) {
    reply(200, "OK", "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Encoding: gzip\r\n", zipped);
  } else {
    reply(200, "OK", "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n", text);
  }
  in_flight->Decrement();
}

std::vector<prometheus::MetricFamily> PrometheusWrapper::Impl::Collect(const Config& cfg) {
  auto families = registry->Collect();
  if (cfg.Enable) {
    prometheus::MetricFamily f;
    f.name = "summary_latency";
    f.help = "summary of module latency";
    f.type = prometheus::MetricType::Summary;
    std::shared_lock lock(series_mu);
    for (const auto& [key, summary] : latencies) {
      prometheus::ClientMetric m;
      m.label = {{"api", key.first}, {"app", cfg.App}, {"method", key.second}, {"module", "self"}};
      m.summary = summary->Snapshot(quantiles);
      f.metric.push_back(std::move(m));
    }
    if (!f.metric.empty()) families.push_back(std::move(f));
  }
  if (cfg.DefaultCollect) {
    auto p = ProcessMetrics();
    families.insert(families.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
  }
  return families;
}

void PrometheusWrapper::Log(std::string_view api, std::string_view method, std::string_view code, double send_bytes,
                            double rcvd_bytes, double latency_ms) {
  if (!cfg_.Enable) return;
  if (!cfg_.LogMethod.empty() && !cfg_.LogMethod.count(std::string(method))) return;
  if (!cfg_.LogApi.empty() && !cfg_.LogApi.count(std::string(api))) return;
  auto& d = *impl_;
  std::string key;
  key.reserve(api.size() + method.size() + code.size() + 2);
  key.append(api).push_back('\x1f');
  key.append(method).push_back('\x1f');
  key.append(code);
  Impl::Series s{};
  bool found = false;
  {
    std::shared_lock lock(d.series_mu);
    if (auto it = d.series.find(key); it != d.series.end()) {
      s = it->second;
      found = true;
    }
  }
  bool need_send = send_bytes > 0 && !(found && s.send_bytes);
  bool need_rcvd = rcvd_bytes > 0 && !(found && s.rcvd_bytes);
  if (!found || need_send || need_rcvd) {
    // Byte series appear only once there were bytes to count.
    std::map<std::string, std::string> labels = {{"app", cfg_.App},
                                                 {"module", "self"},
                                                 {"api", std::string(api)},
                                                 {"method", std::string(method)},
                                                 {"code", std::string(code)}};
    std::unique_lock lock(d.series_mu);
    auto [it, inserted] = d.series.try_emplace(key, Impl::Series{});
    Impl::Series& e = it->second;
    if (!e.requests) {
      e.requests = &d.requests->Add(labels);
      auto& lat = d.latencies[{std::string(api), std::string(method)}];
      if (!lat) lat = std::make_unique<LatencySummary>();
      e.latency = lat.get();
    }
    if (send_bytes > 0 && !e.send_bytes) e.send_bytes = &d.send_bytes->Add(labels);
    if (rcvd_bytes > 0 && !e.rcvd_bytes) e.rcvd_bytes = &d.rcvd_bytes->Add(labels);
    s = e;
  }
  s.requests->Increment();
  if (send_bytes > 0) s.send_bytes->Increment(send_bytes);
  if (rcvd_bytes > 0) s.rcvd_bytes->Increment(rcvd_bytes);
  s.latency->Observe(latency_ms);
}

std::string PrometheusWrapper::Scrape() const {
  return prometheus::TextSerializer().Serialize(impl_->Collect(cfg_));
}

}  // namespace promx
