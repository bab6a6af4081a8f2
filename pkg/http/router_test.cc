/*
 * These tests drive the router in memory, with no server: Do builds a Request from a method and
 * target, runs ServeHTTP and returns what was written. Echo handlers make the chosen pattern and
 * its parameters visible in the body, while the chain test records the order of steps in a string.
 * The last test leaves routing aside and checks how Ctx finds the client address from the peer and
 * the proxy headers.
 */
#include "pkg/http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace http {
namespace {

struct Result {
  int status;
  std::string body;
  std::string location;
};

Result Do(Router& r, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  auto q = target.find('?');
  // The path is copied without percent-decoding, so a test with an encoded target has to fill in
  // its own Request.
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  Response res;
  r.ServeHTTP(req, res);
  return {res.status, std::string(res.Body()), std::string(res.Header("Location"))};
}

// Answers with the route pattern and the parameters, so one table checks both.
Handler Echo() {
  return [](Ctx& c) {
    std::string out(c.full_path);
    // Appends " name=value" for each parameter in path order, as in "/api/v1/areas/:id id=12".
    for (const auto& [k, v] : c.params) out += " " + std::string(k) + "=" + v;
    c.String(200, out);
  };
}

TEST(RouterTest, MatchesStaticParamsAndCatchAll) {
  Router r;
  r.GET("/", Echo());
  r.GET("/health", Echo());
  auto v1 = r.Group("/api/v1");
  v1.GET("/areas", Echo());
  v1.GET("/areas/:id", Echo());
  v1.GET("/areas/new", Echo());
  v1.GET("/users/:id/roles/:rid", Echo());
  v1.GET("/files/*path", Echo());
  v1.GET("/a/:x/c", Echo());
  v1.GET("/a/b/d", Echo());
  r.GET("/swagger/*any", Echo());
  r.POST("/api/v1/areas", Echo());

  // One table for all routes, since the point is how they compete: static text against ":id", a
  // branch that must be given up, and a method that has no tree.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "/"},
      {"GET", "/health", 200, "/health"},
      {"GET", "/api/v1/areas", 200, "/api/v1/areas"},
      {"POST", "/api/v1/areas", 200, "/api/v1/areas"},
      {"GET", "/api/v1/areas/12", 200, "/api/v1/areas/:id id=12"},
      {"GET", "/api/v1/areas/new", 200, "/api/v1/areas/new"},  // static wins over :id
      {"GET", "/api/v1/users/u1/roles/r2", 200, "/api/v1/users/:id/roles/:rid id=u1 rid=r2"},
      {"GET", "/api/v1/files/a/b.txt", 200, "/api/v1/files/*path path=/a/b.txt"},
      {"GET", "/api/v1/files/", 200, "/api/v1/files/*path path=/"},
      // "b" matches the static branch first, which has no "c": backtrack to :x.
      {"GET", "/api/v1/a/b/c", 200, "/api/v1/a/:x/c x=b"},
      {"GET", "/api/v1/a/b/d", 200, "/api/v1/a/b/d"},
      {"GET", "/swagger/index.html", 200, "/swagger/*any any=/index.html"},
      {"GET", "/api/v1/nothing", 404, "404 page not found"},
      {"GET", "/api/v1/areas/1/x", 404, "404 page not found"},
      {"PUT", "/api/v1/areas", 404, "404 page not found"},  // no method-not-allowed
      {"GET", "/api/v1//areas", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto res = Do(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

TEST(RouterTest, TrailingSlashRedirects) {
  Router r;
  r.GET("/api/v1/areas", Echo());
  r.POST("/api/v1/areas", Echo());
  r.GET("/dir/", Echo());
  r.GET("/swagger/*any", Echo());
  // Added after the routes, so only the not-found chain contains it. A redirect that ran the
  // global steps would show up as status 500.
  r.Use([](Ctx& c) { c.String(500, "step ran"); c.Abort(); });

  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/api/v1/areas/", 301, "/api/v1/areas"},
      {"GET", "/api/v1/areas/?current=2", 301, "/api/v1/areas?current=2"},
      {"POST", "/api/v1/areas/", 307, "/api/v1/areas"},
      {"HEAD", "/api/v1/areas/", 404, ""},  // no HEAD route: not found (the step answers)
      {"GET", "/dir", 301, "/dir/"},
      {"GET", "/swagger", 301, "/swagger/"},
  };
  for (const auto& c : cases) {
    auto res = Do(r, c.method, c.target);
    // A 404 in the table only marks the not-found case; the step above answers it with 500, and
    // that is what is checked.
    if (c.status == 404) {
      EXPECT_EQ(res.status, 500) << c.target;  // the global step of the not-found chain
      continue;
    }
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.location, c.location) << c.method << " " << c.target;
  }
}

TEST(RouterTest, EncodedFinalSlashIsNotRedirected) {
  Router r;
  r.GET("/api/v1/areas", Echo());
  // Built by hand because target and path must differ: the target ends in "F" and the decoded path
  // in "/", so the router sees no literal final slash to drop.
  Request req;
  req.method = "GET";
  req.target = "/api/v1/areas%2F";
  req.path = "/api/v1/areas/";  // decoded by the server
  Response res;
  r.ServeHTTP(req, res);
  EXPECT_EQ(res.status, 404);  // not a redirect to /api/v1/areas%2F/, which is no route either
}

TEST(RouterTest, RedirectNeverLeavesTheHost) {
  Router r;
  // The pattern splits into an empty segment and "evil.example". The request has one more slash,
  // so dropping it matches this route and would give "//evil.example" as the location; one leading
  // slash is then removed.
  r.GET("//evil.example", Echo());
  auto res = Do(r, "GET", "//evil.example/");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.location, "/evil.example");  // not the scheme-relative //evil.example
}

TEST(RouterTest, ChainsGlobalGroupAndNotFound) {
  Router r;
  std::string trace;
  // Must stay ahead of the first Use, as the test relies on this route having no global step.
  r.GET("/health", [&](Ctx& c) { trace += "health;"; c.String(200, "ok"); });
  // Records on both sides of Next, so the trace shows that the step wraps everything after it in
  // the chain.
  r.Use([&](Ctx& c) { trace += "g1;"; c.Next(); trace += "/g1;"; });
  r.NoRoute({[&](Ctx& c) { trace += "noroute;"; c.String(404, "nf"); }});
  auto api = r.Group("/api", {[&](Ctx& c) { trace += "grp;"; c.Next(); }});
  api.GET("/x", [&](Ctx& c) { trace += "x;"; c.String(200, "x"); });
  api.GET("/stop", [&](Ctx& c) { trace += "stop;"; c.AbortWithStatus(403); });

  trace.clear();
  EXPECT_EQ(Do(r, "GET", "/health").status, 200);
  EXPECT_EQ(trace, "health;");  // registered before the global step

  trace.clear();
  EXPECT_EQ(Do(r, "GET", "/api/x").body, "x");
  // The global step comes first, then the group's, then the handler; "/g1;" is written as the
  // calls return.
  EXPECT_EQ(trace, "g1;grp;x;/g1;");

  trace.clear();
  // "/health" exists only for GET, so the same path with POST goes to the not-found chain, where
  // the global step does run.
  auto nf = Do(r, "POST", "/health");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "nf");
  EXPECT_EQ(trace, "g1;noroute;/g1;");

