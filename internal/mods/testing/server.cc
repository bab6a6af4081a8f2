/*
 * Builds the module servers that tests talk to and sends requests to them in process, with no
 * socket. For sets up the database, cache, token store and modules for an engine and cache type,
 * and hands the same server to later callers. The modules are registered on two routers: a plain
 * one used by Do, and one behind the access steps used by DoAs. Both work on the same data, so
 * tests that need an empty table call Clear first.
 */
#include "internal/mods/testing/server.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/assembly/rbac_settings.h"
#include "internal/mods/rbac/module.h"
#include "pkg/auth/auth.h"
#include "pkg/cachex/cachex.h"
#include "pkg/jwtx/jwtx.h"
#include "pkg/middleware/middleware.h"
#include "pkg/record/bind.h"

namespace modtest {
namespace {

// Drops the test tables when the test program ends.
class DropAtExit : public ::testing::Environment {
 public:
  void Add(Server* s) { servers_.push_back(s); }
  // GoogleTest calls this after the last test but before the program's static objects are
  // destroyed, so the databases are still open.
  void TearDown() override {
    for (auto* s : servers_) dbtest::DropPrefixed(s->db, s->prefix);
  }

 private:
  std::vector<Server*> servers_;
};

// The static makes the registration happen once. GoogleTest owns the environment from then on and
// deletes it, so it must not be deleted here.
DropAtExit* Dropper() {
  static DropAtExit* env = static_cast<DropAtExit*>(::testing::AddGlobalTestEnvironment(new DropAtExit));
  return env;
}

}  // namespace

// An answer without an error text gives an empty string, so tests can compare the result without
// checking the shape of the body first.
std::string Answer::detail() const {
  if (!json.is_object()) return {};
  const auto* e = json.as_object().if_contains("error");
  if (!e || !e->is_object()) return {};
  const auto* d = e->as_object().if_contains("detail");
  return d && d->is_string() ? std::string(d->as_string()) : std::string();
}

// Names are compared without regard to case and the first match wins. A missing header and an
// empty one look the same.
std::string Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (http::IEquals(k, name)) return v;
  return {};
}

// The key joins both choices, as in "sqlite3/redis". A failed set-up is remembered with its
// reason, so later tests get the same text at once and do not try again. The lock is held during
// the whole build, so two threads cannot build the same server twice. The caller does not own the
// returned pointer.
Server* Server::For(const std::string& engine, std::string* why, const std::string& cache_type) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Server>> servers;
  static std::map<std::string, std::string> failures;
  std::lock_guard lock(mu);
  const std::string key = engine + "/" + cache_type;
  if (auto it = servers.find(key); it != servers.end()) return it->second.get();
  if (auto it = failures.find(key); it != failures.end()) {
    *why = it->second;
    return nullptr;
  }
  // The random prefix keeps this run's tables apart from those of other runs in the same database.
  auto s = std::make_unique<Server>(engine, dbtest::RandomPrefix());
  s->cache_type = cache_type;
  std::shared_ptr<cachex::Cacher> token_cache;
  if (cache_type == "redis") {
    const char* addr = std::getenv("QUENDO_TEST_REDIS_ADDR");
    // A variable that is set but empty counts as not set.
    if (!addr || !*addr) {
      *why = "QUENDO_TEST_REDIS_ADDR is not set";
      failures[key] = *why;
      return nullptr;
    }
    // The test's own key space: the prefix sits between every namespace and key.
    cachex::RedisOptions ro;
    ro.server.Addr = addr;
    s->cache = cachex::NewRedisCache(ro, {cachex::WithDelimiter(":" + s->prefix + ":")});
    token_cache = cachex::NewRedisCache(ro, {cachex::WithDelimiter(":" + s->prefix + ":")});
  } else {
    s->cache = cachex::NewMemoryCache(std::chrono::seconds(60));
    // In memory, the modules and the token store share one cache object; with Redis they get two,
    // over the same key space.
    token_cache = s->cache;
  }
  if (!dbtest::Open(engine, s->prefix, &s->db, why)) {
    failures[key] = *why;
    return nullptr;
  }
  Dropper()->Add(s.get());
  util::Context ctx;
  s->auth =
      jwtx::New(jwtx::NewStoreWithCache(token_cache), {jwtx::SetSigningKey(std::string(kTestSigningKey))});
  // Module tests sign customers in by the identifier they send, and ask for codes from
  // one address (the one limit test builds its own routes).
  mods::Settings settings;
  settings.customer.app = {.trust_client_sign = true, .sms_per_address_per_hour = 0};
  settings.rbac = assembly::RBACSettings(config::Config{});
  s->mods = mods::NewMods({s->db, dbx::Trans(s->db), s->cache, s->auth}, settings);
  for (auto* m : {&s->mods->RBAC, &s->mods->Customer, &s->mods->Common, &s->mods->Product, &s->mods->Activity,
                  &s->mods->Point, &s->mods->App}) {
    if (!*m) continue;
    // AutoMigrate is called directly because Init, as in TableModule, migrates only when
    // auto_migrate is set.
    if (auto err = (*m)->AutoMigrate(ctx)) {
      *why = "migrate: " + err.Message();
      failures[key] = *why;
      return nullptr;
    }
  }
  if (auto err = s->mods->RegisterRouters(ctx, s->router)) {
    *why = "routes: " + err.Message();
    failures[key] = *why;
    return nullptr;
  }
  // The secured copy: the steps of a running server that concern access.
  middleware::GlobalConfig steps;
  // Every path starts with "/", so this turns request logging off for the secured router.
  steps.Logger.SkippedPathPrefixes = {"/"};
  steps.Auth.SkippedPathPrefixes = {"/api/v1/captcha/", "/api/v1/login", "/api/v1/apps/login",
                                    "/api/v1/apps/sms/"};
  // This list is wider than the one for Auth. A path under /api/v1/current/ needs a valid token
  // but no policy, while /api/v1/login needs neither.
  steps.Policy.SkippedPathPrefixes = {"/api/v1/captcha/", "/api/v1/login", "/api/v1/current/",
                                      "/api/v1/apps/"};
  middleware::GlobalHooks hooks;
  // The hooks capture the shared pointer by value, which keeps the module alive as long as they
  // exist. They stay unset if the module is of another type.
  if (auto rbac = std::dynamic_pointer_cast<rbac::RBAC>(s->mods->RBAC)) {
    hooks.ParseUserID = [rbac](http::Ctx& c, std::string* subject) { return rbac->ParseUserID(c, subject); };
    hooks.GetEnforcer = [rbac] { return rbac->GetEnforcer(); };
  }
  auto err = middleware::UseGlobalSteps(s->secured, steps, s->mods->RouterPrefixes(), hooks);
  if (!err) err = s->mods->RegisterRouters(ctx, s->secured);
  if (err) {
    *why = "secured routes: " + err.Message();
    failures[key] = *why;
    return nullptr;
  }
  // Stored only after every step has succeeded, so a later caller never finds a half-built server.
  return (servers[key] = std::move(s)).get();
}

