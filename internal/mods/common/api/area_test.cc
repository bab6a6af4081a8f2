// The area routes end to end: router, handlers, service, data access and database.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "internal/mods/common/module.h"
#include "internal/mods/mods.h"
#include "pkg/http/router.h"

namespace {

namespace bj = boost::json;

// Building a std::string from a null pointer is undefined, so an unset variable becomes "".
// Callers therefore treat unset and empty alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs each test once per engine against its own table prefix. Requests go straight into the
// router as objects, so no socket or port is involved.
class AreaRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::random_device rd;
    dbx::Options cfg;
    // The random prefix keeps runs that share one MySQL or PostgreSQL database apart; a draw of
    // 0x1f gives "a0000001f_". It also names the SQLite directory.
    cfg.table_prefix = fmt::format("a{:08x}_", rd());
    if (GetParam() == "sqlite3") {
      dir_ = std::filesystem::temp_directory_path() / ("quendo-area-" + cfg.table_prefix);
      cfg.dsn = (dir_ / "area.db").string();
    } else {
      const char* var = GetParam() == "mysql" ? "QUENDO_TEST_MYSQL_DSN" : "QUENDO_TEST_PG_DSN";
      cfg.type = GetParam();
      cfg.dsn = Env(var);
      if (cfg.dsn.empty()) {
        // In CI a missing DSN fails the test, so an engine cannot go untested unnoticed; elsewhere
        // the test is skipped. Both macros return from SetUp while db_ is still null.
        if (Env("CI") == "true") FAIL() << var << " is not set";
        GTEST_SKIP() << var << " is not set";
      }
    }
    ASSERT_FALSE(dbx::New(cfg, &db_));
    mods_ = mods::NewMods(db_, dbx::Trans(db_));
    auto err = mods_->Common->AutoMigrate(ctx_);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(mods_->RegisterRouters(ctx_, router_));
  }
  void TearDown() override {
    // db_ is null when SetUp stopped early. SQLite needs no DROP because its whole directory is
    // removed below.
    if (db_ && GetParam() != "sqlite3")
      dbx::Query(db_, ctx_).Exec("DROP TABLE " + db_->Quote(db_->TableName("area")));
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  struct Answer {
    int status;
    std::string body;
    bj::value json;
  };
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.target = target;
    // Splits at the first '?': "/api/v1/areas?current=2" gives the path "/api/v1/areas" and the
    // raw query "current=2". Without one, find returns npos and substr keeps the whole target.
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    http::Response res;
    router_.ServeHTTP(req, res);
    Answer a{res.status, std::string(res.Body()), {}};
    boost::system::error_code ec;
    // A parse error lands in ec and leaves json null instead of throwing, so a test can still
    // report the raw body.
    a.json = bj::parse(a.body, ec);
    return a;
  }
  uint64_t Create(const std::string& body) {
    auto a = Do("POST", "/api/v1/areas", body);
    // ASSERT macros need a function returning void, so this only records the failure. An answer
    // without "data" then makes at() throw on the next line, which ends the test.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json.at("data").at("id").to_number<uint64_t>();
  }

  std::filesystem::path dir_;
  std::shared_ptr<dbx::DB> db_;
  std::shared_ptr<mods::Mods> mods_;
  http::Router router_;
  util::Context ctx_;
};

TEST_P(AreaRoutes, EmptyList) {
  auto a = Do("GET", "/api/v1/areas");
  EXPECT_EQ(a.status, 200);
  // The exact body shows that an empty table answers without a "total" key.
  EXPECT_EQ(a.body, R"({"success":true,"data":[]})");
}

TEST_P(AreaRoutes, CreateGetAndKeys) {
  auto a = Do("POST", "/api/v1/areas", R"({"name":"北京","status":"enabled"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& d = a.json.at("data").as_object();
  // Boost.JSON objects keep insertion order, so comparing the collected keys pins their order in
  // the answer as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "createdAt", "updatedAt", "deletedAt", "createdId", "deletedId",
                                            "name", "status"}));
  EXPECT_EQ(d.at("name").as_string(), "北京");
  EXPECT_EQ(d.at("deletedAt").as_int64(), 0);
  auto id = d.at("id").to_number<uint64_t>();
  ASSERT_GT(id, 0u);

  auto g = Do("GET", "/api/v1/areas/" + std::to_string(id));
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.json.at("data"), a.json.at("data")) << "the answer of create is what is stored";
  std::string created(g.json.at("data").at("createdAt").as_string());
  // The 'T' between date and time is the ISO 8601 form; text with a space there would fail.
  EXPECT_NE(created.find('T'), std::string::npos) << created;
}

TEST_P(AreaRoutes, EmptyObjectCreatesEmptyValues) {
  auto a = Do("POST", "/api/v1/areas", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("data").at("name").as_string(), "");
  EXPECT_EQ(a.json.at("data").at("status").as_string(), "");
}

