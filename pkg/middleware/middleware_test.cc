/*
 * Drives the middleware steps in process, without a socket: a test installs steps on an
 * http::Router, adds routes, sends a Req through Do and compares the status, body and headers in
 * the Result. Steps run in the order of the Use calls, so a test that needs the trace identifier
 * or the buffered body in its log must install them around the logger in the right order. Tests of
 * log output hold a LogCapture, which replaces the process-wide logger while it lives. The Redis
 * tests need a server address from the environment, and several limiter tests sleep in real time.
 */
#include "pkg/middleware/middleware.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "pkg/answer/response.h"
#include "pkg/auth/auth.h"
#include "pkg/http/router.h"
#include "pkg/logging/core.h"
#include "pkg/logging/logging.h"

namespace middleware {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// What Do hands back. body is a copy of the text, apart from res, so it can be compared directly;
// headers and a served file are read from res.
struct Result {
  int status = 0;
  std::string body;
  http::Response res;
};

// The tests fill this with designated initializers, which must follow the declaration order, so
// moving a field breaks their calls.
struct Req {
  std::string method = "GET";
  std::string target;
  http::HeaderList headers;
  std::string body;
  std::string remote = "10.1.2.3:5555";
  // The body budget: called with a byte count, it answers whether they may be taken. Tests that
  // are not about the budget leave it empty.
  std::function<bool(uint64_t)> reserve_body;
};

// Builds the request fields that the steps read, runs the router synchronously and returns once
// the whole chain is done, so log entries come in the order of the calls.
Result Do(http::Router& r, Req in) {
  http::Request req;
  req.method = in.method;
  req.target = in.target;
  auto q = in.target.find('?');
  // Without a query q is npos and substr takes the whole target; "/x?a=1" splits into path "/x"
  // and raw_query "a=1".
  req.path = in.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = in.target.substr(q + 1);
  req.headers = in.headers;
  req.body = in.body;
  req.content_length = static_cast<int64_t>(in.body.size());
  req.remote_addr = in.remote;
  req.reserve_body = in.reserve_body;
  http::Response res;
  r.ServeHTTP(req, res);
  Result out;
  out.status = res.status;
  // The text is copied before res is moved from; after the move res no longer holds a body to rely
  // on.
  out.body = std::string(res.Body());
  out.res = std::move(res);
  return out;
}

// The error envelope as exact text, since the tests compare bytes: the order of the members
// matters. The doubled braces are fmt's escape for one brace. Arguments go in unescaped, so they
// must hold no quotes or backslashes.
std::string ErrorBody(int code, std::string_view id, std::string_view detail, std::string_view status) {
  return fmt::format(R"({{"success":false,"error":{{"id":"{}","code":{},"detail":"{}","status":"{}"}}}})", id,
                     code, detail, status);
}

// Captures the global logger's entries in a file for the life of the fixture.
class LogCapture {
 public:
  // The process number keeps test programs that run side by side apart. Within one process the
  // path is the same for each capture, so two must not be alive at once.
  LogCapture() {
    path_ = fs::temp_directory_path() / ("quendo-mw-log-" + std::to_string(getpid()) + ".log");
    // The file may be left from an earlier run with the same number; its lines would be counted as
    // entries of this test.
    fs::remove(path_);
    auto core = std::make_shared<logging::Core>();
    // The request log gathers nothing when the info level is off, so the captured logger must let
    // info through.
    core->min = logging::Level::kDebug;
    core->file = std::make_shared<logging::RotatingFile>(path_.string(), 1 << 30, 0);
    // Kept before the swap; read after it, this would be the capturing logger and the destructor
    // could not bring the old one back.
    old_ = logging::L();
    logging::SetGlobal(std::make_shared<const logging::Logger>(core, logging::Fields{}));
  }
  // The old logger returns first, so that nothing logs through the capturing one by the time its
  // file is removed.
  ~LogCapture() {
    logging::SetGlobal(old_);
    fs::remove(path_);
  }
  // Reads the file from its start at each call, so the result holds all entries since the capture
  // began, oldest first. Each line must be one JSON object; anything else makes parse or as_object
  // throw and fails the test.
  std::vector<bj::object> Entries() const {
    std::ifstream in(path_);
    std::vector<bj::object> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(bj::parse(line).as_object());
    return out;
  }
  // Entries whose message matches re.
  std::vector<bj::object> Find(const std::string& re) const {
    std::vector<bj::object> out;
    std::regex r(re);
    for (auto& e : Entries()) {
      // regex_match must cover the whole message: a pattern for its beginning has to end in ".*",
      // as the one in the Chain test does.
      if (std::regex_match(std::string(e["msg"].as_string()), r)) out.push_back(e);
    }
    return out;
  }

