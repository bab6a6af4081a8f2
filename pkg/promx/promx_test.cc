/*
 * Feeds requests into metrics wrappers through Log and checks what comes out, either in the text
 * Scrape returns or over HTTP from the running listener. Enabled supplies a configuration that New
 * turns into a wrapper, and a test that needs something different changes the configuration
 * between the two calls. Gunzip unpacks compressed scrapes so that the same text searches work on
 * them. Expected totals are exact, which relies on a wrapper counting only what its own test
 * logged.
 */
#include "pkg/promx/promx.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "pkg/http/testing/client.h"

namespace promx {
namespace {

namespace ht = http::testing;

// Adding 16 to MAX_WBITS makes zlib expect a gzip header instead of its own format. The loop ends
// at the end of the stream or at an error, and damaged or cut-off input gives back whatever was
// unpacked until then, so callers must judge the content.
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

Config Enabled() {
  Config c;
  c.Enable = true;
  c.App = "quendo";
  // Zero would not do: ApplyDefaults turns it into 9100 when enabled, and two wrappers alive at
  // once would collide.
  c.ListenPort = -1;  // any free port
  c.BasicUserName = "admin";
  c.BasicPassword = "wvtpe";
  c.DefaultCollect = true;
  return c;
}

// EXPECT rather than ASSERT, because ASSERT macros work only in functions returning void. After a
// failure the caller still gets a wrapper, as NewPrometheusWrapper sets its output in every case.
std::shared_ptr<PrometheusWrapper> New(Config c) {
  std::shared_ptr<PrometheusWrapper> w;
  auto err = NewPrometheusWrapper(std::move(c), &w);
  EXPECT_FALSE(err) << err.Message();
  return w;
}

TEST(Wrapper, Defaults) {
  auto c = ApplyDefaults({.Enable = true});
  EXPECT_EQ(c.ListenPort, 9100);
  EXPECT_EQ(c.App, "app");
  // The port default depends on Enable: a disabled configuration keeps its 0.
  EXPECT_EQ(ApplyDefaults({.Enable = false}).ListenPort, 0);
  EXPECT_EQ(c.Objectives, (std::map<double, double>{{0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}}));
}

TEST(Wrapper, LatencyQuantiles) {
  auto c = Enabled();
  c.DefaultCollect = false;
  auto w = New(c);
  // Latencies 100 down to 1 arrive in descending order, so arrival order can't pass for rank. The
  // 0.9 quantile of these hundred values is 90, and their sum is 100 × 101 / 2 = 5050.
  for (int i = 100; i >= 1; --i) w->Log("/a", "GET", "200", 0, 0, i);
  std::string text = w->Scrape();
  for (auto [q, v] : {std::pair{"0.9", "90"}, {"0.95", "95"}, {"0.99", "99"}}) {
    std::string line = fmt::format(
        R"(summary_latency{{api="/a",app="quendo",method="GET",module="self",quantile="{}"}} {})", q, v);
    // The newline closes the value; without it 90 would also match 901 or 90.5.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find(R"(summary_latency_sum{api="/a",app="quendo",method="GET",module="self"} 5050)"),
            std::string::npos);
  // Both byte counts were 0, so no sample may exist. The brace limits the search to sample lines,
  // leaving out any that merely name the family.
  EXPECT_EQ(text.find("counter_send_bytes{"), std::string::npos);
}

// Methods come from clients: only the standard ones are label values.
TEST(Wrapper, MethodsOutsideTheStandardSetCountAsOther) {
  auto c = Enabled();
  c.DefaultCollect = false;
  auto w = New(c);
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
    w->Log("unmatched", m, "404", 0, 0, 1);
  }
  // 300 invented names plus the three below make the 303 expected under OTHER. Lower-case "get" is
  // among them, so matching is case-sensitive.
  for (int i = 0; i < 300; ++i) w->Log("unmatched", fmt::format("M{}", i), "404", 0, 0, 1);
  for (const char* m : {"get", "PROPFIND", ""}) w->Log("unmatched", m, "404", 0, 0, 1);
  std::string text = w->Scrape();
  std::istringstream lines(text);
  int series = 0;
  for (std::string line; std::getline(lines, line);) {
    // Matches only at the start of the line. Nine standard methods plus OTHER give the ten series
    // expected.
    if (line.rfind("counter_requests{", 0) == 0) ++series;
  }
  EXPECT_EQ(series, 10) << text;
  EXPECT_NE(
      text.find(
          R"(counter_requests{api="unmatched",app="quendo",code="404",method="OTHER",module="self"} 303)"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"(counter_requests{api="unmatched",app="quendo",code="404",method="PATCH",module="self"} 1)"),
      std::string::npos);
  EXPECT_EQ(text.find("M17"), std::string::npos);

