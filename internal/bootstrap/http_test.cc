/*
 * Exercises the HTTP set-up and the signal wait from the outside. The server tests edit the
 * configuration record, start a real server on a loopback port and compare statuses, headers and
 * exact bodies; such settings must be in place before Start, since SetupHTTP reads them while it
 * builds the routes and the server options. The fixture owns the saved record, the temporary
 * directory and the running service. The signal tests replace the exit function, and one of them
 * sends real signals to the test process, which relies on those being blocked before other threads
 * start.
 */
#include "internal/bootstrap/http.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "internal/config/config.h"
#include "pkg/answer/response.h"
#include "pkg/http/testing/client.h"

namespace bootstrap {
namespace {

namespace fs = std::filesystem;

// Every thread of this test inherits the blocked signals, as in the server.
const int kBlocked = (BlockSignals(), 0);

// One request on a fresh connection ("Connection: close").
http::testing::Reply Do(uint16_t port, std::string_view method, std::string_view target,
                        std::string_view body = {}) {
  return http::testing::Do(port, method, target, {}, body);
}

// Bodies are compared as whole strings, so the order of the keys matters as well as their values.
constexpr std::string_view kNotFound =
    R"({"success":false,"error":{"id":"not_found","code":404,"detail":"Not Found","status":"Not Found"}})";

// Gives each test a work directory with an API document and static files, and a record that points
// to it. A test may change the record further before it calls Start.
class HTTPSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quendo-bootstrap-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "static");
    std::ofstream(dir_ / "openapi.json") << R"({"openapi":"3.0.0"})";
    std::ofstream(dir_ / "static" / "hello.txt") << "hello";
    std::ofstream(dir_ / "static" / "index.html") << "<p>app</p>";
    auto& cfg = config::C();
    // A full copy, taken before the first change, so TearDown can put everything back.
    saved_ = cfg;
    // Port 0 lets the system pick a free port; Start returns the one actually bound.
    cfg.General.HTTP.Addr = "127.0.0.1:0";
    cfg.General.HTTP.Threads = 2;
    cfg.General.WorkDir = dir_.string();
    cfg.General.DisableSwagger = false;
    cfg.Middleware.Static.Dir.clear();
  }
  void TearDown() override {
    // The service is stopped before the record is restored and the files are removed, because its
    // threads may still use both. svc_ is null when the set-up failed or a test never stored a
    // service.
    if (svc_) {
      EXPECT_FALSE(svc_->Shutdown(util::Background(), std::chrono::seconds(5)));
    }
    config::C() = saved_;
    fs::remove_all(dir_);
  }
  // Returns the bound port, or 0 after a failed set-up. The failure is reported with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  uint16_t Start(HTTPParts parts = DefaultHTTPParts()) {
    auto svc = SetupHTTP(util::Background(), parts);
    EXPECT_TRUE(svc.ok()) << svc.err().Message();
    if (svc.ok()) svc_ = std::move(svc).value();
    return svc_ ? svc_->server().Port() : 0;
  }

  fs::path dir_;
  config::Config saved_;
  std::unique_ptr<HTTPService> svc_;
};

TEST_F(HTTPSetupTest, HealthRunsNoGlobalStepAndUnknownPathsGetTheEnvelope) {
  HTTPParts parts = DefaultHTTPParts();
  parts.global_steps = [](http::Router& r, const Strings& prefixes) {
    EXPECT_EQ(prefixes, Strings{"/api/"});
    r.Use([](http::Ctx& c) {
      c.res.SetHeader("X-Step", "ran");
      c.Next();
    });
    return errors::Err();
  };
  parts.register_routers = [](const util::Context&, http::RouterGroup& g) {
    auto v1 = g.Group("/api/v1");
    v1.GET("/boom", [](http::Ctx&) -> void { throw std::runtime_error("boom"); });
    v1.GET("/areas", [](http::Ctx& c) { util::ResOK(c); });
    return errors::Err();
  };
  uint16_t port = Start(parts);

  auto health = Do(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"success":true})");
  // BuildRouter registers /health before any step is installed, so the header set by the step is
  // absent.
  EXPECT_EQ(health.Count("X-Step"), 0u);

  // A known path with the wrong method counts as not found too: POST /health and PUT /api/v1/areas
  // get the 404 envelope, not a 405.
  for (auto [method, target] : {std::pair{"POST", "/health"}, {"GET", "/nothing-here"}, {"PUT", "/api/v1/areas"}}) {
    auto r = Do(port, method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, kNotFound) << method << " " << target;
    EXPECT_EQ(r.Header("X-Step"), "ran") << method << " " << target;  // the not-found chain runs the steps
  }

  // The extra slash matches no route, but the path without it does, so the router redirects there.
  auto areas = Do(port, "GET", "/api/v1/areas/");
  EXPECT_EQ(areas.status, 301);
  EXPECT_EQ(areas.Header("Location"), "/api/v1/areas");

  // The recovery step turns the exception into a 500, and the text "boom" does not appear in the
  // answer.
  auto boom = Do(port, "GET", "/api/v1/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body,
            R"({"success":false,"error":{"id":"internal_server_error","code":500,"detail":"Internal Server Error","status":"Internal Server Error"}})");
}