 private:
  fs::path path_;
  std::shared_ptr<const logging::Logger> old_;
};

http::Handler OK() {
  return [](http::Ctx& c) { util::ResOK(c); };
}

// With its closing slash the prefix fits "/api/v1/x" but not "/apix" or "/openapi.json".
const Strings kAPI = {"/api/"};

// The context refers to req, so a new path set on req is what the next call tests.
TEST(Prefixes, PlainBytePrefixTests) {
  http::Request req;
  http::Response res;
  http::Ctx c(req, res);
  req.path = "/api/v1/users";
  EXPECT_TRUE(AllowedPathPrefixes(c, {}));
  EXPECT_FALSE(SkippedPathPrefixes(c, {}));
  EXPECT_TRUE(SkippedPathPrefixes(c, {"/api/v1/user"}));  // no segment boundary
  EXPECT_TRUE(AllowedPathPrefixes(c, kAPI));
  // The path is under an allowed prefix and a skipped one; skipped wins.
  EXPECT_FALSE(Active(c, kAPI, {"/api/v1/users"}));
  req.path = "/openapi.json";
  EXPECT_FALSE(AllowedPathPrefixes(c, kAPI));
  EXPECT_FALSE(Active(c, kAPI, {}));
}

// The identifier has to reach two places, the response header and the context the handler sees;
// seen holds the second so the two can be compared.
TEST(Trace, HeaderOrGeneratedOnlyUnderPrefix) {
  http::Router r;
  r.Use(TraceWithConfig({.AllowedPathPrefixes = kAPI}));
  std::string seen;
  r.GET("/api/v1/areas", [&](http::Ctx& c) {
    seen = util::FromTraceID(c.ctx);
    util::ResOK(c);
  });
  r.GET("/openapi.json", OK());

  // An identifier sent by the client is taken over unchanged.
  auto a = Do(r, {.target = "/api/v1/areas", .headers = {{"X-Request-Id", "abc"}}});
  EXPECT_EQ(a.res.Header("X-Trace-Id"), "abc");
  EXPECT_EQ(seen, "abc");
  auto b = Do(r, {.target = "/api/v1/areas"});
  // Without one, a new identifier is made: "TRACE-" and 20 characters out of 0-9 and A-V.
  EXPECT_TRUE(std::regex_match(std::string(b.res.Header("X-Trace-Id")), std::regex("TRACE-[0-9A-V]{20}")))
      << b.res.Header("X-Trace-Id");
  EXPECT_EQ(seen, b.res.Header("X-Trace-Id"));
  auto c = Do(r, {.target = "/openapi.json"});
  EXPECT_EQ(c.res.Header("X-Trace-Id"), "");
}

TEST(Mask, SecretsAtAnyDepthAndCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"username":"a","password":"p"})", R"({"username":"a","password":"******"})"},
      {R"({"a":{"AccessToken":"t","x":[{"newPassword":123}]}})",
       R"({"a":{"AccessToken":"******","x":[{"newPassword":"******"}]}})"},
      {R"({"token" : {"a":"b"}, "n": 1})", R"({"token" : "******", "n": 1})"},
      {R"({"pass\u0077ord":"p"})", R"({"pass\u0077ord":"******"})"},
      {R"(["password","token"])", R"(["password","token"])"},  // values, not keys
      {R"({"password":"p",)", R"({"password":"******",)"},     // broken JSON still masked
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskJSONSecrets(c.in), c.want) << c.in;
}

// The parameter name must be exactly accessToken, so access_token stays readable. Other parameters
// and their order are untouched.
TEST(Mask, AccessTokenInURI) {
  EXPECT_EQ(MaskURI("/api/v1/x?a=1&accessToken=abc&b=2"), "/api/v1/x?a=1&accessToken=******&b=2");
  EXPECT_EQ(MaskURI("/api/v1/x?accessToken=abc"), "/api/v1/x?accessToken=******");
  EXPECT_EQ(MaskURI("/api/v1/x?access_token=abc"), "/api/v1/x?access_token=abc");
  EXPECT_EQ(MaskURI("/api/v1/x"), "/api/v1/x");
}

// Trace comes before the logger so that the entry has a trace_id. Body buffering comes after it
// and still counts: the logger looks at has_req_body once Next has returned.
TEST(RequestLog, FieldsInOrderWithMaskedBodies) {
  LogCapture cap;
  http::Router r;
  r.Use(TraceWithConfig({.AllowedPathPrefixes = kAPI}));
  r.Use(LoggerWithConfig({.AllowedPathPrefixes = kAPI, .SkippedPathPrefixes = {"/api/v1/quiet"}}));
  r.Use(CopyBodyWithConfig({.AllowedPathPrefixes = kAPI}));
  r.POST("/api/v1/login", [](http::Ctx& c) {
    util::ResJSON(c, 200, R"({"success":true,"data":{"access_token":"secret-token","token_type":"Bearer"}})");
  });
  r.GET("/api/v1/quiet", OK());
  r.GET("/openapi.json", OK());
  Do(r, {.method = "POST",
         .target = "/api/v1/login?accessToken=abc&x=1",
         .headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"User-Agent", "ua"},
                     {"Host", "example.com"},
                     {"X-Request-Id", "T1"}},
         .body = R"({"username":"admin","password":"0123"})"});
  // Neither this path, which is on the skipped list, nor the next, which is outside the prefix,
  // may add an entry; the count of one below checks both.
  Do(r, {.target = "/api/v1/quiet"});
  Do(r, {.target = "/openapi.json"});

  auto all = cap.Entries();
  ASSERT_EQ(all.size(), 1u);
  auto& e = all[0];
  EXPECT_TRUE(std::regex_match(std::string(e["msg"].as_string()),
                               std::regex(R"(\[HTTP\] /api/v1/login-POST-200 \(\d+ms\))")));
  // The parsed object keeps the order of the line, so this compares the order of the fields as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : e) keys.emplace_back(kv.key());
  // trace_id and tag stand before the step's own fields: they come from the context the entry is
  // logged with.
  std::vector<std::string> want = {"level",        "ts",          "caller",    "msg",
                                   "trace_id",     "tag",         "client_ip", "method",
                                   "path",         "user_agent",  "referer",   "uri",
                                   "host",         "remote_addr", "proto",     "content_length",
                                   "content_type", "pragma",      "body",      "cost",
                                   "status",       "res_time",    "res_size",  "res_body"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(e["tag"].as_string(), "request");
  EXPECT_EQ(e["trace_id"].as_string(), "T1");
  EXPECT_EQ(e["client_ip"].as_string(), "10.1.2.3");
  EXPECT_EQ(e["remote_addr"].as_string(), "10.1.2.3:5555");
  EXPECT_EQ(e["uri"].as_string(), "/api/v1/login?accessToken=******&x=1");
  EXPECT_EQ(e["body"].as_string(), R"({"username":"admin","password":"******"})");
  // token_type contains "token" too, so its harmless value is masked along with access_token.
  EXPECT_EQ(std::string(e["res_body"].as_string()),
            R"({"success":true,"data":{"access_token":"******","token_type":"******"}})");
  EXPECT_EQ(e["status"].as_int64(), 200);
  // The size of the answer as sent. The masked text in res_body has 71 bytes, as "secret-token" is
  // six characters longer than the mask.
  EXPECT_EQ(e["res_size"].as_int64(), 77);
  // Milliseconds lose their trailing zeros: .120 is written .12 and .000 leaves no point, so a
  // fraction must end in 1 to 9.
  EXPECT_TRUE(std::regex_match(std::string(e["res_time"].as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,2}[1-9])?)")))
      << e["res_time"].as_string();
}

