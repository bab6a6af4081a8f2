#include "internal/utility/prom/prom.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "internal/config/config.h"
#include "pkg/http/router.h"
#include "pkg/util/response.h"

namespace prom {
namespace {

struct HTTPResult {
  int status = 0;
  std::string head;
  std::string body;
};

HTTPResult Get(int port, const std::string& path, const std::string& extra_headers = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HTTPResult r;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n";
  (void)!send(fd, req.data(), req.size(), 0);
  std::string all;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  auto sep = all.find("\r\n\r\n");
  if (sep == std::string::npos) return r;
  r.head = all.substr(0, sep);
  r.body = all.substr(sep + 4);
  r.status = std::atoi(all.c_str() + 9);
  return r;
}

std::string Basic(const std::string& user, const std::string& pass) {
  std::string in = user + ":" + pass;
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return "Authorization: Basic " + out + "\r\n";
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

promx::Config Enabled() {
  promx::Config c;
  c.Enable = true;
  c.App = "quendo";
  c.ListenPort = -1;  // any free port
  c.BasicUserName = "admin";
  c.BasicPassword = "wvtpe";
  c.DefaultCollect = true;
  return c;
}

TEST(Wrapper, Defaults) {
  auto c = promx::ApplyDefaults({.Enable = true});
  EXPECT_EQ(c.ListenPort, 9100);
  EXPECT_EQ(c.App, "app");
  EXPECT_EQ(promx::ApplyDefaults({.Enable = false}).ListenPort, 0);
  EXPECT_EQ(c.Objectives, (std::map<double, double>{{0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}}));
}

TEST(Wrapper, LatencyQuantiles) {
  auto c = Enabled();
  c.DefaultCollect = false;
  auto w = promx::NewPrometheusWrapper(c);
  for (int i = 100; i >= 1; --i) w->Log("/a", "GET", "200", 0, 0, i);
  std::string text = w->Scrape();
  for (auto [q, v] : {std::pair{"0.9", "90"}, {"0.95", "95"}, {"0.99", "99"}}) {
    std::string line = fmt::format(R"(summary_latency{{api="/a",app="quendo",method="GET",module="self",quantile="{}"}} {})", q, v);
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find(R"(summary_latency_sum{api="/a",app="quendo",method="GET",module="self"} 5050)"), std::string::npos);
  EXPECT_EQ(text.find("counter_send_bytes{"), std::string::npos);
}

TEST(Listener, BasicAuthAndGzip) {
  auto w = promx::NewPrometheusWrapper(Enabled());
  ASSERT_GT(w->port(), 0);
  w->Log("/api/v1/areas", "GET", "200", 10, 0, 3);

  for (const auto& headers : {std::string(), Basic("admin", "wrong"), Basic("admin", "wvtpe2"), Basic("", ""),
                              std::string("Authorization: Basic !!!\r\n")}) {
    auto r = Get(w->port(), "/metrics", headers);
    EXPECT_EQ(r.status, 401) << headers;
    EXPECT_EQ(r.body, "401 Unauthorized") << headers;
  }
  auto ok = Get(w->port(), "/metrics", Basic("admin", "wvtpe"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("counter_requests{"), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find("process_resident_memory_bytes"), std::string::npos);
  EXPECT_NE(ok.body.find("process_open_fds"), std::string::npos);

  auto gz = Get(w->port(), "/metrics", Basic("admin", "wvtpe") + "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_EQ(gz.status, 200);
  EXPECT_NE(gz.head.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_NE(Gunzip(gz.body).find("counter_requests{"), std::string::npos);
  EXPECT_NE(Gunzip(gz.body).find("promhttp_metric_handler_requests_total{code=\"200\"}"), std::string::npos);

  EXPECT_EQ(Get(w->port(), "/other", Basic("admin", "wvtpe")).status, 404);
}

TEST(Listener, BusyPortExits) {
  auto first = promx::NewPrometheusWrapper(Enabled());
  auto busy = Enabled();
  busy.ListenPort = first->port();
  EXPECT_EXIT(promx::NewPrometheusWrapper(busy), testing::ExitedWithCode(1), "listen tcp");
}

struct Server {
  std::shared_ptr<promx::PrometheusWrapper> w;
  http::Router r;
  explicit Server(promx::Config c) : w(promx::NewPrometheusWrapper(std::move(c))) {
    r.NoRoute({[](http::Ctx& c) { util::ResError(c, errors::NotFound("", "Not Found")); }});
    r.Use(RequestStep(w));
    r.GET("/api/v1/areas/:id", [](http::Ctx& c) { util::ResOK(c); });
    r.POST("/api/v1/areas", [](http::Ctx& c) { util::ResOK(c); });
  }
  void Do(std::string method, std::string path, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = path;
    req.body = std::move(body);
    http::Response res;
    http::Ctx c(req, res);
    c.has_req_body = !req.body.empty();
    r.Serve(c);
  }
};

TEST(RequestStep, RoutePatternLabelsAndFilters) {
  auto cfg = Enabled();
  cfg.ListenPort = 0;
  cfg.Enable = true;
  cfg.ListenPort = -1;
  Server s(cfg);
  s.Do("GET", "/api/v1/areas/5");
  s.Do("GET", "/api/v1/areas/6");
  s.Do("GET", "/random/path/1");
  s.Do("GET", "/random/path/2");
  s.Do("POST", "/api/v1/areas", "{\"a\":1}");
  std::string text = s.w->Scrape();
  EXPECT_NE(text.find(R"(counter_requests{api="/api/v1/areas/:id",app="quendo",code="200",method="GET",module="self"} 2)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(counter_requests{api="unmatched",app="quendo",code="404",method="GET",module="self"} 2)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(counter_rcvd_bytes{api="/api/v1/areas",app="quendo",code="200",method="POST",module="self"} 7)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(counter_send_bytes{api="/api/v1/areas",app="quendo",code="200",method="POST",module="self"} 16)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(summary_latency{api="/api/v1/areas/:id",app="quendo",method="GET",module="self",quantile="0.99"})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("/random/path"), std::string::npos);
  // A request without a body adds no received-bytes series.
  EXPECT_EQ(text.find(R"(counter_rcvd_bytes{api="/api/v1/areas/:id")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(summary_latency_count{api="/api/v1/areas/:id",app="quendo",method="GET",module="self"} 2)"),
            std::string::npos);

  auto only_post = Enabled();
  only_post.LogMethod = {"POST"};
  Server p(only_post);
  p.Do("GET", "/api/v1/areas/5");
  p.Do("POST", "/api/v1/areas");
  std::string t2 = p.w->Scrape();
  EXPECT_EQ(t2.find("method=\"GET\""), std::string::npos);
  EXPECT_NE(t2.find("method=\"POST\""), std::string::npos);

  auto only_api = Enabled();
  only_api.LogApi = {"/api/v1/areas/:id"};
  Server a(only_api);
  a.Do("GET", "/api/v1/areas/5");
  a.Do("POST", "/api/v1/areas");
  std::string t3 = a.w->Scrape();
  EXPECT_EQ(t3.find("method=\"POST\""), std::string::npos);
  EXPECT_NE(t3.find("api=\"/api/v1/areas/:id\""), std::string::npos);
}

TEST(Instance, DisabledGivesNoStep) {
  config::Config cfg;
  Init(cfg);
  ASSERT_TRUE(Instance());
  EXPECT_FALSE(Handler());
}

}  // namespace
}  // namespace prom