  // The method filter sees the same label.
  auto only_other = Enabled();
  only_other.LogMethod = {"OTHER"};
  auto o = New(only_other);
  o->Log("/a", "GET", "200", 0, 0, 1);
  // BREW must become OTHER before the filter is consulted, or this request would be dropped.
  o->Log("/a", "BREW", "200", 0, 0, 1);
  std::string t2 = o->Scrape();
  EXPECT_EQ(t2.find(R"(method="GET")"), std::string::npos);
  EXPECT_NE(t2.find(R"(method="OTHER")"), std::string::npos);
}

TEST(Listener, BasicAuthAndGzip) {
  auto w = New(Enabled());
  ASSERT_GT(w->port(), 0);
  w->Log("/api/v1/areas", "GET", "200", 10, 0, 3);
  uint16_t port = static_cast<uint16_t>(w->port());

  // The longer password starts with the right one, so a comparison that stopped at the configured
  // length would let it in. The Bearer case carries the right password under the wrong scheme.
  struct Case {
    const char* name;
    ht::Headers headers;
  } refused[] = {
      {"none", {}},
      {"wrong password", {ht::BasicAuth("admin", "wrong")}},
      {"longer password", {ht::BasicAuth("admin", "wvtpe2")}},
      {"empty", {ht::BasicAuth("", "")}},
      {"not base64", {{"Authorization", "Basic !!!"}}},
      {"other scheme", {{"Authorization", "Bearer wvtpe"}}},
  };
  for (const auto& c : refused) {
    auto r = ht::Do(port, "GET", "/metrics", c.headers);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, "401 Unauthorized") << c.name;
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"Restricted\"") << c.name;
  }
  auto ok = ht::Do(port, "GET", "/metrics", {ht::BasicAuth("admin", "wvtpe")});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(ok.body.find("counter_requests{"), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find("process_resident_memory_bytes"), std::string::npos);
  EXPECT_NE(ok.body.find("process_open_fds"), std::string::npos);

  auto gz = ht::Do(port, "GET", "/metrics",
                   {ht::BasicAuth("admin", "wvtpe"), {"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_NE(Gunzip(gz.body).find("counter_requests{"), std::string::npos);
  EXPECT_NE(Gunzip(gz.body).find("promhttp_metric_handler_requests_total{code=\"200\"}"), std::string::npos);

  // Valid credentials, so the answer comes from the path and not from the 401 check.
  auto other = ht::Do(port, "GET", "/other", {ht::BasicAuth("admin", "wvtpe")});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
}

// A client that connects and says nothing must not hold up the scrapes of others.
TEST(Listener, IdleClientDoesNotStallScrapes) {
  auto w = New(Enabled());
  uint16_t port = static_cast<uint16_t>(w->port());
  // Connected ahead of the scraper, so a listener serving one connection to its end before the
  // next would hang here.
  ht::Client idle(port);
  ASSERT_TRUE(idle.Connected());
  ht::Client scraper(port);
  for (int i = 0; i < 3; ++i) {
    auto r = scraper.Do("GET", "/metrics", {ht::BasicAuth("admin", "wvtpe")});
    EXPECT_EQ(r.status, 200) << r.error;
  }
  // Served while the idle client is still connected, not after it was given up on.
  EXPECT_FALSE(idle.Closed(std::chrono::milliseconds(0)));
}

// With a host the listener answers there only: bound to 127.0.0.2 (loopback, like all of
// 127/8), the same port on 127.0.0.1 has nothing behind it.
TEST(Listener, BoundToTheConfiguredHostOnly) {
  auto c = Enabled();
  c.ListenAddr = "127.0.0.2";
  auto w = New(c);
  ASSERT_GT(w->port(), 0);
  const std::string port = std::to_string(w->port());
  auto there = ht::Do("127.0.0.2:" + port, "GET", "/metrics", {ht::BasicAuth("admin", "wvtpe")});
  EXPECT_EQ(there.status, 200) << there.error;
  auto elsewhere = ht::Do("127.0.0.1:" + port, "GET", "/metrics", {ht::BasicAuth("admin", "wvtpe")});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.body;
}

TEST(Listener, PortInUseIsAnErrorForTheCaller) {
  auto first = New(Enabled());
  auto busy = Enabled();
  busy.ListenPort = first->port();
  std::shared_ptr<PrometheusWrapper> second;
  // Called directly because New reports any error as a test failure. The port is certainly taken,
  // since first stays alive until the test ends.
  auto err = NewPrometheusWrapper(busy, &second);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("listen tcp :" + std::to_string(first->port())), std::string::npos)
      << err.Message();
  ASSERT_TRUE(second);  // still counts
  EXPECT_EQ(second->port(), 0);
  second->Log("/a", "GET", "200", 0, 0, 1);
  EXPECT_NE(second->Scrape().find("counter_requests{"), std::string::npos);
}

}  // namespace
}  // namespace promx