// Requests carry one-time secrets besides passwords: the mini program's sign-in code,
// SMS and captcha codes, the platform's secret and session key. The request log masks
// them; answers keep their error code.
TEST(RequestLog, SignInCodesAndPlatformSecretsMasked) {
  // body is what the client sends, logged is what the entry must hold. Keys match in any case, and
  // an object under a secret key is replaced as a whole.
  struct Case {
    std::string body, logged;
  } cases[] = {
      {R"({"wxSign":"081xYz"})", R"({"wxSign":"******"})"},
      {R"({"phone":"13800000000","code":"123456"})", R"({"phone":"13800000000","code":"******"})"},
      {R"({"username":"a","password":"p","captcha_id":"id1","captcha_code":"0420"})",
       R"({"username":"a","password":"******","captcha_id":"id1","captcha_code":"******"})"},
      {R"({"appid":"wx1","secret":"s","session_key":"k","openid":"o"})",
       R"({"appid":"wx1","secret":"******","session_key":"******","openid":"o"})"},
      {R"({"WXSIGN":"x","Code":7,"nested":{"code":{"a":1}}})",
       R"({"WXSIGN":"******","Code":"******","nested":{"code":"******"}})"},
      // Whole keys only: these name no secret.
      {R"({"areaCode":"0571","codes":["a"],"secretary":"b","postcode":"310000"})",
       R"({"areaCode":"0571","codes":["a"],"secretary":"b","postcode":"310000"})"},
      {R"(["code","wxSign"])", R"(["code","wxSign"])"},
  };
  LogCapture cap;
  http::Router r;
  r.Use(LoggerWithConfig({.AllowedPathPrefixes = kAPI}));
  r.Use(CopyBodyWithConfig({.AllowedPathPrefixes = kAPI}));
  // The answer has a "code" member of its own. Response bodies go through MaskJSONSecrets, which
  // knows just passwords and tokens, so 401 must stay readable in res_body.
  r.POST("/api/v1/apps/login", [](http::Ctx& c) {
    util::ResJSON(c, 401, R"({"success":false,"error":{"code":401,"detail":"Invalid sign-in code"}})");
  });
  for (const auto& c : cases) {
    Do(r, {.method = "POST",
           .target = "/api/v1/apps/login",
           .headers = {{"Content-Type", "application/json"}},
           .body = c.body});
  }
  auto all = cap.Entries();
  // A hard stop: the loop below pairs entry i with case i and would read past the cases if there
  // were more entries.
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["body"].as_string(), cases[i].logged) << cases[i].body;
    EXPECT_EQ(all[i]["res_body"].as_string(),
              R"({"success":false,"error":{"code":401,"detail":"Invalid sign-in code"}})");
  }
}

// Four requests, of which just the first meets all conditions for logging its body: method, length
// and media type.
TEST(RequestLog, BodyRules) {
  LogCapture cap;
  http::Router r;
  r.Use(LoggerWithConfig(
      {.AllowedPathPrefixes = kAPI, .MaxOutputRequestBodyLen = 10, .MaxOutputResponseBodyLen = 5}));
  r.Use(CopyBodyWithConfig({.AllowedPathPrefixes = kAPI}));
  r.Handle("POST", "/api/v1/x", {OK()});
  r.Handle("PATCH", "/api/v1/x", {OK()});
  http::HeaderList json = {{"Content-Type", "application/json"}};
  // 7 bytes, within the limit of 10; the next body has 11.
  Do(r, {.method = "POST", .target = "/api/v1/x", .headers = json, .body = "{\"a\":1}"});      // logged
  Do(r, {.method = "POST", .target = "/api/v1/x", .headers = json, .body = "{\"a\":12345}"});  // too long
  Do(r, {.method = "PATCH", .target = "/api/v1/x", .headers = json, .body = "{}"});            // method
  // The media type must be application/json; text/json does not count, though the body is JSON.
  Do(r, {.method = "POST", .target = "/api/v1/x", .headers = {{"Content-Type", "text/json"}}, .body = "{}"});
  auto all = cap.Entries();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["body"].as_string(), "{\"a\":1}");
  // The field is left out altogether, not logged empty.
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(all[i].contains("body")) << i;
  for (auto& e : all) EXPECT_FALSE(e.contains("res_body"));  // {"success":true} is over 5 bytes
}

// Packs in as one complete gzip member, so that two results put together make a two-member stream.
std::string Gzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
  // format, matching what Gunzip expects.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst case for the settings just made, so the stream must be set up
  // first. With that much room one deflate call with Z_FINISH is enough.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The unused tail has to go: Gunzip takes bytes after the end of a member as the start of
  // another and would refuse the zeros.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Covers plain and gzip bodies at the limit and just past it, then streams that are damaged or not
