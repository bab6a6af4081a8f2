#include "internal/mods/testing/server.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "pkg/cachex/cachex.h"
#include "pkg/jwtx/jwtx.h"
#include "pkg/record/bind.h"

namespace modtest {
namespace {

// Drops the test tables when the test program ends.
class DropAtExit : public ::testing::Environment {
 public:
  void Add(Server* s) { servers_.push_back(s); }
  void TearDown() override {
    for (auto* s : servers_) dbtest::DropPrefixed(s->db, s->prefix);
  }

 private:
  std::vector<Server*> servers_;
};

DropAtExit* Dropper() {
  static DropAtExit* env = static_cast<DropAtExit*>(::testing::AddGlobalTestEnvironment(new DropAtExit));
  return env;
}

}  // namespace

std::string Answer::detail() const {
  if (!json.is_object()) return {};
  const auto* e = json.as_object().if_contains("error");
  if (!e || !e->is_object()) return {};
  const auto* d = e->as_object().if_contains("detail");
  return d && d->is_string() ? std::string(d->as_string()) : std::string();
}

Server* Server::For(const std::string& engine, std::string* why) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Server>> servers;
  static std::map<std::string, std::string> failures;
  std::lock_guard lock(mu);
  if (auto it = servers.find(engine); it != servers.end()) return it->second.get();
  if (auto it = failures.find(engine); it != failures.end()) {
    *why = it->second;
    return nullptr;
  }
  auto s = std::make_unique<Server>(engine, dbtest::RandomPrefix());
  if (!dbtest::Open(engine, s->prefix, &s->db, why)) {
    failures[engine] = *why;
    return nullptr;
  }
  Dropper()->Add(s.get());
  util::Context ctx;
  s->cache = cachex::NewMemoryCache(std::chrono::seconds(60));
  s->auth = jwtx::New(jwtx::NewStoreWithCache(s->cache), {jwtx::SetSigningKey(std::string(kTestSigningKey))});
  s->mods = mods::NewMods({s->db, dbx::Trans(s->db), s->cache, s->auth});
  for (auto* m : {&s->mods->RBAC, &s->mods->Customer, &s->mods->Common, &s->mods->Product, &s->mods->Activity,
                  &s->mods->Point, &s->mods->App}) {
    if (!*m) continue;
    if (auto err = (*m)->AutoMigrate(ctx)) {
      *why = "migrate: " + err.Message();
      failures[engine] = *why;
      return nullptr;
    }
  }
  if (auto err = s->mods->RegisterRouters(ctx, s->router)) {
    *why = "routes: " + err.Message();
    failures[engine] = *why;
    return nullptr;
  }
  return (servers[engine] = std::move(s)).get();
}

Answer Server::Do(const std::string& method, const std::string& target, const std::string& body,
                  const http::HeaderList& headers) {
  http::Request req;
  req.method = method;
  req.target = target;
  auto q = target.find('?');
  std::string raw_path = target.substr(0, q);
  if (!http::Unescape(raw_path, req.path, false)) req.path = raw_path;
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  req.body = body;
  req.headers = headers;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  http::Response res;
  router.ServeHTTP(req, res);
  Answer a{res.status, std::string(res.Body()), {}};
  boost::system::error_code ec;
  a.json = boost::json::parse(a.body, ec);
  if (ec) a.json = nullptr;
  return a;
}

void Server::Clear(const record::Schema& schema) {
  auto err = dbx::Query(db, util::Background()).Model(schema).Unscoped().Delete();
  ASSERT_FALSE(err) << err.Message();
}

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