  // A step added later reaches the not-found chain but not routes registered before it.
  r.Use([&](Ctx& c) { trace += "g2;"; c.Next(); });
  trace.clear();
  Do(r, "GET", "/api/x");
  EXPECT_EQ(trace, "g1;grp;x;/g1;");
  trace.clear();
  Do(r, "GET", "/nope");
  // The new step sits after g1 and before the NoRoute handler. It records nothing after Next, so
  // only "/g1;" closes the trace.
  EXPECT_EQ(trace, "g1;g2;noroute;/g1;");
}

TEST(RouterTest, RejectsConflictingRoutes) {
  Router r;
  r.GET("/a/:id", Echo());
  // The first route has already named the parameter at this position "id".
  EXPECT_THROW(r.GET("/a/:name", Echo()), std::logic_error);
  // The same pattern again ends on a node that already holds a route.
  EXPECT_THROW(r.GET("/a/:id", Echo()), std::logic_error);
  EXPECT_THROW(r.GET("/b/*x/c", Echo()), std::logic_error);
  // Calls AddRoute directly because GET joins the path to the base "/" first, which would supply
  // the missing slash.
  EXPECT_THROW(r.AddRoute("GET", "nope", {Echo()}), std::logic_error);
}

TEST(RouterTest, DefaultNotFoundIsPlainText) {
  Router r;
  // With no steps and no NoRoute handlers nothing writes a response, so Serve's own text is sent.
  auto res = Do(r, "GET", "/missing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found");
}