// gzip at all. Refusals of both kinds answer 413.
TEST(CopyBody, LimitAndGzip) {
  auto make = [](int64_t limit) {
    auto r = std::make_unique<http::Router>();
    r->Use(CopyBodyWithConfig({.AllowedPathPrefixes = kAPI, .MaxContentLen = limit}));
    r->POST("/api/v1/echo", [](http::Ctx& c) {
      // The step sets this right before calling Next, so a handler behind it can rely on the flag.
      ASSERT_TRUE(c.has_req_body);
      c.String(200, c.req.body);
    });
    return r;
  };
  auto big = make(33554432);
  // 33554432 bytes are 32 MiB. This body is one byte over and refused; the next has exactly the
  // limit and passes, as the step tests for greater than.
  auto res = Do(*big, {.method = "POST", .target = "/api/v1/echo", .body = std::string(33554433, 'a')});
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, ErrorBody(413, "request_entity_too_large",
                                "Request body too large, limit 33554432 byte", "Request Entity Too Large"));
  EXPECT_EQ(Do(*big, {.method = "POST", .target = "/api/v1/echo", .body = std::string(33554432, 'a')}).status,
            200);

  auto r = make(100);
  http::HeaderList gz = {{"Content-Encoding", "gzip"}};
  // Exactly the limit of 100 once decoded, so one more byte tips it over below.
  auto plain = std::string(100, 'x');
  auto ok = Do(*r, {.method = "POST", .target = "/api/v1/echo", .headers = gz, .body = Gzip(plain)});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, plain);
  // Two members are one body.
  ok = Do(*r, {.method = "POST", .target = "/api/v1/echo", .headers = gz, .body = Gzip("ab") + Gzip("cd")});
  EXPECT_EQ(ok.body, "abcd");
  // The limit applies to the decoded bytes: 101 bytes compress far below 100.
  EXPECT_EQ(
      Do(*r, {.method = "POST", .target = "/api/v1/echo", .headers = gz, .body = Gzip(plain + "x")}).status,
      413);
  // A body that claims gzip but is not, or is cut short, is refused.
  EXPECT_EQ(Do(*r, {.method = "POST", .target = "/api/v1/echo", .headers = gz, .body = "plain"}).status, 413);
  std::string cut = Gzip(plain);
  // A gzip member ends in an 8-byte trailer. Without its last 6 bytes all 100 characters still
  // come out, but the end of the stream is never reached, and that alone must lead to refusal.
  cut.resize(cut.size() - 6);
  EXPECT_EQ(Do(*r, {.method = "POST", .target = "/api/v1/echo", .headers = gz, .body = cut}).status, 413);
  // Only exactly "gzip" means compressed.
  EXPECT_EQ(Do(*r, {.method = "POST",
                    .target = "/api/v1/echo",
                    .headers = {{"Content-Encoding", "GZIP"}},
                    .body = "raw"})
                .body,
            "raw");
}

// Decompressed bytes are taken from the server's body budget as they come out, and
// decompression stops at the limit: a small body cannot swell into a large one.
TEST(CopyBody, GzipCountsDecompressedBytesAgainstTheBudget) {
  // 4 MiB, more than the first two cases decode to, so the budget decides those and the limit
  // decides the third.
  constexpr int64_t kLimit = 4 << 20;
  http::Router r;
  r.Use(CopyBodyWithConfig({.AllowedPathPrefixes = kAPI, .MaxContentLen = kLimit}));
  // Answers the length instead of the body, which is enough to show that the decoded bytes reached
  // the handler.
  r.POST("/api/v1/echo", [](http::Ctx& c) { c.String(200, std::to_string(c.req.body.size())); });
  http::HeaderList gz = {{"Content-Encoding", "gzip"}};

  struct Case {
    const char* name;
    // Zeros compress to a tiny part of their size, so the compressed body is far below the limit
    // and the budget in each case.
    size_t plain;     // zero bytes, compressed
    uint64_t budget;  // room left in the budget
    int status;
  } cases[] = {
      {"fits", 1 << 20, 2 << 20, 200},
      {"budget spent midway", 3 << 20, 1 << 20, 503},
      {"past the limit", 64 << 20, 1ull << 40, 413},
  };
  for (const auto& c : cases) {
    // Gunzip asks for pieces of up to 16384 bytes. With a budget of 1 MiB, 64 pieces fit and the
    // 65th is refused, which gives the 503. Past the limit, the loop ends before it asks, so taken
    // stays at 4 MiB or below.
    uint64_t taken = 0;
    auto reserve = [&](uint64_t n) {
      // Tested before adding: a refused piece is not counted as taken.
      if (taken + n > c.budget) return false;
      taken += n;
      return true;
    };
    auto res = Do(r, {.method = "POST",
                      .target = "/api/v1/echo",
                      .headers = gz,
                      .body = Gzip(std::string(c.plain, '\0')),
                      .reserve_body = reserve});
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(res.body, std::to_string(c.plain)) << c.name;
      EXPECT_EQ(taken, c.plain) << c.name << ": every decompressed byte is counted";
    }
    // The detail is deliberately general, and the error text alone does not say that the budget
    // ran out.
    if (c.status == 503) {
      EXPECT_EQ(res.body,
                ErrorBody(503, "service_unavailable", "Internal Server Error", "Service Unavailable"));
    }
    // Never more than the limit is decompressed (and counted).
    EXPECT_LE(taken, static_cast<uint64_t>(kLimit)) << c.name;
  }
}

