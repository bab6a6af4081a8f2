// The mini program's home lists and product details are kept whole per area and id:
// a console write (or an exchange) must show in the very next answer, in the instance
// that wrote and in another instance that shares the write generations through Redis.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/assembly/init.h"
#include "internal/mods/activity/module.h"
#include "internal/mods/app/module.h"
#include "internal/mods/common/module.h"
#include "internal/mods/customer/module.h"
#include "internal/mods/product/module.h"
#include "internal/mods/testing/server.h"
#include "pkg/cachex/cachex.h"
#include "pkg/jwtx/jwtx.h"

namespace {

std::string Id(uint64_t id) { return std::to_string(id); }
uint64_t IdOf(const modtest::Answer& a) { return a.data().at("id").to_number<uint64_t>(); }

// The names of an answer's list, in order.
std::vector<std::string> Names(const modtest::Answer& a, const char* key) {
  std::vector<std::string> out;
  if (!a.json.is_object() || !a.data().is_array()) return {"<no list: " + a.body + ">"};
  for (const auto& v : a.data().as_array()) out.emplace_back(v.at(key).as_string());
  return out;
}

// One kind of home record: how the console writes it and where the mini program lists it.
struct Kind {
  std::string name;
  std::string console;  // console resource path
  std::string home;     // home list path, area appended
  const char* key;      // the field that names a record
  std::function<std::string(const std::string& name, uint64_t area)> body;
};

std::vector<Kind> Kinds(uint64_t category) {
  return {
      {"product", "/api/v1/products", "/api/v1/apps/products?areaId=", "name",
       [category](const std::string& name, uint64_t area) {
         return R"({"categoryId":)" + Id(category) + R"(,"name":")" + name +
                R"(","type":"product","price":10,"stock":20,"maxNum":5,"cover":"https://x/c.png",)"
                R"("details":"<p>d</p>","status":"enabled","areaId":)" +
                Id(area) + "}";
       }},
      {"banner", "/api/v1/banners", "/api/v1/apps/banners?areaId=", "name",
       [](const std::string& name, uint64_t area) {
         return R"({"name":")" + name +
                R"(","img":"https://x/1.png","sequence":3,"status":"active","areaId":)" + Id(area) + "}";
       }},
      {"activity", "/api/v1/activities", "/api/v1/apps/activities?areaId=", "title",
       [](const std::string& name, uint64_t area) {
         return R"({"title":")" + name +
                R"(","startAt":"2030-05-01T09:00:00Z","endAt":"2030-05-01T17:00:00Z",)"
                R"("endSignupAt":"2030-04-30T12:00:00Z","cover":"https://x/a.png","maxSignupNum":5,)"
                R"("address":"江南路1号","content":"<p>c</p>","point":1,"status":"enabled","areaId":)" +
                Id(area) + "}";
       }},
  };
}

uint64_t NewCategory(const std::shared_ptr<dbx::DB>& db) {
  product::schema::ProductCategory cat;
  cat.name = "体检";
  auto err = resource::Dal<product::schema::ProductCategory>(db).Create(util::Context(), &cat);
  EXPECT_FALSE(err) << err.Message();
  return cat.id;
}

// A fresh area per test run: the kept answers of other runs never match.
uint64_t NewArea() {
  static std::atomic<uint64_t> n{static_cast<uint64_t>(std::time(nullptr)) % 100000 * 100};
  return ++n;
}

// Creates, renames and removes one record of each kind through console, reading the home
// list through home and the console's own list (kept as well) through read after each
// write: every answer shows the write before it.
void WritesShowAtOnce(
    uint64_t category,
    const std::function<modtest::Answer(const std::string&, const std::string&, const std::string&)>& console,
    const std::function<modtest::Answer(const std::string&)>& home,
    const std::function<modtest::Answer(const std::string&)>& read) {
  for (const auto& k : Kinds(category)) {
    SCOPED_TRACE(k.name);
    const uint64_t area = NewArea();
    auto seen = [&](const std::vector<std::string>& want, const char* what) {
      EXPECT_EQ(Names(home(k.home + Id(area)), k.key), want) << what;
      EXPECT_EQ(Names(home(k.home + Id(area)), k.key), want) << what << ", kept";
      const std::string list = k.console + "?current=1&pageSize=10&areaId=" + Id(area);
      EXPECT_EQ(Names(read(list), k.key), want) << what << ", console list";
      EXPECT_EQ(Names(read(list), k.key), want) << what << ", console list kept";
    };
    seen({}, "nothing yet; the empty answer is kept");
    auto created = console("POST", k.console, k.body("first", area));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string path = k.console + "/" + Id(IdOf(created));
    seen({"first"}, "a create shows at once");
    ASSERT_EQ(console("PUT", path, k.body("renamed", area)).status, 200);
    seen({"renamed"}, "an update shows at once");
    ASSERT_EQ(console("DELETE", path, "").status, 200);
    seen({}, "a delete shows at once");
  }
}

class HomeCacheTest : public ::testing::TestWithParam<std::string> {};