TEST_F(HTTPSetupTest, APIDocuments) {
  uint16_t port = Start();
  auto doc = Do(port, "GET", "/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, R"({"openapi":"3.0.0"})");
  EXPECT_EQ(doc.Header("Content-Type"), "application/json");
  auto head = Do(port, "HEAD", "/openapi.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  auto sdoc = Do(port, "GET", "/swagger/doc.json");
  EXPECT_EQ(sdoc.status, 200);
  EXPECT_EQ(sdoc.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(sdoc.body.find(R"("title":"quendo")"), std::string::npos);
  EXPECT_NE(sdoc.body.find("岱徕小程序"), std::string::npos);
  EXPECT_NE(sdoc.body.find(R"("paths":{)"), std::string::npos);
  EXPECT_NE(sdoc.body.find("ApiKeyAuth"), std::string::npos);

  auto page = Do(port, "GET", "/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Swagger UI</title>"), std::string::npos);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");

  auto nope = Do(port, "GET", "/swagger/nope.js");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, "Not Found");

  // The document is read for each request, not at set-up, so removing it while the server runs
  // changes the answer. The body is the file handler's own text.
  fs::remove(dir_ / "openapi.json");
  auto missing = Do(port, "GET", "/openapi.json");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
}

TEST_F(HTTPSetupTest, SwaggerOff) {
  // Must be set before Start: the flag decides whether the routes are registered at all, and
  // without them the path falls through to the not-found envelope.
  config::C().General.DisableSwagger = true;
  uint16_t port = Start();
  auto page = Do(port, "GET", "/swagger/index.html");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, kNotFound);
}

TEST_F(HTTPSetupTest, StaticFilesForUnmatchedPaths) {
  config::C().Middleware.Static.Dir = (dir_ / "static").string();
  uint16_t port = Start();
  EXPECT_EQ(Do(port, "GET", "/hello.txt").body, "hello");
  // No such file exists, so the static step answers with index.html, which lets a client-side
  // route be opened directly.
  EXPECT_EQ(Do(port, "GET", "/client/route").body, "<p>app</p>");
  // "/api/" is among the skipped prefixes, so a wrong API path gets the JSON envelope and not the
  // index page.
  auto api = Do(port, "GET", "/api/v1/none");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, kNotFound);
  EXPECT_EQ(Do(port, "GET", "/health").body, R"({"success":true})");
}