// The token text picks the outcome: a good subject, a subject that is not JSON, a failed check or
// an unknown token.
TEST(Auth, InvalidTokenAndSubject) {
  http::Router r;
  ParseUserIDFunc parse = [](http::Ctx& c, std::string* subject) -> errors::Err {
    std::string token = util::GetToken(c);
    if (token == "good") {
      *subject = R"({"id":"u1","type":"SYSTEM"})";
      return {};
    }
    // Parsing succeeds but the subject cannot be read; the step must answer as for an invalid
    // token.
    if (token == "odd") {
      *subject = "not json";
      return {};
    }
    // An error that carries status 500 is passed on as 500, while the plain error below becomes
    // 401.
    if (token == "unchecked") return errors::InternalServerError("token store: connection refused");
    return errors::New("invalid token");
  };
  r.Use(AuthWithConfig(
      {.AllowedPathPrefixes = kAPI, .SkippedPathPrefixes = {"/api/v1/login"}, .ParseUserID = parse}));
  // Set by the handler from the context, so they stay empty until a request gets past
  // authentication.
  std::string uid, platform;
  r.GET("/api/v1/me", [&](http::Ctx& c) {
    uid = util::FromUserID(c.ctx);
    platform = util::FromUserPlatform(c.ctx);
    util::ResOK(c);
  });
  r.GET("/api/v1/login", OK());
  std::string want401 = ErrorBody(401, "internal_server_error", "Invalid token", "Internal Server Error");
  // "Bearer " leaves an empty token, which parse does not know and refuses like "bad".
  for (auto auth : {"Bearer ", "Bearer bad", "Bearer odd"}) {
    auto res = Do(r, {.target = "/api/v1/me", .headers = {{"Authorization", auth}}});
    EXPECT_EQ(res.status, 401) << auth;
    EXPECT_EQ(res.body, want401) << auth;
  }
  // A token that could not be checked is not called invalid: the client keeps it.
  auto unchecked = Do(r, {.target = "/api/v1/me", .headers = {{"Authorization", "Bearer unchecked"}}});
  EXPECT_EQ(unchecked.status, 500);
  EXPECT_EQ(unchecked.body,
            ErrorBody(500, "internal_server_error", "Internal Server Error", "Internal Server Error"));
  // The header holds no token, so the one in the accessToken query parameter is used.
  EXPECT_EQ(
      Do(r, {.target = "/api/v1/me?accessToken=good", .headers = {{"Authorization", "Bearer "}}}).status,
      200);
  // The id and type of the subject, put into the context by the step.
  EXPECT_EQ(uid, "u1");
  EXPECT_EQ(platform, "SYSTEM");
  // A skipped path needs no token at all.
  EXPECT_EQ(Do(r, {.target = "/api/v1/login"}).status, 200);
}

// The bucket holds two tokens and gets one back after 60 seconds, so the third request in a row
// finds it empty. No user is signed in, which leaves the limit per address in charge.
TEST(RateLimiter, MemoryThirdRequestRefused) {
  http::Router r;
  r.Use(RateLimiterWithConfig({.Enable = true,
                               .AllowedPathPrefixes = kAPI,
                               .Period = 60,
                               .MaxRequestsPerIP = 2,
                               .MaxRequestsPerUser = 0}));
  r.GET("/api/v1/areas", OK());
  EXPECT_EQ(Do(r, {.target = "/api/v1/areas"}).status, 200);
  EXPECT_EQ(Do(r, {.target = "/api/v1/areas"}).status, 200);
  auto third = Do(r, {.target = "/api/v1/areas"});
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, ErrorBody(429, "too_many_requests", "Too many requests, please try again later.",
                                  "Too Many Requests"));
  // Another address has its own bucket.
  EXPECT_EQ(Do(r, {.target = "/api/v1/areas", .remote = "10.9.9.9:1"}).status, 200);
}

// The store's answer; a failure is reported and counts as a refusal.
bool Allowed(RateLimiterStore& store, const util::Context& ctx, const std::string& id, int64_t period,
             int64_t max) {
  auto answer = store.Allow(ctx, id, period, max);
  EXPECT_TRUE(answer.ok()) << answer.err().Message();
  // The result may be read only when it is ok; the order of the two tests sees to that.
  return answer.ok() && *answer;
}

TEST(RateLimiter, MemoryBucketRefillsAndNonPositiveAllowsAll) {
  // Entries live for an hour here, so a token that comes back is due to refilling, not to an
  // expired entry.
  auto store = NewMemoryRateLimiterStore(3600, 60);
  bool ok = false;
  auto ctx = util::Background();
  for (int i = 0; i < 5; ++i) {
    // Period 0 here and maximum 0 below both mean no limit. One call would pass with a full bucket
    // anyway; five in a row show that nothing is counted.
    ok = Allowed(*store, ctx, "a", 0, 1);
    EXPECT_TRUE(ok);
    ok = Allowed(*store, ctx, "b", 1, 0);
    EXPECT_TRUE(ok);
  }
  // One token per second: the first call takes it and the second, right after, finds none.
  ok = Allowed(*store, ctx, "c", 1, 1);
  EXPECT_TRUE(ok);
  ok = Allowed(*store, ctx, "c", 1, 1);
  EXPECT_FALSE(ok);
  usleep(1'100'000);  // one period later a token is back
  ok = Allowed(*store, ctx, "c", 1, 1);
  EXPECT_TRUE(ok);
}

TEST(RateLimiter, MemoryIdleEntriesExpire) {
  // Entries expire after one idle second and are swept every second.
  auto store = NewMemoryRateLimiterStore(1, 1);
  bool ok = false;
  auto ctx = util::Background();
  // With a period of an hour no token comes back during the test, so a later success can come only
  // from expiry. This first answer is not checked; it just uses up the token.
  ok = Allowed(*store, ctx, "x", 3600, 1);
  ok = Allowed(*store, ctx, "x", 3600, 1);
  EXPECT_FALSE(ok);
  usleep(1'200'000);  // the entry expired: a fresh bucket
  ok = Allowed(*store, ctx, "x", 3600, 1);
  EXPECT_TRUE(ok);
}