// One instance: the console's writes and an exchange show in the next home answer.
TEST_P(HomeCacheTest, ConsoleWritesAndExchangesShowInTheNextAnswer) {
  modtest::Server* s = nullptr;
  QUENDO_MODULE_SERVER(GetParam(), s);
  util::Context ctx;
  customer::schema::Customer cust;
  cust.wx_sign = "wx-home-cache-" + s->prefix + Id(NewArea());
  cust.balance = 1000;
  cust.status = "enabled";
  ASSERT_FALSE(customer::dal::Customer(s->db).Create(ctx, &cust));
  jwtx::TokenInfo ti;
  ASSERT_FALSE(s->auth->GenerateToken(ctx, R"({"id":")" + Id(cust.id) + R"(","type":"APP"})", &ti));
  auto home = [&](const std::string& target) { return s->DoAs(ti.access_token, "GET", target); };
  const uint64_t category = NewCategory(s->db);
  WritesShowAtOnce(
      category,
      [&](const std::string& m, const std::string& t, const std::string& b) { return s->Do(m, t, b); }, home,
      [&](const std::string& t) { return s->Do("GET", t); });

  // A product's details: the console's change and the stock an exchange leaves.
  const uint64_t area = NewArea();
  auto created = s->Do("POST", "/api/v1/products", Kinds(category)[0].body("detail", area));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string details = "/api/v1/apps/products/" + Id(IdOf(created));
  auto stock = [&] {
    auto a = home(details);
    return a.status == 200 ? a.data().at("stock").to_number<int64_t>() : -a.status;
  };
  EXPECT_EQ(stock(), 20);
  EXPECT_EQ(stock(), 20);
  auto ex = s->DoAs(ti.access_token, "POST", details + "/exchange", R"({"quantity":1})");
  ASSERT_EQ(ex.status, 200) << ex.body;
  EXPECT_EQ(stock(), 19) << "an exchange shows in the next details answer";
  EXPECT_EQ(home("/api/v1/apps/products?areaId=" + Id(area)).data().at(0).at("stock"), 19);
  ASSERT_EQ(s->Do("DELETE", "/api/v1/products/" + Id(IdOf(created))).status, 200);
  EXPECT_EQ(stock(), -404) << "a deleted product's details are gone at once";
}

// Two instances on one database, sharing the write generations through Redis: the one
// serving the mini program shows the other's console writes in its next answer.
TEST_P(HomeCacheTest, AnotherInstancesWritesShowThroughRedis) {
  const char* addr = std::getenv("QUENDO_TEST_REDIS_ADDR");
  if (!addr || !*addr) {
    if (dbtest::InCI()) FAIL() << "QUENDO_TEST_REDIS_ADDR is not set";
    GTEST_SKIP() << "QUENDO_TEST_REDIS_ADDR is not set";
  }
  const std::string prefix = dbtest::RandomPrefix();
  struct Instance {
    std::shared_ptr<dbx::DB> db;
    std::shared_ptr<mods::Mods> mods;
    http::Router router;
  };
  Instance console, app;
  for (auto* in : {&console, &app}) {
    std::string why;
    // A long age: only the shared generations can make one instance see the other's writes.
    auto redis = [&](dbx::Options& o) {
      o.totals.max_age = std::chrono::hours(1);
      o.totals.generations = assembly::NewRedisGenerations({.server = {.Addr = addr}});
    };
    if (!dbtest::Open(GetParam(), prefix, &in->db, &why, true, redis)) {
      if (dbtest::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    auto cache = cachex::NewMemoryCache(std::chrono::seconds(60));
    auto auth = jwtx::New(jwtx::NewStoreWithCache(cache), {jwtx::SetSigningKey("home-cache-test-key")});
    in->mods = mods::NewMods({in->db, dbx::Trans(in->db), cache, auth});
  }
  util::Context ctx;
  for (auto* m : {&console.mods->Customer, &console.mods->Common, &console.mods->Product,
                  &console.mods->Activity, &console.mods->App})
    ASSERT_FALSE((*m)->AutoMigrate(ctx));
  // The mini program's caller, as the token check would leave it.
  app.router.Use([](http::Ctx& c) {
    c.ctx = util::NewUserPlatform(util::NewUserID(c.ctx, "1"), "APP");
    c.Next();
  });
  for (auto* in : {&console, &app}) ASSERT_FALSE(in->mods->RegisterRouters(ctx, in->router));
  WritesShowAtOnce(
      NewCategory(console.db),
      [&](const std::string& m, const std::string& t, const std::string& b) {
        return modtest::Serve(console.router, m, t, b);
      },
      [&](const std::string& t) { return modtest::Serve(app.router, "GET", t); },
      [&](const std::string& t) { return modtest::Serve(app.router, "GET", t); });
  console.mods.reset();
  app.mods.reset();
  dbtest::DropPrefixed(console.db, prefix);
}

INSTANTIATE_TEST_SUITE_P(Engines, HomeCacheTest, ::testing::ValuesIn(dbtest::Engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