// The upload directory is published under its public prefix, read-only, sandboxed,
// without listings, beside the static fallback and outside the steps of the API prefixes.
TEST_F(HTTPSetupTest, UploadDirectoryUnderItsPrefix) {
  fs::create_directories(dir_ / "up");
  std::ofstream(dir_ / "up" / "a.png") << "PNGDATA";
  auto& cfg = config::C();
  cfg.Middleware.Static.Dir = (dir_ / "static").string();
  cfg.FileConfig.UploadDir = (dir_ / "up").string();
  cfg.FileConfig.StaticPrefix = "/files";
  HTTPParts parts = DefaultHTTPParts();
  parts.global_steps = [](http::Router& r, const Strings&) {
    r.Use([](http::Ctx& c) {
      // Stands in for an authentication step that guards only the API prefix; the uploads must be
      // reachable without passing it.
      if (c.req.path.starts_with("/api/")) {
        util::ResError(c, errors::Unauthorized("no token"));
        // The answer alone does not end the chain; Abort keeps the later handlers from running.
        c.Abort();
        return;
      }
      c.Next();
    });
    return errors::Err();
  };
  uint16_t port = Start(parts);

  auto file = Do(port, "GET", "/files/a.png");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "PNGDATA");
  EXPECT_EQ(file.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(file.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(Do(port, "GET", "/files/missing.png").status, 404);
  auto dir = Do(port, "GET", "/files/");
  EXPECT_EQ(dir.status, 404) << "no listing of the uploads";
  EXPECT_EQ(dir.body.find("a.png"), std::string::npos);
  auto post = Do(port, "POST", "/files/a.png", "x");
  // Any status will do here: the check is only that a POST does not return the file.
  EXPECT_NE(post.body, "PNGDATA") << post.status;
  EXPECT_EQ(Do(port, "GET", "/hello.txt").body, "hello") << "the static fallback stays";
}

// Beyond the cap on connections or the body budget, the answer is the 503 envelope.
TEST_F(HTTPSetupTest, OverloadIsAnsweredWithTheEnvelope) {
  constexpr std::string_view kBusy =
      R"({"success":false,"error":{"id":"service_unavailable","code":503,"detail":"Internal Server Error","status":"Service Unavailable"}})";
  auto& h = config::C().General.HTTP;
  // Both caps are copied into the server options during set-up, so they are set before Start.
  h.MaxConns = 1;
  h.BodyBudget = 100;
  HTTPParts parts = DefaultHTTPParts();
  parts.register_routers = [](const util::Context&, http::RouterGroup& g) {
    g.POST("/api/v1/echo", [](http::Ctx& c) { c.String(200, c.req.body); });
    return errors::Err();
  };
  uint16_t port = Start(parts);

  // One connection at a time: wait until the last one has been let go.
  auto idle = [&] {
    // Polls for at most 3000 times 10 ms, about 30 seconds, then reports whether the count reached
    // zero.
    for (int i = 0; i < 3000 && svc_->server().OpenConns() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return svc_->server().OpenConns() == 0;
  };
  // 101 bytes are one more than the budget of 100, so the body is refused before the echo handler
  // sees it.
  auto big = Do(port, "POST", "/api/v1/echo", std::string(101, 'x'));
  EXPECT_EQ(big.status, 503) << big.error;
  EXPECT_EQ(big.body, kBusy);
  EXPECT_EQ(big.Header("Content-Type"), "application/json; charset=utf-8");
  // With a cap of one, a connection the server has not let go yet would get the next request
  // refused, so the test waits after each exchange.
  ASSERT_TRUE(idle());
  EXPECT_EQ(Do(port, "POST", "/api/v1/echo", "small").body, "small");
  ASSERT_TRUE(idle());

  // This client keeps its connection open after the answer and so fills the only place; the next
  // connection is the one over the cap.
  http::testing::Client held(port);
  ASSERT_EQ(held.Do("GET", "/health").status, 200);
  auto second = Do(port, "GET", "/health");
  EXPECT_EQ(second.status, 503) << second.error;
  EXPECT_EQ(second.body, kBusy);
}

// The first server keeps running and holds the port, so a second set-up on the same address cannot
// bind. TearDown stops the first one.
TEST_F(HTTPSetupTest, BindFailureFailsTheSetUp) {
  uint16_t port = Start();
  config::C().General.HTTP.Addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_FALSE(SetupHTTP(util::Background(), DefaultHTTPParts()).ok());
}

// The error comes back from BuildRouter unchanged, before a server object is made or a port is
// bound.
TEST_F(HTTPSetupTest, RouteRegistrationErrorFailsTheSetUp) {
  HTTPParts parts = DefaultHTTPParts();
  parts.register_routers = [](const util::Context&, http::RouterGroup&) { return errors::New("no routes"); };
  auto svc = SetupHTTP(util::Background(), parts);
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.err().Message(), "no routes");
}

TEST(SignalWaitTest, StartErrorIsReturnedWithoutCleanUp) {
  bool cleaned = false, exited = false;
  auto err = SignalWait(
      util::Background(),
      [&](CleanupFunc* cleanup) {
        *cleanup = [&] { cleaned = true; };
        return errors::New("cannot listen");
      },
      [&](int) { exited = true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot listen");
  EXPECT_FALSE(cleaned);
  EXPECT_FALSE(exited);
}

TEST(SignalWaitTest, HangUpIsIgnoredTerminateCleansUpAndExitsZero) {
  // Atomic because the waiter thread raises it while this thread reads it.
  std::atomic<int> cleaned{0};
  std::promise<int> exit_code;
  std::promise<void> started;
  std::thread waiter([&] {
    std::ignore = SignalWait(  // its outcome is the exit code below
        util::Background(),
        [&](CleanupFunc* cleanup) {
          *cleanup = [&] { cleaned++; };
          // Lets the test send its signals only once start is running. A signal that arrives
          // before the wait begins is not lost: being blocked, it stays pending until it is taken.
          started.set_value();
          return errors::Err();
        },
        [&](int code) { exit_code.set_value(code); });
  });
  started.get_future().wait();
  auto code = exit_code.get_future();
  kill(getpid(), SIGHUP);
  // The timeout is the expected outcome: 300 ms after SIGHUP no exit code may have arrived.
  EXPECT_EQ(code.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(cleaned, 0);
  kill(getpid(), SIGTERM);
  // The bound is generous since the exit function is called only after the clean-up and a short
  // pause.
  ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  // Read after the exit code has arrived, which SignalWait delivers after the clean-up, so the
  // count is final.
  EXPECT_EQ(cleaned, 1);
  // The replaced exit function only stores the code and returns, so SignalWait returns as well and
  // the thread can be joined.
  waiter.join();
}

}  // namespace
}  // namespace bootstrap