// An unset variable becomes an empty string, since a std::string must not be made from a null
// pointer.
std::string RedisAddr() {
  const char* a = getenv("QUENDO_TEST_REDIS_ADDR");
  return a ? a : "";
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper
// function the test would carry on. With CI set to "true" a missing address is a failure, so the
// Redis tests cannot drop out unnoticed there.
#define REQUIRE_REDIS()                                                              \
  do {                                                                               \
    if (RedisAddr().empty()) {                                                       \
      const char* ci = getenv("CI");                                                 \
      if (ci && std::string(ci) == "true") FAIL() << "QUENDO_TEST_REDIS_ADDR unset"; \
      GTEST_SKIP() << "QUENDO_TEST_REDIS_ADDR unset";                                \
    }                                                                                \
  } while (0)

TEST(RateLimiter, RedisCellRate) {
  REQUIRE_REDIS();
  auto store = NewRedisRateLimiterStore({.server = {.Addr = RedisAddr()}});
  auto ctx = util::Background();
  // State stays in Redis after a run, so a new identifier each time keeps an earlier run from
  // using up the burst.
  std::string id = "test-" + util::NewXID();
  bool ok = false;
  // 120 per 60 s: two per second, a burst of two.
  ok = Allowed(*store, ctx, id, 60, 120);
  EXPECT_TRUE(ok);
  ok = Allowed(*store, ctx, id, 60, 120);
  EXPECT_TRUE(ok);
  ok = Allowed(*store, ctx, id, 60, 120);
  EXPECT_FALSE(ok);
  usleep(600'000);  // one emission interval (0.5 s) later
  ok = Allowed(*store, ctx, id, 60, 120);
  EXPECT_TRUE(ok);
  // A limit below one per second still limits: 2 per 60 s allows one, then refuses.
  std::string slow = "test-" + util::NewXID();
  // 2 per 60 s is one every 30 s, far longer than the test takes, so the second call is sure to be
  // refused.
  ok = Allowed(*store, ctx, slow, 60, 2);
  EXPECT_TRUE(ok);
  ok = Allowed(*store, ctx, slow, 60, 2);
  EXPECT_FALSE(ok);
  // The same identifier was just refused; a period of 0 lifts the limit even so.
  ok = Allowed(*store, ctx, slow, 0, 2);
  EXPECT_TRUE(ok);
}

// Requests of several tasks share one store from its first use on.
TEST(RateLimiter, RedisConcurrentUse) {
  REQUIRE_REDIS();
  // Six threads share a store that is set to keep two idle connections, so they compete for them.
  auto store = NewRedisRateLimiterStore({.server = {.Addr = RedisAddr()}, .max_idle = 2});
  std::string base = "test-" + util::NewXID();
  std::atomic<int> failures{0}, allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, which holds because the threads are joined before those variables
    // go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // An identifier for each thread makes the count predictable: one allowed call out of 20.
        // At 10 per 3600 s the next would be due after 360 s.
        auto answer = store->Allow(util::Background(), base + std::to_string(t), 3600, 10);
        if (!answer.ok())
          ++failures;
        else if (*answer)
          ++allowed;
      }
    });
  }
  // The counters are final only after the joins.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(allowed.load(), 6);  // 10 per hour: a burst of one each
}

// A limiter that cannot reach its store must refuse with 500 and log it once, not let the request
// through.
TEST(RateLimiter, StoreErrorAnswers500) {
  LogCapture cap;
  http::Router r;
  // The address names a local port where no Redis is expected, so the store's call fails.
  r.Use(RateLimiterWithConfig({.Enable = true,
                               .AllowedPathPrefixes = kAPI,
                               .Period = 60,
                               .MaxRequestsPerIP = 2,
                               .Store = {.Type = "redis", .Redis = {.Addr = "127.0.0.1:1"}}}));
  r.GET("/api/v1/areas", OK());
  auto res = Do(r, {.target = "/api/v1/areas"});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            ErrorBody(500, "internal_server_error", "Internal Server Error", "Internal Server Error"));
  EXPECT_EQ(cap.Find("Rate limiter middleware error").size(), 1u);
}

// Grants one thing, GET on /api/v1/users for the subject r1. The subject "broken" returns an error
// and leaves *allowed untouched.
struct FakeEnforcer : Enforcer {
  errors::Err Enforce(std::string_view sub, std::string_view obj, std::string_view act,
                      bool* allowed) const override {
    if (sub == "broken") return errors::New("policy store down");
    *allowed = sub == "r1" && obj == "/api/v1/users" && act == "GET";
    return {};
  }
};

TEST(Policy, RolesRootDisableAndMissingEnforcer) {
  std::shared_ptr<const Enforcer> enforcer = std::make_shared<FakeEnforcer>();
  // Makes a fresh router for each combination of settings, roles and user.
  auto build = [&](bool disable, std::vector<std::string> roles, std::string user, bool with_enforcer) {
    auto r = std::make_unique<http::Router>();
    // Puts the user and roles into the context, as the policy step reads them there. It has to be
    // installed before that step.
    r->Use([roles, user](http::Ctx& c) {
      c.ctx = auth::NewUserCache(util::NewUserID(c.ctx, user), auth::UserCache{roles});
      c.Next();
    });
    r->Use(PolicyWithConfig({.AllowedPathPrefixes = kAPI,
                             .SkippedPathPrefixes = {"/api/v1/apps"},
                             .Disable = disable,
                             .GetEnforcer = [=] { return with_enforcer ? enforcer : nullptr; }}));
    r->GET("/api/v1/users", OK());
    r->POST("/api/v1/users", OK());
    r->GET("/api/v1/apps/x", OK());
    return r;
  };
  std::string denied = ErrorBody(403, "com.policy.denied", "Permission denied", "Forbidden");
  // r0 is refused and r1 allowed: one role that may is enough, and a refusal for an earlier role
  // does not end the search.
  auto u = build(false, {"r0", "r1"}, "u1", true);
  EXPECT_EQ(Do(*u, {.target = "/api/v1/users"}).status, 200);
  auto post = Do(*u, {.method = "POST", .target = "/api/v1/users"});
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, denied);
  // No policy grants this path; it passes because its prefix is skipped.
  EXPECT_EQ(Do(*u, {.target = "/api/v1/apps/x"}).status, 200);
  // Without roles there is no subject to ask about, and the answer is a refusal.
  auto none = build(false, {}, "c1", true);
  EXPECT_EQ(Do(*none, {.target = "/api/v1/users"}).body, denied);
  // The root user passes with no roles and no enforcer.
  auto root = build(false, {}, auth::RootUserID(), false);
  EXPECT_EQ(Do(*root, {.method = "POST", .target = "/api/v1/users"}).status, 200);
  auto off = build(true, {}, "u1", false);
  EXPECT_EQ(Do(*off, {.method = "POST", .target = "/api/v1/users"}).status, 200);
  // r1 would be allowed, but with no enforcer to ask the step refuses instead of passing.
  auto missing = build(false, {"r1"}, "u1", false);
  EXPECT_EQ(Do(*missing, {.target = "/api/v1/users"}).body, denied);
  LogCapture cap;
  // The failing role comes first; its error ends the request with 500 although r1 after it would
  // be allowed.
  auto broken = build(false, {"broken", "r1"}, "u1", true);
  EXPECT_EQ(Do(*broken, {.target = "/api/v1/users"}).status, 500);
}

