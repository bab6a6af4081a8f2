/*
 * Checks that configuration sections take effect where they are used: the request steps through a
 * router, the logger through its initialisation, and the credentials through CheckSecrets.
 * Requests are handed straight to the router, without a socket. The logger test replaces the
 * process-wide logger for a while and puts the old one back, and the credential test runs a table
 * of cases, each in both modes.
 */
#include "internal/bootstrap/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/answer/response.h"
#include "pkg/http/router.h"
#include "pkg/logging/logging.h"

namespace bootstrap {
namespace {

namespace fs = std::filesystem;

// Sends one request through the router and returns the response. The content length is taken from
// the body, so the two always agree, and the path doubles as the target, so no query is split off.
// The remote address is fixed, which makes all calls count as one client for the per-IP limit.
http::Response Serve(http::Router& r, const std::string& method, const std::string& path,
                     http::HeaderList headers = {}, std::string body = "") {
  http::Request req;
  req.method = method;
  req.target = path;
  req.path = path;
  req.headers = std::move(headers);
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::move(body);
  req.remote_addr = "10.0.0.1:4000";
  http::Response res;
  r.ServeHTTP(req, res);
  return res;
}

// The Middleware sections reach their steps.
TEST(StepSettings, TheChainFromTheConfiguration) {
  config::Config cfg;
  cfg.Middleware.Trace.RequestHeaderKey = "X-Req";
  cfg.Middleware.Trace.ResponseTraceKey = "X-Trace";
  // Four bytes is the largest body let through: "12345" below gets 413, while "1234" passes.
  cfg.Middleware.CopyBody.MaxContentLen = 4;
  cfg.Middleware.Auth.SkippedPathPrefixes = {"/api/v1/open"};
  cfg.Middleware.Policy.SkippedPathPrefixes = {"/api/v1/open"};
  cfg.Middleware.RateLimiter.Enable = true;
  cfg.Middleware.RateLimiter.Period = 60;
  // Two requests per period: of the three small POSTs below, the first two get 200 and the third
  // 429.
  cfg.Middleware.RateLimiter.MaxRequestsPerIP = 2;
  middleware::GlobalHooks hooks;
  // Refuses every sign-in, so a 200 from the open path shows that its prefix skips the check.
  hooks.ParseUserID = [](http::Ctx&, std::string*) { return errors::New("no token"); };
  http::Router r;
  ASSERT_FALSE(middleware::UseGlobalSteps(r, StepSettings(cfg), {"/api/"}, hooks));
  r.POST("/api/v1/open", [](http::Ctx& c) { util::ResOK(c); });
  r.GET("/api/v1/closed", [](http::Ctx& c) { util::ResOK(c); });

  auto big = Serve(r, "POST", "/api/v1/open", {{"X-Req", "abc"}}, "12345");
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(std::string(big.Body()).find("Request body too large, limit 4 byte"), std::string::npos);
  // The trace header is present even on the 413, so the trace step has acted before the body is
  // refused.
  EXPECT_EQ(big.Header("X-Trace"), "abc");
  EXPECT_EQ(Serve(r, "POST", "/api/v1/open", {}, "1234").status, 200);
  EXPECT_EQ(Serve(r, "POST", "/api/v1/open").status, 200);
  // Only the third small POST is over the limit of two, so the oversized request above was not
  // counted.
  EXPECT_EQ(Serve(r, "POST", "/api/v1/open").status, 429);
  // The limit is already used up, yet the answer is 401 and not 429: sign-in is refused before the
  // limiter has its say.
  EXPECT_EQ(Serve(r, "GET", "/api/v1/closed", {}, "").status, 401);

  // CORS is switched on with no origins configured, which must be reported as an error when the
  // steps are installed. A new router is used because r already carries its steps.
  cfg.Middleware.CORS.Enable = true;
  http::Router bad;
  auto err = middleware::UseGlobalSteps(bad, StepSettings(cfg), {"/api/"}, hooks);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "conflict settings: all origins disabled");
}

// Runs the logger section through InitWithConfig twice: first with a level it must reject, then
// with a file and one hook whose fields must arrive unchanged.
TEST(LoggerSection, LevelFileAndHookRecords) {
  config::LoggerConfig c;
  c.Level = "verbose";
  logging::CleanupFunc cleanup;
  auto err = logging::InitWithConfig(util::Background(), c, nullptr, &cleanup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unrecognized level: \"verbose\"");

  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  auto dir = fs::temp_directory_path() / ("quendo-settings-" + std::to_string(getpid()));
  c.Level = "info";
  c.File.Enable = true;
  c.File.Path = (dir / "app.log").string();
  c.Hooks.push_back({.Enable = true,
                     .Level = "error",
                     .Type = "db",
                     .MaxBuffer = 7,
                     .MaxThread = 3,
                     .Options = {{"DSN", "x"}},
                     .Extra = {{"k", "v"}}});
  std::vector<logging::HookConfig> seen;
  // Kept so that the global logger can be restored below; otherwise later tests would log through
  // one that has been cleaned up.
  auto old = logging::L();
  ASSERT_FALSE(logging::InitWithConfig(
      util::Background(), c,
      [&](const util::Context&, const logging::HookConfig& h, std::shared_ptr<logging::Hook>*) {
        // Records the section it is given and reports success without creating a hook, so the test
        // needs no database.
        seen.push_back(h);
        return errors::Err();
      },
      &cleanup));
  logging::L()->Info("to the file");
  // Runs before the file is read back, so that the logger has finished with it by then.
  cleanup();
  logging::SetGlobal(old);
  // Stops the test on a wrong count, since the lines below index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Level, "error");
  EXPECT_EQ(seen[0].Type, "db");
  EXPECT_EQ(seen[0].MaxBuffer, 7);
  EXPECT_EQ(seen[0].MaxThread, 3);
  EXPECT_EQ(seen[0].Options.at("DSN"), "x");
  EXPECT_EQ(seen[0].Extra.at("k"), "v");
  std::ifstream in(c.File.Path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("to the file"), std::string::npos);
  fs::remove_all(dir);
}

// Credentials everyone who has read the source knows: outside debug mode the server
// refuses to start with them (the default login password only warns); in debug mode
// each is a warning.
TEST(CheckSecrets, RefusalsOutsideDebugWarningsInDebug) {
  const config::Config defaults;
  // Read from a default record instead of being spelled out, so the cases follow a changed
  // default.
  const std::string built_in = defaults.Middleware.Auth.SigningKey;
  const std::string key =
      "Token signing key is the built-in one (Middleware.Auth.SigningKey): anyone can sign tokens; set your "
      "own";
  const std::string empty =
      "Token signing key is empty (Middleware.Auth.SigningKey): anyone can sign tokens; set a random key of "
      "your own";
  const std::string old =
      "Old token signing key is the built-in one (Middleware.Auth.OldSigningKey): anyone can sign tokens; "
      "remove it";
  const std::string metrics =
      "Metrics password is the built-in one (Util.Prometheus.BasicPassword): anyone can read the metrics; "
      "set "
      "your own";
  const std::string login =
      "Default login password is the built-in one (General.DefaultLoginPwd): users created or reset without "
      "a password sign in with a published password; set your own";
  const std::string own = "a-key-of-our-own";
  // Stands for any password other than the built-in one; cases set it to keep the login warning
  // out of their results.
  const std::string own_login = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    // Applied to a default record, so a case names only what differs from the defaults.
    std::function<void(config::Config&)> set;
    std::vector<std::string> refusals;  // outside debug
    std::vector<std::string> warnings;  // outside debug
    std::vector<std::string> debug;     // the warnings in debug mode
  };
  const std::vector<Case> cases = {
      {"every credential of our own",
       [&](config::Config& c) {
         c.Middleware.Auth.SigningKey = own;
         c.General.DefaultLoginPwd = own_login;
         c.Util.Prometheus.Enable = true;
         c.Util.Prometheus.BasicPassword = "metrics-of-our-own";
       },
       {},
       {},
       {}},
      {"the defaults", [](config::Config&) {}, {key}, {login}, {key}},
      {"built-in signing key",
       [&](config::Config& c) { c.General.DefaultLoginPwd = own_login; },
       {key},
       {},
       {key}},
      {"empty signing key",
       [&](config::Config& c) {
         c.Middleware.Auth.SigningKey = "";
         c.General.DefaultLoginPwd = own_login;
       },
       {empty},
       {},
       {empty}},
      {"built-in old key",
       [&](config::Config& c) {
         c.Middleware.Auth.SigningKey = own;
         c.Middleware.Auth.OldSigningKey = built_in;
         c.General.DefaultLoginPwd = own_login;
       },
       {old},
       {},
       {old}},
      {"empty old key means none",
       [&](config::Config& c) {
         c.Middleware.Auth.SigningKey = own;
         c.Middleware.Auth.OldSigningKey = "";
         c.General.DefaultLoginPwd = own_login;
       },
       {},
       {},
       {}},
      {"both keys built in",
       [&](config::Config& c) {
         // The signing key is left at its default, so both findings are due. The lists are
         // compared in order: signing key first, then old key.
         c.Middleware.Auth.OldSigningKey = built_in;
         c.General.DefaultLoginPwd = own_login;
       },
       {key, old},
       {},
       {key, old}},
      // Only the exact built-in text: a longer key that starts with it is a key of its own.
      {"keys that merely start like the built-in one",
       [&](config::Config& c) {
         c.Middleware.Auth.SigningKey = built_in + "x";
         // The opposite direction: the built-in text without its last character must not match
         // either.
         c.Middleware.Auth.OldSigningKey = built_in.substr(0, built_in.size() - 1);
         c.General.DefaultLoginPwd = own_login;
       },
       {},
       {},
       {}},
      {"built-in metrics password with metrics on",
       [&](config::Config& c) {
         c.Middleware.Auth.SigningKey = own;
         c.General.DefaultLoginPwd = own_login;
         // Switching the listener on is enough, as the password is still the default.
         c.Util.Prometheus.Enable = true;
       },
       {metrics},
       {},
       {metrics}},
      {"built-in metrics password with metrics off",
       [&](config::Config& c) {
         // Metrics stay off as by default, so the password, though built in, is not reported.
         c.Middleware.Auth.SigningKey = own;
         c.General.DefaultLoginPwd = own_login;
       },
       {},
       {},
       {}},
      {"built-in default login password",
       [&](config::Config& c) { c.Middleware.Auth.SigningKey = own; },
       {},
       {login},
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new record for each case, so that no setting carries over to the next.
    config::Config cfg;
    tc.set(cfg);
    cfg.General.Debug = false;
    auto live = CheckSecrets(cfg);
    EXPECT_EQ(live.refusals, tc.refusals);
    EXPECT_EQ(live.warnings, tc.warnings);
    // Only the mode changes between the two checks, so any difference in the findings comes from
    // it. With the defaults, the key moves from refusals to warnings and the login warning
    // disappears.
    cfg.General.Debug = true;
    auto debug = CheckSecrets(cfg);
    // Holds for every case: debug mode never refuses the start.
    EXPECT_EQ(debug.refusals, std::vector<std::string>{});
    EXPECT_EQ(debug.warnings, tc.debug);
  }
}

}  // namespace
}  // namespace bootstrap