// The client address behind trusted proxies: only the entries our proxies appended are
// believed, never what the client wrote at the left of X-Forwarded-For.
TEST(ContextTest, ClientIPBehindTrustedProxies) {
  // The list is static and shared by every Ctx, so it is emptied again below to keep it from
  // affecting other tests.
  Ctx::SetTrustedProxies({"10.0.0.1", "10.0.0.2"});
  struct Case {
    const char* name;
    std::string peer;
    HeaderList headers;
    std::string want;
  } cases[] = {
      {"untrusted peer ignores the headers",
       "203.0.113.9:4000",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "2.2.2.2"}},
       "203.0.113.9"},
      {"one proxy", "10.0.0.1:4000", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
      {"spoofed left entries",
       "10.0.0.1:4000",
       {{"X-Forwarded-For", "127.0.0.1, 6.6.6.6,198.51.100.7"}},
       "198.51.100.7"},
      {"our proxies at the right are skipped",
       "10.0.0.1:4000",
       {{"X-Forwarded-For", "6.6.6.6, 198.51.100.7, 10.0.0.2"}},
       "198.51.100.7"},
      {"a repeated header continues the list",
       "10.0.0.1:4000",
       {{"X-Forwarded-For", "6.6.6.6"}, {"x-forwarded-for", "198.51.100.7, 10.0.0.2"}},
       "198.51.100.7"},
      {"all trusted: the left-most",
       "10.0.0.1:4000",
       {{"X-Forwarded-For", "10.0.0.2, 10.0.0.1"}},
       "10.0.0.2"},
      {"empty entries are skipped",
       "10.0.0.1:4000",
       {{"X-Forwarded-For", "198.51.100.7, ,"}},
       "198.51.100.7"},
      {"X-Real-IP without a chain", "10.0.0.1:4000", {{"X-Real-IP", " 198.51.100.8 "}}, "198.51.100.8"},
      {"the chain wins over X-Real-IP",
       "10.0.0.1:4000",
       {{"X-Real-IP", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.7"}},
       "198.51.100.7"},
      {"no header: the peer", "[10.0.0.2]:4000", {}, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    Request req;
    Response res;
    req.remote_addr = c.peer;
    req.headers = c.headers;
    Ctx ctx(req, res);
    EXPECT_EQ(ctx.ClientIP(), c.want) << c.name;
  }
  Ctx::SetTrustedProxies({});
  // Same peer and header as the "one proxy" case, but with the list empty the peer itself, without
  // its port, is expected.
  Request req;
  Response res;
  req.remote_addr = "10.0.0.1:4000";
  req.headers = {{"X-Forwarded-For", "198.51.100.7"}};
  EXPECT_EQ(Ctx(req, res).ClientIP(), "10.0.0.1") << "no trusted proxy: headers are ignored";
}

}  // namespace
}  // namespace http