TEST(Recovery, AnswersAndLogsAFailure) {
  LogCapture cap;
  // Both passes add an entry to the same capture: logged[0] is without debug, logged[1] with it.
  // The client gets the same answer either way.
  for (bool debug : {false, true}) {
    http::Router r;
    r.Use(RecoveryWithConfig({.Skip = 3, .Debug = debug}));
    r.GET("/api/v1/boom", [](http::Ctx&) { throw std::runtime_error("boom"); });
    auto res =
        Do(r, {.target = "/api/v1/boom", .headers = {{"Authorization", "Bearer secret"}, {"Accept", "*/*"}}});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body,
              ErrorBody(500, "internal_server_error", "Internal Server Error", "Internal Server Error"));
  }
  auto logged = cap.Find(R"(\[Recovery\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d panic recovered)");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["tag"].as_string(), "recovery");
  // The exception's text goes to the log as a list; the client's body above does not contain it.
  EXPECT_EQ(bj::serialize(logged[0]["error"]), R"(["boom"])");
  EXPECT_TRUE(logged[0].contains("stack"));
  EXPECT_FALSE(logged[0].contains("headers"));
  // Headers are logged in debug mode only, with the Authorization value replaced by a star.
  EXPECT_EQ(bj::serialize(logged[1]["headers"]),
            R"(["GET /api/v1/boom HTTP/1.1","Authorization: *","Accept: */*"])");
}

TEST(CORS, SettingsChecks) {
  struct Case {
    CORSConfig cfg;
    std::string want;
  } cases[] = {
      {{.Enable = true, .AllowAllOrigins = true, .AllowOrigins = {"http://a"}},
       "conflict settings: all origins are allowed. AllowOriginFunc or AllowOrigins is not needed"},
      {{.Enable = true}, "conflict settings: all origins disabled"},
      {{.Enable = true, .AllowOrigins = {"ftp://a"}},
       "bad origin: origins must contain '*' or include http://,https://"},
      {{.Enable = true, .AllowOrigins = {"ws://a"}},
       "bad origin: origins must contain '*' or include http://,https://"},
      {{.Enable = true, .AllowOrigins = {"ws://a"}, .AllowWebSockets = true}, ""},
      {{.Enable = true, .AllowOrigins = {"*"}}, ""},
      {{.Enable = false}, ""},
  };
  for (const auto& c : cases) {
    auto h = CORSWithConfig(c.cfg);
    // err() is read only on failure, when there is an error to read.
    EXPECT_EQ(h.ok() ? "" : h.err().Message(), c.want);
  }
}

TEST(CORS, Protocol) {
  auto made = CORSWithConfig({.Enable = true,
                              .AllowOrigins = {"https://app.example.com", "https://*.example.org"},
                              .AllowMethods = {"get", "post"},
                              .AllowHeaders = {"Authorization", "Content-Type"},
                              .AllowCredentials = true,
                              .ExposeHeaders = {"X-Trace-Id"},
                              .MaxAge = 600,
                              .AllowWildcard = true});
  // A hard stop, as the result is dereferenced next and holds no handler when building failed.
  ASSERT_TRUE(made.ok());
  http::Handler h = *made;
  http::Router r;
  r.Use(h);
  r.GET("/api/v1/x", OK());
  // This route would answer 200, so the 204 further down shows that the CORS step replied itself.
  r.Handle("OPTIONS", "/api/v1/x", {OK()});

  auto none = Do(r, {.target = "/api/v1/x"});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.res.Header("Access-Control-Allow-Origin"), "");
  auto same = Do(r, {.target = "/api/v1/x", .headers = {{"Origin", "http://h:1"}, {"Host", "h:1"}}});
  EXPECT_EQ(same.res.Header("Access-Control-Allow-Origin"), "");
  auto bad = Do(r, {.target = "/api/v1/x", .headers = {{"Origin", "https://evil.com"}}});
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, "");
  auto pre =
      Do(r, {.method = "OPTIONS", .target = "/api/v1/x", .headers = {{"Origin", "https://a.example.org"}}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.res.Header("Access-Control-Allow-Origin"), "https://a.example.org");
  // The settings say "get" and "post"; methods are joined in upper case, header names as given.
  EXPECT_EQ(pre.res.Header("Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(pre.res.Header("Access-Control-Allow-Headers"), "Authorization,Content-Type");
  EXPECT_EQ(pre.res.Header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(pre.res.Header("Access-Control-Allow-Credentials"), "true");
  auto normal = Do(r, {.target = "/api/v1/x", .headers = {{"Origin", "https://app.example.com"}}});
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(normal.res.Header("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(normal.res.Header("Access-Control-Expose-Headers"), "X-Trace-Id");

  // A lone "*" allows all origins without AllowWildcard, and the header is then the star itself.
  made = CORSWithConfig({.Enable = true, .AllowOrigins = {"*"}});
  ASSERT_TRUE(made.ok());
  h = *made;
  http::Router all;
  all.Use(h);
  all.GET("/api/v1/x", OK());
  EXPECT_EQ(Do(all, {.target = "/api/v1/x", .headers = {{"Origin", "https://any"}}})
                .res.Header("Access-Control-Allow-Origin"),
            "*");
}

TEST(Static, FilesIndexFallbackAndSkippedPrefixes) {
  auto root = fs::temp_directory_path() / ("quendo-static-" + std::to_string(getpid()));
  fs::create_directories(root / "css");
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before the first request.
  std::ofstream(root / "index.html") << "<html>index</html>";
  std::ofstream(root / "css" / "a.css") << "body{}";
  http::Router r;
  r.GET("/health", OK());
  r.NoRoute({[](http::Ctx& c) { util::ResError(c, errors::NotFound("Not Found")); }});
  r.Use(StaticWithConfig({.SkippedPathPrefixes = kAPI, .Root = root.string()}));
  // A file comes back as a path in the response, not as body text, so its content is read from
  // disk here. That is why the directory is removed only at the end.
  auto served = [](const Result& res) {
    if (!res.res.file) return res.body;
    std::ifstream in(res.res.file->path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto css = Do(r, {.target = "/css/a.css"});
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(served(css), "body{}");
  // No such file exists, and the index page is served in its place with 200, so that a client-side
  // route can load.
  auto spa = Do(r, {.target = "/some/page"});
  EXPECT_EQ(spa.status, 200);
  EXPECT_EQ(served(spa), "<html>index</html>");
  // Under a skipped prefix there is no fallback: the request goes on to the NoRoute handler and
  // its 404.
  auto api = Do(r, {.target = "/api/v1/nothing"});
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, ErrorBody(404, "not_found", "Not Found", "Not Found"));
  // A path that climbs out of the root is refused with 400, not answered with the index page.
  EXPECT_EQ(Do(r, {.target = "/../etc/passwd"}).status, 400);
  EXPECT_EQ(Do(r, {.target = "/health"}).body, "{\"success\":true}");
  fs::remove_all(root);
}

// Runs the chain as UseGlobalSteps installs it, with recovery in front, and checks which requests
// get how far.
TEST(Chain, GlobalStepsInOrder) {
  LogCapture cap;
  GlobalConfig cfg;
  cfg.Auth.SkippedPathPrefixes = {"/api/v1/login"};
  cfg.Policy.SkippedPathPrefixes = {"/api/v1/login"};
  // Limits well above the number of requests sent, so the limiter takes part without refusing.
  cfg.RateLimiter = {.Enable = true, .Period = 60, .MaxRequestsPerIP = 100, .MaxRequestsPerUser = 100};
  http::Router r;
  // Registered before the steps are installed, and the metrics hook, which tests no prefix, does
  // not see its request below.
  r.GET("/health", OK());
  r.Use(RecoveryWithConfig({.Skip = 3}));
  r.NoRoute({[](http::Ctx& c) { util::ResError(c, errors::NotFound("Not Found")); }});
  std::vector<std::string> order;
  GlobalHooks hooks;
  hooks.ParseUserID = [](http::Ctx& c, std::string* subject) -> errors::Err {
    if (util::GetToken(c) != "root-token") return errors::New("invalid token");
    *subject = R"({"id":"root","type":"SYSTEM"})";
    return {};
  };
  // No enforcer, so the policy step lets just the root user and skipped paths through.
  hooks.GetEnforcer = [] { return std::shared_ptr<const Enforcer>(); };
  hooks.Metrics = [&](http::Ctx& c) {
    // full_path is the matched route's pattern and is empty when no route matched.
    order.push_back(std::string(c.full_path));
    c.Next();
  };
  // An Err converts to true when it holds an error. cfg goes in as a copy, so its lists are still
  // whole for the second call below.
  ASSERT_FALSE(UseGlobalSteps(r, cfg, kAPI, hooks));
  r.GET("/api/v1/areas", OK());
  r.POST("/api/v1/login", [](http::Ctx&) { throw std::runtime_error("bad"); });

  auto health = Do(r, {.target = "/health"});
  EXPECT_EQ(health.res.Header("X-Trace-Id"), "");
  // No route matches, yet authentication runs and answers 401 before the 404 could. The trace step
  // ran earlier, so the refusal has its identifier.
  auto nothing = Do(r, {.target = "/api/v1/nothing-here"});
  EXPECT_EQ(nothing.status, 401);
  EXPECT_NE(nothing.res.Header("X-Trace-Id"), "");
  // Outside the prefix the steps let the request pass, so it reaches metrics with an empty path
  // and then NoRoute.
  EXPECT_EQ(Do(r, {.target = "/nothing-here"}).status, 404);
  auto ok = Do(r, {.target = "/api/v1/areas", .headers = {{"Authorization", "Bearer root-token"}}});
  EXPECT_EQ(ok.status, 200);
  // Metrics see the requests that passed every step, matched or not.
  EXPECT_EQ(order, (std::vector<std::string>{"", "/api/v1/areas"}));
  // Login is skipped by authentication and policy, so the handler runs and throws. The exception
  // leaves through the request log, past the code that writes the entry, up to recovery.
  EXPECT_EQ(Do(r, {.method = "POST", .target = "/api/v1/login"}).status, 500);
  auto logs = cap.Find(R"(\[HTTP\] .*)");
  ASSERT_EQ(logs.size(), 2u);  // the 401 and the 200; a failure skips the request log
  // The logger takes the context after Next, when authentication has already put the user into it.
  EXPECT_EQ(logs[1]["user_id"].as_string(), "root");

  // CORS without origins is a conflict. The error must come back from UseGlobalSteps unchanged so
  // that the caller can stop the start.
  cfg.CORS.Enable = true;
  http::Router bad;
  auto err = UseGlobalSteps(bad, cfg, kAPI, hooks);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "conflict settings: all origins disabled");
}

}  // namespace
}  // namespace middleware
