/*
 * Counts HTTP requests by api, method and code and serves the numbers to Prometheus at /metrics
 * behind basic authentication. NewPrometheusWrapper registers the metric families and starts the
 * listener; after that Log feeds the counters and latency summaries, while a scrape runs through
 * Serve and Collect to the text serializer. Both sides share the series maps in Impl, guarded by
 * series_mu, and each LatencySummary has a lock of its own. Scrape gives the same text without the
 * listener. A wrapper with Enable off registers nothing, does not listen and ignores Log.
 */
#include "pkg/promx/promx.h"

#include <dirent.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "pkg/http/server.h"

#include "pkg/datetime/datetime.h"

namespace promx {

namespace {

// The plain process logger: standard error, date and time first.
void PlainLog(const std::string& msg) {
  // The line is put together first and goes out in one write with its newline, so that lines
  // logged by several threads are not sent in pieces.
  std::string line = datetime::Format(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line += msg;
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

// Builds the process metrics anew at each call from /proc and system calls, outside the registry.
// A number that does not parse makes std::stod throw, which Collect catches.
std::vector<prometheus::MetricFamily> ProcessMetrics() {
  std::vector<prometheus::MetricFamily> out;
  auto add = [&](const char* name, const char* help, prometheus::MetricType type, double v) {
    prometheus::MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    prometheus::ClientMetric m;
    // The serializer reads the member that belongs to the family's type, so the value must go into
    // the matching one.
    if (type == prometheus::MetricType::Counter) m.counter.value = v;
    else m.gauge.value = v;
    f.metric.push_back(std::move(m));
    out.push_back(std::move(f));
  };
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The second field is the program name in parentheses, which may itself hold blanks and
  // parentheses. Only the text after the last ')' can be split at blanks.
  auto close_paren = stat.rfind(')');
  if (close_paren != std::string::npos && ticks > 0) {
    std::istringstream is(stat.substr(close_paren + 2));
    std::vector<std::string> f;
    std::string tok;
    while (is >> tok) f.push_back(tok);
    // Fields after the name start at field 3 (state): utime is 14, stime 15, threads 20,
    // starttime 22, vsize 23, rss 24.
    auto at = [&](size_t field) { return field - 3 < f.size() ? std::stod(f[field - 3]) : 0.0; };
    // CPU times are in clock ticks: with 100 ticks a second, utime 250 and stime 50 give 3
    // seconds. Field 14 is f[11], since the split starts at field 3; a field that is not there
    // counts as 0.
    add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        prometheus::MetricType::Counter, (at(14) + at(15)) / static_cast<double>(ticks));
    // The resident size is given in pages, unlike the virtual size below, which is in bytes
    // already.
    add("process_resident_memory_bytes", "Resident memory size in bytes.", prometheus::MetricType::Gauge,
        at(24) * static_cast<double>(page));
    add("process_virtual_memory_bytes", "Virtual memory size in bytes.", prometheus::MetricType::Gauge, at(23));
    add("process_threads", "Number of OS threads in the process.", prometheus::MetricType::Gauge, at(20));
    std::ifstream up("/proc/stat");
    std::string line;
    double btime = 0;
    while (std::getline(up, line)) {
      // btime is the boot time in seconds since the epoch, while the process start time counts
      // ticks since boot. The sum is the start of the process: 500 ticks at 100 a second is boot
      // time plus 5 seconds.
      if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
    }
    add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        prometheus::MetricType::Gauge, btime + at(22) / static_cast<double>(ticks));
  }
  double fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", which are not descriptors.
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

// Compresses the text in a single deflate call. False means the caller must not use the output;
// Serve then sends the plain text.
bool Gzip(std::string_view in, std::string* out) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format, as "Content-Encoding: gzip" requires.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // One call with Z_FINISH completes only if the whole result fits, so the buffer is sized for the
  // worst case first and cut to the bytes really written afterwards.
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

// Serve trims the credentials before decoding, because DecodeBase64 checks the length: a blank
// behind "YTo=" would make five characters and be refused.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Any token is a method to the HTTP layer, so only the standard ones become label
// values: clients inventing methods must not add series without bound.
std::string_view MethodLabel(std::string_view method) {
  // The comparison is exact, so "get" becomes "OTHER". The views returned point to static text and
  // stay valid after the caller's string is gone.
  static constexpr std::string_view kStandard[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                   "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (auto m : kStandard) {
    if (m == method) return m;
  }
  return "OTHER";
}

// Compares two secrets in constant time, whatever their lengths.
bool SecretEqual(std::string_view a, std::string_view b) {
  // Hashing brings both sides to the same 32 bytes, so the comparison needs no separate check of
  // the lengths.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// Decodes padded base64 only; an empty text or a length that is not a multiple of four is refused.
bool DecodeBase64(std::string_view in, std::string* out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  out->resize(in.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes in its result, so they are cut off here.
  // "YTo=" decodes to n = 3 with one '=', which leaves the two bytes "a:".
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

  // Rotates before counting, so that the value lands in the bucket of the present time. The
  // fraction is dropped for the bucket but kept in the sum: 12.7 counts under 12 and adds 12.7.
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
    // The buckets are merged under the lock, and the quantiles are worked out on the copy after it
    // is released, so a scrape holds up Observe only for the merge.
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
        // With nothing observed inside the window there is no quantile to give, and NaN says so; 0
        // would read as a real latency. The sum and count may still be above zero then.
        item.value = std::numeric_limits<double>::quiet_NaN();
      } else {
        // The smallest value whose cumulative count reaches q of the total.
        auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
        // A quantile of 0 gives rank 0, which is raised to 1 and so means the smallest value. For
        // seven observations of 3 and three of 20, q = 0.5 gives rank 5 and the value 3, while q =
        // 0.99 gives rank 10 and the value 20.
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
  // Moves the window on; the caller must hold mu_. No timer is needed, since both Observe and
  // Snapshot call this first. The first call only sets the start time.
  void Rotate(std::chrono::steady_clock::time_point now) {
    if (started_ == std::chrono::steady_clock::time_point{}) {
      started_ = now;
      return;
    }
    // One step for each full span that has passed: 250 seconds after the start, head_ moves on by
    // two and started_ by 240 seconds. Stepping in whole spans keeps the bucket borders fixed. The
    // bucket moved to is the oldest one and is cleared before reuse, so a value drops out 8 to 10
    // minutes after it was counted.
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

// The family pointers stay null until NewPrometheusWrapper registers them, which happens only with
// Enable on, so code that uses them must come after that check.
struct PrometheusWrapper::Impl {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>* requests = nullptr;
  prometheus::Family<prometheus::Counter>* send_bytes = nullptr;
  prometheus::Family<prometheus::Counter>* rcvd_bytes = nullptr;
  std::vector<double> quantiles;
  // Holds plain pointers, so Log can copy it under the lock and use it afterwards. The counters
  // belong to their families and the summary to latencies; no entry is removed here while the
  // wrapper lives.
  struct Series {
    prometheus::Counter* requests = nullptr;
    prometheus::Counter* send_bytes = nullptr;
    prometheus::Counter* rcvd_bytes = nullptr;
    LatencySummary* latency = nullptr;
  };
  // One entry per api, method and code: the family lookups happen once per series.
  std::shared_mutex series_mu;
  std::unordered_map<std::string, Series> series;
  // Keyed without the code, so the responses 200 and 500 of one api and method feed the same
  // summary. The unique_ptr keeps the address that Series holds.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<LatencySummary>> latencies;  // api, method

  std::vector<prometheus::MetricFamily> Collect(const Config& cfg);
  prometheus::Family<prometheus::Counter>* handler_requests = nullptr;
  prometheus::Gauge* in_flight = nullptr;

  // Declared last, so even plain member destruction would end the server before the registry and
  // the maps its handler reads.
  std::unique_ptr<http::Server> server;  // the listener

  void Serve(const Config& cfg, const http::Request& req, http::Response& res);
};

PrometheusWrapper::PrometheusWrapper(Config cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>()) {}

PrometheusWrapper::~PrometheusWrapper() {
  // The listener's handler uses the registry: it stops first.
  if (impl_->server) (void)impl_->server->Shutdown(std::chrono::seconds(1));
  impl_->server.reset();
}

int PrometheusWrapper::port() const { return impl_->server ? impl_->server->Port() : 0; }

void LogLine(std::string_view msg) { PlainLog(std::string(msg)); }

// Port 0 means "not set" and becomes 9100 when the wrapper is enabled. A negative port passes
// through and is turned into 0 when the listener's address is built.
Config ApplyDefaults(Config cfg) {
  if (cfg.App.empty()) cfg.App = "app";
  if (cfg.Enable && cfg.ListenPort == 0) cfg.ListenPort = 9100;
  return cfg;
}

errors::Err NewPrometheusWrapper(Config cfg, std::shared_ptr<PrometheusWrapper>* out) {
  cfg = ApplyDefaults(std::move(cfg));
  std::shared_ptr<PrometheusWrapper> w(new PrometheusWrapper(cfg));
  *out = w;
  // The caller has its wrapper by now, so a disabled one is a valid object whose Log does nothing.
  if (!cfg.Enable) return {};
  auto& d = *w->impl_;
  d.requests = &prometheus::BuildCounter().Name("counter_requests").Help("number of module requests").Register(*d.registry);
  d.send_bytes =
      &prometheus::BuildCounter().Name("counter_send_bytes").Help("number of module send bytes").Register(*d.registry);
  d.rcvd_bytes = &prometheus::BuildCounter()
                      .Name("counter_rcvd_bytes")
                      .Help("number of module receive bytes")
                      .Register(*d.registry);
  // Only the keys are used: LatencySummary counts values exactly and takes no other setting.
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

  // An IPv6 host is bracketed; an empty host is every interface.
  std::string host = cfg.ListenAddr;
  // Without brackets the colons of the host would run into the one before the port: "::1" becomes
  // "[::1]:9100".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  PlainLog(host.empty() ? fmt::format("Prometheus listening on: {}", cfg.ListenPort)
                        : fmt::format("Prometheus listening on: {}:{}", host, cfg.ListenPort));
  http::ServerOptions opts;
  opts.addr = host + ":" + std::to_string(cfg.ListenPort < 0 ? 0 : cfg.ListenPort);
  opts.threads = 1;
  opts.read_timeout = std::chrono::seconds(10);
  opts.write_timeout = std::chrono::seconds(60);
  opts.idle_timeout = std::chrono::seconds(60);  // longer than a scrape interval
  opts.body_limit = 64 << 10;                    // scrapes carry no body
  opts.header_limit = 16 << 10;
  opts.body_budget = 1 << 20;
  // The handler keeps a plain pointer to Impl, which owns the server; the wrapper's destructor
  // shuts the server down before Impl goes. The configuration is captured as a copy.
  PrometheusWrapper::Impl* impl = &d;
  auto server = std::make_unique<http::Server>(
      std::move(opts), [impl, cfg](http::Request& req, http::Response& res) { impl->Serve(cfg, req, res); });
  // A failed Listen returns before the server is stored. The caller then holds a wrapper that
  // still counts and can be read with Scrape, while port() gives 0.
  RETURN_IF_ERROR(server->Listen());
  server->Start();
  d.server = std::move(server);
  return {};
}

// Answers one request in a fixed order: path, credentials, then the metrics. An unknown path gets
// its 404 before the credentials are looked at and is not counted as a scrape.
void PrometheusWrapper::Impl::Serve(const Config& cfg, const http::Request& req, http::Response& res) {
  auto reply = [&](int code, std::string_view type, std::string body) {
    res.status = code;
    res.SetHeader("Content-Type", std::string(type));
    res.body = std::move(body);
    res.written = true;
  };
  if (req.path != "/metrics") {
    reply(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  std::string_view auth = req.Header("Authorization");
  bool ok = false;
  if (auth.size() > 6 && http::IEquals(auth.substr(0, 6), "Basic ")) {
    std::string decoded;
    if (DecodeBase64(Trim(auth.substr(6)), &decoded)) {
      // Splits at the first colon, so a password may contain colons but a user name may not.
      auto colon = decoded.find(':');
      if (colon != std::string::npos) {
        bool u = SecretEqual(decoded.substr(0, colon), cfg.BasicUserName);
        bool p = SecretEqual(decoded.substr(colon + 1), cfg.BasicPassword);
        // Both comparisons run before they are joined, and & does not skip one, so a wrong user
        // name takes the same steps as a wrong password.
        ok = u & p;
      }
    }
  }
  if (!ok) {
    handler_requests->Add({{"code", "401"}}).Increment();
    res.SetHeader("WWW-Authenticate", "Basic realm=\"Restricted\"");
    reply(401, "text/plain; charset=utf-8", "401 Unauthorized");
    return;
  }
  in_flight->Increment();
  // Lowers the gauge on every way out of the function, the return after an exception included. The
  // gauge was raised before Collect, so a scrape sees itself in flight.
  struct Done {
    prometheus::Gauge* g;
    ~Done() { g->Decrement(); }
  } done{in_flight};
  std::string text;
  try {
    text = prometheus::TextSerializer().Serialize(Collect(cfg));
  } catch (const std::exception& e) {
    // Report and keep serving: the next scrape may well succeed.
    PlainLog(fmt::format("metrics scrape failed: {}", e.what()));
    handler_requests->Add({{"code", "500"}}).Increment();
    reply(500, "text/plain; charset=utf-8", "500 Internal Server Error");
    return;
  }
  // Counted after the text was made, so a scrape's own success shows up only in the next one.
  handler_requests->Add({{"code", "200"}}).Increment();
  constexpr std::string_view kType = "text/plain; version=0.0.4; charset=utf-8";
  std::string zipped;
  // If compression fails, the plain text goes out without the encoding header, so the header and
  // the body agree in both branches.
  if (req.Header("Accept-Encoding").find("gzip") != std::string_view::npos && Gzip(text, &zipped)) {
    res.SetHeader("Content-Encoding", "gzip");
    reply(200, kType, std::move(zipped));
  } else {
    reply(200, kType, std::move(text));
  }
}

// Joins three sources: the registry's counters, the latency summaries, which are kept outside the
// registry, and the process metrics if configured.
std::vector<prometheus::MetricFamily> PrometheusWrapper::Impl::Collect(const Config& cfg) {
  auto families = registry->Collect();
  if (cfg.Enable) {
    prometheus::MetricFamily f;
    f.name = "summary_latency";
    f.help = "summary of module latency";
    f.type = prometheus::MetricType::Summary;
    // Shared, so Log can still look up known series during a scrape; only the creation of a new
    // one has to wait. Snapshot takes each summary's own lock inside this one, and Log calls
    // Observe after releasing series_mu.
    std::shared_lock lock(series_mu);
    for (const auto& [key, summary] : latencies) {
      prometheus::ClientMetric m;
      m.label = {{"api", key.first}, {"app", cfg.App}, {"method", key.second}, {"module", "self"}};
      m.summary = summary->Snapshot(quantiles);
      f.metric.push_back(std::move(m));
    }
    // The family is left out until there is at least one summary, so no empty family is sent.
    if (!f.metric.empty()) families.push_back(std::move(f));
  }
  if (cfg.DefaultCollect) {
    // Sampling the process reads /proc: a failure there is reported, and the scrape
    // goes on with the request metrics.
    try {
      auto p = ProcessMetrics();
      families.insert(families.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
    } catch (const std::exception& e) {
      PlainLog(fmt::format("process metrics: {}", e.what()));
    }
  }
  return families;
}

void PrometheusWrapper::Log(std::string_view api, std::string_view method, std::string_view code, double send_bytes,
                            double rcvd_bytes, double latency_ms) {
  if (!cfg_.Enable) return;
  // Mapped before the filter below, so LogMethod is compared with the label: an entry "OTHER" lets
  // through the methods that are not standard. An empty filter lets everything through.
  method = MethodLabel(method);
  if (!cfg_.LogMethod.empty() && !cfg_.LogMethod.count(std::string(method))) return;
  if (!cfg_.LogApi.empty() && !cfg_.LogApi.count(std::string(api))) return;
  auto& d = *impl_;
  std::string key;
  key.reserve(api.size() + method.size() + code.size() + 2);
  // The separator keeps different labels from forming one key: without it, api "/a" with method
  // "BGET" and api "/aB" with method "GET" would be the same text.
  key.append(api).push_back('\x1f');
  key.append(method).push_back('\x1f');
  key.append(code);
  Impl::Series s{};
  bool found = false;
  {
    // The usual case needs only this shared lock, under which the pointers are copied; the
    // counting itself runs outside it.
    std::shared_lock lock(d.series_mu);
    if (auto it = d.series.find(key); it != d.series.end()) {
      s = it->second;
      found = true;
    }
  }
  // A known series may still lack a byte counter, if its earlier requests carried no bytes. Such a
  // call takes the slow path once more to add it.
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
    // Another thread may have made the entry between the two locks. try_emplace then returns that
    // one, and the null checks below fill in only what is still missing.
    auto [it, inserted] = d.series.try_emplace(key, Impl::Series{});
    Impl::Series& e = it->second;
    // The request counter and the latency summary are set together, so this one check stands for
    // both.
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
  // The pointer is set whenever the byte count is above zero: either the lookup found it or the
  // block above has just created it.
  if (send_bytes > 0) s.send_bytes->Increment(send_bytes);
  if (rcvd_bytes > 0) s.rcvd_bytes->Increment(rcvd_bytes);
  s.latency->Observe(latency_ms);
}

std::string PrometheusWrapper::Scrape() const {
  return prometheus::TextSerializer().Serialize(impl_->Collect(cfg_));
}

}  // namespace promx