// The two PUTs to "abc" fix the order of checks: a bad body answers 400, while "{}" gets as far as
// the id and answers 500. The id 4294967296 is 2^32, one more than 32 unsigned bits hold, and
// fails like "abc" instead of answering 404 as 999 does. Only the start of the detail is compared,
// since the parser's own message follows it.
TEST_P(AreaRoutes, BadInput) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail_prefix;
  } cases[] = {
      {"POST", "/api/v1/areas", "", 400, "Failed to parse json: "},
      {"POST", "/api/v1/areas", "{", 400, "Failed to parse json: "},
      {"POST", "/api/v1/areas", R"({"name":5})", 400, "Failed to parse json: "},
      {"GET", "/api/v1/areas?pageSize=101", "", 400, "Failed to parse query: "},
      {"GET", "/api/v1/areas?current=x", "", 400, "Failed to parse query: "},
      {"GET", "/api/v1/areas/abc", "", 500, "Internal Server Error"},
      {"GET", "/api/v1/areas/4294967296", "", 500, "Internal Server Error"},
      {"PUT", "/api/v1/areas/abc", "nope", 400, "Failed to parse json: "},
      {"PUT", "/api/v1/areas/abc", "{}", 500, "Internal Server Error"},
      {"DELETE", "/api/v1/areas/-1", "", 500, "Internal Server Error"},
      {"GET", "/api/v1/areas/999", "", 404, "Area not found"},
      {"PUT", "/api/v1/areas/999", "{}", 404, "Area not found"},
      {"DELETE", "/api/v1/areas/999", "", 404, "Area not found"},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    // Stops here on an answer that is not a JSON object, because the lookups below would throw.
    ASSERT_TRUE(a.json.is_object()) << a.body;
    EXPECT_EQ(a.json.at("success"), false);
    std::string detail(a.json.at("error").at("detail").as_string());
    EXPECT_TRUE(detail.starts_with(c.detail_prefix)) << c.method << " " << c.target << ": " << detail;
    EXPECT_EQ(a.json.at("error").at("code").to_number<int>(), c.status);
  }
  auto nf = Do("GET", "/api/v1/areas/999");
  EXPECT_EQ(nf.body,
            R"({"success":false,"error":{"id":"not_found","code":404,"detail":"Area not found","status":"Not Found"}})");
}

TEST_P(AreaRoutes, PagingNewestFirst) {
  // MySQL keeps milliseconds: rows made within one millisecond would tie on created_at.
  for (int i = 1; i <= 3; ++i) {
    // Doubled braces are literal ones to fmt, so i = 1 sends {"name":"a1"}.
    Create(fmt::format(R"({{"name":"a{}"}})", i));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  auto all = Do("GET", "/api/v1/areas");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.json.at("total").to_number<int>(), 3);
  const auto& d = all.json.at("data").as_array();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].at("name").as_string(), "a3");
  EXPECT_EQ(d[2].at("name").as_string(), "a1");

  // Newest first, page one of size two holds a3 and a2, which leaves only a1 here. The total still
  // counts all three rows.
  auto p2 = Do("GET", "/api/v1/areas?current=2&pageSize=2");
  ASSERT_EQ(p2.json.at("data").as_array().size(), 1u);
  EXPECT_EQ(p2.json.at("data").at(0).at("name").as_string(), "a1");
  EXPECT_EQ(p2.json.at("total").to_number<int>(), 3);

  // Page nine of size two would skip 16 rows. A page past the end is no error, and unlike an empty
  // table it keeps its total.
  auto beyond = Do("GET", "/api/v1/areas?current=9&pageSize=2");
  EXPECT_EQ(beyond.body, R"({"success":true,"data":[],"total":3})");
}

TEST_P(AreaRoutes, UpdateReplacesAndDeleteHides) {
  auto id = Create(R"({"name":"old","status":"on"})");
  auto path = "/api/v1/areas/" + std::to_string(id);
  auto u = Do("PUT", path, R"({"name":"new"})");
  EXPECT_EQ(u.body, R"({"success":true})");
  auto g = Do("GET", path);
  EXPECT_EQ(g.json.at("data").at("name").as_string(), "new");
  EXPECT_EQ(g.json.at("data").at("status").as_string(), "") << "an absent key stores the empty value";

  auto d = Do("DELETE", path);
  EXPECT_EQ(d.body, R"({"success":true})");
  // A deleted area is gone for every method, a second DELETE included. PUT sends "{}" because an
  // empty body would fail to parse and answer 400 before the lookup.
  for (const auto& [m, body] : std::vector<std::pair<std::string, std::string>>{{"GET", ""}, {"PUT", "{}"}, {"DELETE", ""}}) {
    auto a = Do(m, path, body);
    EXPECT_EQ(a.status, 404) << m;
  }
  // The missing "total" shows that the count leaves out deleted rows too.
  EXPECT_EQ(Do("GET", "/api/v1/areas").body, R"({"success":true,"data":[]})");
}

// The lambda names each instance after its engine, as in Engines/AreaRoutes.EmptyList/sqlite3, so
// one engine can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Engines, AreaRoutes, ::testing::Values("sqlite3", "mysql", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
