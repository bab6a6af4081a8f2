/*
 * Checks the metrics step by sending requests through a router in process and searching the
 * scraped text for exact series. The later tests go through Init and the process-wide instance
 * instead. They replace that instance, so each calls Init before it looks at it.
 */
#include "internal/utility/prom/prom.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/config/config.h"
#include "pkg/answer/response.h"
#include "pkg/http/router.h"

namespace prom {
namespace {

promx::Config Enabled() {
  promx::Config c;
  c.Enable = true;
  c.App = "quendo";
  c.ListenPort = -1;  // any free port
  c.BasicUserName = "admin";
  c.BasicPassword = "wvtpe";
  return c;
}

// One router with its own metrics instance, so counts start from zero in each Server. The step is
// added before the routes, and the NoRoute handler supplies the 404 answers that the "unmatched"
// series count.
struct Server {
  std::shared_ptr<promx::PrometheusWrapper> w;
  http::Router r;
  explicit Server(promx::Config c) {
    EXPECT_FALSE(promx::NewPrometheusWrapper(std::move(c), &w));
    r.NoRoute({[](http::Ctx& c) { util::ResError(c, errors::NotFound("Not Found")); }});
    r.Use(RequestStep(w));
    r.GET("/api/v1/areas/:id", [](http::Ctx& c) { util::ResOK(c); });
    r.POST("/api/v1/areas", [](http::Ctx& c) { util::ResOK(c); });
    r.GET("/api/v1/captcha/id", [](http::Ctx& c) { util::ResOK(c); });
  }
  void Do(std::string method, std::string path, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = path;
    req.body = std::move(body);
    http::Response res;
    http::Ctx c(req, res);
    // The step counts received bytes only when this flag is set, so it is set by hand for a
    // request built in memory.
    c.has_req_body = !req.body.empty();
    r.Serve(c);
  }
};

// The ids 5 and 6 fold into one series with count 2 because the label is the route pattern. The
// two random paths likewise share "unmatched".
TEST(RequestStep, RoutePatternLabelsAndFilters) {
  Server s(Enabled());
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
  // The body {"a":1} is 7 bytes long, and the answer {"success":true} checked next is 16.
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

  // A method filter keeps only the listed methods: the GET leaves no series at all.
  auto only_post = Enabled();
  only_post.LogMethod = {"POST"};
  Server p(only_post);
  p.Do("GET", "/api/v1/areas/5");
  p.Do("POST", "/api/v1/areas");
  std::string t2 = p.w->Scrape();
  EXPECT_EQ(t2.find("method=\"GET\""), std::string::npos);
  EXPECT_NE(t2.find("method=\"POST\""), std::string::npos);

  // The path filter is matched against the route pattern, not the requested path:
  // "/api/v1/areas/:id" lets the request for /api/v1/areas/5 through.
  auto only_api = Enabled();
  only_api.LogApi = {"/api/v1/areas/:id"};
  Server a(only_api);
  a.Do("GET", "/api/v1/areas/5");
  a.Do("POST", "/api/v1/areas");
  std::string t3 = a.w->Scrape();
  EXPECT_EQ(t3.find("method=\"POST\""), std::string::npos);
  EXPECT_NE(t3.find("api=\"/api/v1/areas/:id\""), std::string::npos);
}

// Clients choose the method: requests with invented ones (to a path without a route
// for them) share one label value instead of adding series each.
TEST(RequestStep, InventedMethodsAddNoSeries) {
  Server s(Enabled());
  s.Do("GET", "/api/v1/captcha/id");
  auto series = [&] {
    std::istringstream lines(s.w->Scrape());
    int n = 0;
    // Counts the sample lines of the scrape; blank lines and the # lines with help and type are
    // left out.
    for (std::string line; std::getline(lines, line);) n += line.empty() || line[0] == '#' ? 0 : 1;
    return n;
  };
  // Taken after one ordinary request, so the series of that request cancel out of the difference
  // below.
  int before = series();
  // X0 to X299 are 300 different methods on a path that has only a GET route, so each one ends in
  // the 404 handler.
  for (int i = 0; i < 300; ++i) s.Do(fmt::format("X{}", i), "/api/v1/captcha/id");
  std::string text = s.w->Scrape();
  EXPECT_NE(
      text.find(
          R"(counter_requests{api="unmatched",app="quendo",code="404",method="OTHER",module="self"} 300)"),
      std::string::npos)
      << text;
  // For all of them: the request and sent-bytes counters and one latency summary
  // (three quantiles, sum, count).
  EXPECT_EQ(series(), before + 7) << text;
}

// The first Init listens on a free port, and the second asks for that same port while the first
// instance still holds it. The error must come back to the caller, and the instance must be
// replaced all the same with metrics enabled, so that Handler still gives a step.
TEST(Instance, BusyPortIsReturnedNotFatal) {
  config::Config first;
  first.Util.Prometheus.Enable = true;
  first.Util.Prometheus.Port = -1;
  ASSERT_FALSE(Init(first));
  auto w = Instance();
  config::Config busy = first;
  busy.Util.Prometheus.Port = w->port();
  auto err = Init(busy);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("listen tcp"), std::string::npos) << err.Message();
  ASSERT_TRUE(Instance());
  EXPECT_TRUE(Handler());  // requests are still counted
}

// A default configuration leaves metrics off. Init still succeeds and sets an instance, so it is
// the instance's Enable setting, not a null pointer, that makes Handler return an empty step.
TEST(Instance, DisabledGivesNoStep) {
  config::Config cfg;
  ASSERT_FALSE(Init(cfg));
  ASSERT_TRUE(Instance());
  EXPECT_FALSE(Handler());
}

}  // namespace
}  // namespace prom
