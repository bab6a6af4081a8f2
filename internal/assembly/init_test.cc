/*
 * Tests the step from configuration record to working objects: the cases set fields of the record
 * or of a section, call an Init function or ModuleSettings, and check the behaviour of what comes
 * back. The fixture saves and restores the global record, because InitDB and InitAuth read it
 * directly. The database and cache cases use real files in temporary directories, and the last
 * case needs a Redis server named by an environment variable.
 */
#include "internal/assembly/init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/assembly/injector.h"
#include "pkg/dbx/page.h"
#include "pkg/dbx/testing/dbtest.h"
#include "pkg/jwtx/jwtx.h"

namespace assembly {
namespace {

namespace fs = std::filesystem;

util::Context Ctx() { return util::Background(); }

// Only makes up a name, unique through the XID; nothing is created on disk, so the code under test
// has to make the directories itself.
fs::path TempDir(const std::string& name) {
  return fs::temp_directory_path() / ("quendo-assembly-" + name + "-" + util::NewXID());
}

// Puts the configuration record back after each test.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = config::C(); }
  void TearDown() override { config::C() = saved_; }
  config::Config saved_;
};

TEST_F(InitTest, AuthFromTheConfiguration) {
  auto& a = config::C().Middleware.Auth;
  a.SigningMethod = "HS384";
  a.SigningKey = "new-key";
  a.OldSigningKey = "old-key";
  a.Expired = 60;
  a.Store.Type = "memory";
  std::shared_ptr<jwtx::Auther> auth;
  Cleanup cleanup;
  ASSERT_FALSE(InitAuth(Ctx(), &auth, &cleanup));
  jwtx::TokenInfo ti;
  ASSERT_FALSE(auth->GenerateToken(Ctx(), "sub", &ti));
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Both sides are seconds since the epoch. With Expired = 60 the token should end 60 seconds from
  // now; the 2 seconds of slack cover a second boundary or a slow run between issue and clock
  // reading.
  EXPECT_LE(std::abs(ti.expires_at - (now.count() + 60)), 2);
  // HS384 in the header: {"alg":"HS384","typ":"JWT"}.
  EXPECT_EQ(ti.access_token.substr(0, ti.access_token.find('.')), "eyPfmJfzKvMJFxK1SAHcXjF8pHK0YswUYJY5");

  // A token of the previous key (same method) still verifies, and revoking it works
  // through the authority's own store.
  auto old = jwtx::New(jwtx::NewStoreWithCache(cachex::NewMemoryCache(std::chrono::seconds(0))),
                       {jwtx::SetSigningMethod(jwtx::SigningMethod::HS384), jwtx::SetSigningKey("old-key")});
  // Overwrites ti, so from here on the access token is one signed with old-key by an authority
  // that has a separate store.
  ASSERT_FALSE(old->GenerateToken(Ctx(), "sub", &ti));
  std::string sub;
  ASSERT_FALSE(auth->ParseSubject(Ctx(), ti.access_token, &sub));
  EXPECT_EQ(sub, "sub");
  // The revocation is recorded through auth, and the same auth must then refuse the token although
  // its signature and expiry are still good.
  ASSERT_FALSE(auth->DestroyToken(Ctx(), ti.access_token));
  EXPECT_TRUE(errors::Is(auth->ParseSubject(Ctx(), ti.access_token, &sub), jwtx::ErrInvalidToken));
  cleanup();
}

// Each module setting comes from its key; the mini program's sign-in from Util.Messenger.
TEST_F(InitTest, ModuleSettingsFromTheConfiguration) {
  config::Config cfg;
  cfg.FileConfig.UploadDir = "/srv/up";
  cfg.FileConfig.StaticPrefix = "/files";
  cfg.FileConfig.AllowedExts = {".txt"};
  cfg.Dictionary.UserCacheExp = 7;
  cfg.Util.SMS.PerAddressPerHour = 3;
  cfg.Util.Messenger.TrustClientSign = true;
  auto s = ModuleSettings(Ctx(), cfg);
  EXPECT_EQ(s.common.upload.dir, "/srv/up");
  EXPECT_EQ(s.common.upload.static_prefix, "/files");
  EXPECT_EQ(s.common.upload.allowed_exts, config::Strings{".txt"});
  // The configuration holds a bare count, which ModuleSettings reads as hours: 7 becomes hours(7).
  EXPECT_EQ(s.customer.app.user_cache_exp, std::chrono::hours(7));
  EXPECT_EQ(s.customer.app.sms_per_address_per_hour, 3);
  EXPECT_TRUE(s.customer.app.trust_client_sign);
  // AppID is still empty, so AppOptions takes its trust branch and never creates a messenger
  // client.
  EXPECT_FALSE(s.customer.app.messenger);

  cfg.Util.Messenger.AppID = "app";  // a configured platform wins over trusting the client
  s = ModuleSettings(Ctx(), cfg);
  EXPECT_TRUE(s.customer.app.messenger);
  EXPECT_FALSE(s.customer.app.trust_client_sign);
}

TEST_F(InitTest, CacherFromASection) {
  auto dir = TempDir("cache");
  config::CacheConfig section;
  section.Type = "disk";
  section.Disk.Path = (dir / "nested" / "cache").string();
  std::shared_ptr<cachex::Cacher> c;
  Cleanup cleanup;
  ASSERT_FALSE(InitCacher(Ctx(), section, &c, &cleanup));
  // Neither the temporary directory nor "nested" existed before, so InitCacher must have made the
  // whole path.
  EXPECT_TRUE(fs::is_directory(section.Disk.Path));
  ASSERT_FALSE(c->Set(Ctx(), "a", "b", "v"));
  cleanup();
  EXPECT_TRUE(c->Set(Ctx(), "a", "b", "v"));  // closed by the clean-up

  section.Type = "Disk";  // exact match only: anything else is memory
  section.Disk.Path = (dir / "unused").string();
  ASSERT_FALSE(InitCacher(Ctx(), section, &c, &cleanup));
  ASSERT_FALSE(c->Set(Ctx(), "a", "b", "v"));
  // The missing directory is the evidence that the disk store was not chosen.
  EXPECT_FALSE(fs::exists(section.Disk.Path));
  cleanup();

  // A directory that cannot be made stops the start.
  std::ofstream((dir / "file").string()) << "x";
  // "file" is a regular file, so no directory can be made beneath it.
  section.Type = "disk";
  section.Disk.Path = (dir / "file" / "cache").string();
  // Without the reset, c would still hold the memory cache from the step above, and the null check
  // could not show that a failed InitCacher leaves it alone.
  c.reset();
  EXPECT_TRUE(InitCacher(Ctx(), section, &c, &cleanup));
  EXPECT_EQ(c, nullptr);
  fs::remove_all(dir);
}

// Storage.DB.AcquireTimeout bounds the wait for a connection.
TEST_F(InitTest, DBFromTheConfiguration) {
  auto dir = TempDir("db");
  auto& d = config::C().Storage.DB;
  EXPECT_EQ(d.AcquireTimeout, 30);
  // DBOptions passes the type on as spelled, so the open itself has to accept this mixed case.
  d.Type = "SQLite3";
  // The "data" directory does not exist yet; opening the database has to create it.
  d.DSN = (dir / "data" / "quendo.db").string();
  // With a single connection, one open transaction is enough to make the next statement wait, and
  // the 1 second timeout set below keeps that wait short.
  d.MaxOpenConns = 1;
  d.AcquireTimeout = 1;
  std::shared_ptr<dbx::DB> db;
  Cleanup cleanup;
  ASSERT_FALSE(InitDB(Ctx(), &db, &cleanup));
  EXPECT_TRUE(fs::exists(d.DSN));

  // held tells the test that the transaction is running and so owns the connection; release lets
  // that transaction end.
  std::promise<void> held, release;
  auto release_done = release.get_future().share();
  std::thread holder([&] {
    EXPECT_FALSE(dbx::Trans(db).Exec(Ctx(), [&](const util::Context&) {
      held.set_value();
      release_done.wait();
      return errors::Err();
    }));
  });
  held.get_future().wait();
  auto err = dbx::Query(db, Ctx()).Exec("SELECT 1");
  // The holder is released and joined before the ASSERT below: leaving the test with the thread
  // still joinable would terminate the process in its destructor.
  release.set_value();
  holder.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sql: timed out after 1s waiting for a database connection (1 open)");
  // The connection is back in the pool, so the statement that timed out before now succeeds.
  EXPECT_FALSE(dbx::Query(db, Ctx()).Exec("SELECT 1"));
  cleanup();
  fs::remove_all(dir);
}

// Two processes on one database with the cache in Redis: each one's totals follow the
// other's writes at once, through the write generations in Redis.
TEST_F(InitTest, TotalsFollowAnotherInstancesWritesThroughRedis) {
  for (const auto& engine : dbtest::Engines()) {
    SCOPED_TRACE(engine);
    const char* addr = std::getenv("QUENDO_TEST_REDIS_ADDR");
    if (!addr || !*addr) {
      // A missing Redis address is a failure in CI, where a skipped test could go unnoticed, and
      // only a skip elsewhere.
      if (dbtest::InCI()) FAIL() << "QUENDO_TEST_REDIS_ADDR is not set";
      GTEST_SKIP() << "QUENDO_TEST_REDIS_ADDR is not set";
    }
    std::string prefix = dbtest::RandomPrefix();
    // Two handles on one database, each with Redis generations and a long age: only the
    // generations can make one see the other's writes.
    std::shared_ptr<dbx::DB> a, b;
    std::string why;
    auto redis = [&](dbx::Options& o) {
      o.totals.max_age = std::chrono::hours(1);
      o.totals.generations = NewRedisGenerations({.server = {.Addr = addr}});
    };
    if (!dbtest::Open(engine, prefix, &a, &why, true, redis)) {
      if (dbtest::InCI()) FAIL() << why;
      continue;
    }
    // The same prefix as for a makes both handles work on the same tables.
    ASSERT_TRUE(dbtest::Open(engine, prefix, &b, &why, true, redis)) << why;
    struct Row : dbx::BaseModel {
      std::string name;
      // A local class cannot have static data members, so the schema is a static inside the
      // function, built on the first call.
      static const record::Schema& Describe() {
        static const record::Schema s = record::Of<Row>("Row", "gen_row")
                                            .Base<dbx::BaseModel>(dbx::BaseModel::Describe())
                                            .Add("Name", &Row::name, {.json = "name", .size = 20});
        return s;
      }
    };
    ASSERT_FALSE(dbx::AutoMigrate(Ctx(), a, {&Row::Describe()}));
    auto total = [&](const std::shared_ptr<dbx::DB>& db) {
      dbx::PaginationParam p;
      p.pagination = true;
      std::vector<std::shared_ptr<Row>> rows;
      std::optional<dbx::PaginationResult> r;
      EXPECT_FALSE(dbx::WrapPageQuery(dbx::GetDB(Ctx(), db).Model(Row::Describe()), p, {}, &rows, &r));
      // The -1 for a missing result matches no expected count, so it cannot pass for an empty
      // table.
      return r ? r->total : -1;
    };
    // Asking before the first create gives b a total of 0 to cache, which a's write then has to
    // outdate.
    EXPECT_EQ(total(b), 0);
    // Each round creates a row through a, deletes it through b and creates another through b. In
    // round 2 the total goes from 1 to 2, back to 1 and up to 2 again, so a round adds one row and
    // writes are checked in both directions.
    for (int i = 1; i <= 3; ++i) {
      Row row;
      row.name = "r";
      ASSERT_FALSE(dbx::GetDB(Ctx(), a).Model(Row::Describe()).Create(&row, Row::Describe()));
      EXPECT_EQ(total(b), i) << "b sees a's create at once";
      ASSERT_FALSE(dbx::GetDB(Ctx(), b).Model(Row::Describe()).Where("id=?", {row.id}).Delete());
      EXPECT_EQ(total(a), i - 1) << "a sees b's delete at once";
      Row again;
      again.name = "r";
      ASSERT_FALSE(dbx::GetDB(Ctx(), b).Model(Row::Describe()).Create(&again, Row::Describe()));
      EXPECT_EQ(total(a), i);
    }
    dbtest::DropPrefixed(a, prefix);
  }
}

}  // namespace
}  // namespace assembly