// Splits the target as a server would: "/api/v1/areas?current=2" gives the path "/api/v1/areas"
// and the raw query "current=2".
Answer Serve(http::Router& router, const std::string& method, const std::string& target,
             const std::string& body, const http::HeaderList& headers) {
  http::Request req;
  req.method = method;
  req.target = target;
  auto q = target.find('?');
  std::string raw_path = target.substr(0, q);
  // A path with a malformed escape is passed on undecoded, so the router still gets to answer it.
  if (!http::Unescape(raw_path, req.path, false)) req.path = raw_path;
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  req.body = body;
  req.headers = headers;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  http::Response res;
  router.ServeHTTP(req, res);
  Answer a{res.status, std::string(res.Body()), {}, res.headers};
  boost::system::error_code ec;
  // With an error code the parser does not throw. A body that is not JSON leaves json null, and
  // the test can still look at status and text.
  a.json = boost::json::parse(a.body, ec);
  if (ec) a.json = nullptr;
  return a;
}

Answer Server::Do(const std::string& method, const std::string& target, const std::string& body,
                  const http::HeaderList& headers) {
  return Serve(router, method, target, body, headers);
}

Answer Server::DoAs(const std::string& token, const std::string& method, const std::string& target,
                    const std::string& body) {
  http::HeaderList headers;
  // An empty token sends no Authorization header, which is how a test acts as a caller who is not
  // signed in.
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return Serve(secured, method, target, body, headers);
}

std::string Server::RootToken() {
  jwtx::TokenInfo ti;
  std::string subject = R"({"id":")" + auth::RootUserID() + R"(","type":"SYSTEM"})";
  auto err = auth->GenerateToken(util::Background(), subject, &ti);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_FALSE(err) << err.Message();
  return ti.access_token;
}

// Unscoped removes soft-deleted rows for good. Left behind, they would spoil the row count in the
// DeleteHidesTheRow test.
void Server::Clear(const record::Schema& schema) {
  auto err = dbx::Query(db, util::Background()).Model(schema).Unscoped().Delete();
  ASSERT_FALSE(err) << err.Message();
}

// Parses through the record binding itself, so tests accept the same time texts as a request body
// does. The text is serialized first so that quotes in it cannot break the document. When it
// returns false, out is left untouched.
bool ParseTime(const std::string& text, record::Time* out) {
  struct Holder {
    std::optional<record::Time> t;
  };
  static const record::Schema s = record::Of<Holder>("Holder").Add("T", &Holder::t, {.json = "t"});
  Holder h;
  std::string doc = "{\"t\":" + boost::json::serialize(boost::json::value(text)) + "}";
  if (record::BindJSON(doc, &h, s) || !h.t) return false;
  *out = *h.t;
  return true;
}

}  // namespace modtest
