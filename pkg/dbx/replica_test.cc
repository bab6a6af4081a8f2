// Read/write splitting against real replication: a PostgreSQL standby streaming from its
// primary and a MariaDB replica following its primary by GTID, each pair private to this
// test (scripts/test-services.sh serve). The replica is made stale on purpose (WAL replay
// paused, or replication delayed) so that where a read was answered shows in its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/dbx/dbx.h"
#include "pkg/dbx/testing/dbtest.h"
#include "pkg/dbx/testing/pairs.h"

namespace {

using namespace std::chrono_literals;

struct Row : dbx::BaseModel {
  std::string name;
  static const record::Schema& Describe() {
    static const record::Schema s = record::Of<Row>("Row", "row")
                                        .Base<dbx::BaseModel>(dbx::BaseModel::Describe())
                                        .Add("Name", &Row::name, {.json = "name", .size = 64});
    return s;
  }
};

// Waits (bounded) until cond holds.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class ReplicaTest : public ::testing::TestWithParam<std::string> {
 protected:
  static std::map<std::string, std::unique_ptr<dbtest::Pair>>& Pairs() {
    static std::map<std::string, std::unique_ptr<dbtest::Pair>> pairs;
    return pairs;
  }
  static void TearDownTestSuite() { Pairs().clear(); }

  void SetUp() override {
    const std::string& engine = GetParam();
    auto& pair = Pairs()[engine];
    if (!pair) QUENDO_START_PAIR(engine, pair);
    p_ = pair.get();
    prefix_ = dbtest::RandomPrefix();
  }

  // The primary alone (no resolver), the replica alone, and the handle under test.
  std::shared_ptr<dbx::DB> Open(int port, const std::function<void(dbx::Options&)>& change = {}) {
    dbx::Options o;
    o.type = p_->engine;
    o.dsn = p_->DSN(port);
    o.table_prefix = prefix_;
    if (change) change(o);
    auto opened = dbx::New(o);
    EXPECT_TRUE(opened.ok()) << opened.err().Message();
    return opened.ok() ? *opened : nullptr;
  }
  std::shared_ptr<dbx::DB> Split(std::chrono::seconds max_lag, std::chrono::milliseconds window) {
    return Open(p_->primary->port(), [&](dbx::Options& o) {
      o.resolver.push_back({.db_type = p_->engine,
                            .sources = {p_->DSN(p_->primary->port())},
                            .replicas = {p_->DSN(p_->replica->port())},
                            .tables = {}});
      o.max_replica_lag = max_lag;
      o.replica_check_interval = 100ms;
      o.own_writes_window = window;
    });
  }
  static int64_t Count(const std::shared_ptr<dbx::DB>& db, const util::Context& ctx = util::Background()) {
    auto n = dbx::GetDB(ctx, db).Model(Row::Describe()).Count();
    return n.ok() ? *n : -1;
  }
  static errors::Err Add(const std::shared_ptr<dbx::DB>& db, const std::string& name) {
    Row r;
    r.name = name;
    return dbx::GetDB(util::Background(), db).Model(Row::Describe()).Create(&r, Row::Describe());
  }
  // Handles on the primary and on the replica alone; the table made at the primary and
  // seeded with one row, once the replica has both.
  void Seed(std::shared_ptr<dbx::DB>* primary, std::shared_ptr<dbx::DB>* replica) {
    *primary = Open(p_->primary->port());
    ASSERT_TRUE(*primary);
    // A MariaDB database made at the replica by hand would stop its replication.
    if (p_->engine == "mysql") {
      ASSERT_TRUE(Eventually([&] { return p_->AtReplica("USE quendo_replica") == 0; }));
    }
    *replica = Open(p_->replica->port());
    ASSERT_TRUE(*replica);
    ASSERT_FALSE(dbx::AutoMigrate(util::Background(), *primary, {&Row::Describe()}));
    ASSERT_FALSE(Add(*primary, "seed"));
    ASSERT_TRUE(Eventually([&] { return Count(*replica) == 1; })) << "the replica did not follow";
  }

  dbtest::Pair* p_ = nullptr;
  std::string prefix_;
};

// Reads outside transactions are answered by the replica; transactions, writes, and reads
// of a table this handle has just written by the source; writes never reach the replica.
TEST_P(ReplicaTest, ReadsAtTheReplicaWritesAndOwnWritesAtTheSource) {
  std::shared_ptr<dbx::DB> primary, replica;
  ASSERT_NO_FATAL_FAILURE(Seed(&primary, &replica));
  // The replica stays fit while stale: the lag bound is far away.
  auto db = Split(3600s, 1500ms);
  ASSERT_TRUE(db);
  ASSERT_TRUE(p_->Stale(true));
  ASSERT_FALSE(Add(primary, "elsewhere"));  // another instance's write
  // (Making a MariaDB replica stale restarts its replication: it may be skipped for a moment.)
  EXPECT_TRUE(Eventually([&] { return Count(db) == 1; }, 30s)) << "read at the (stale) replica";

  int64_t in_tx = -1;
  ASSERT_FALSE(dbx::Trans(db).Exec(util::Background(), [&](const util::Context& ctx) {
    in_tx = Count(db, ctx);
    return errors::Err();
  }));
  EXPECT_EQ(in_tx, 2) << "a transaction reads the source";

  ASSERT_FALSE(Add(db, "own"));
  EXPECT_EQ(Count(db), 3) << "this handle's write is read back at once";
  EXPECT_EQ(Count(primary), 3);
  EXPECT_EQ(Count(replica), 1) << "the write went to the source only";

  // Once the window has passed, reads go to the replica again.
  EXPECT_TRUE(Eventually([&] { return Count(db) == 1; }, 30s));
  ASSERT_TRUE(p_->Stale(false));
  EXPECT_TRUE(Eventually([&] { return Count(replica) == 3; })) << "the replica caught up";
}

// A replica behind by more than the bound, or down, is skipped: reads go to the source and
// every answer under a reader that never stops is right; back in step, it is read again.
TEST_P(ReplicaTest, BehindOrDownIsSkipped) {
  std::shared_ptr<dbx::DB> primary, replica;
  ASSERT_NO_FATAL_FAILURE(Seed(&primary, &replica));
  auto db = Split(1s, 0ms);
  ASSERT_TRUE(db);

  ASSERT_TRUE(p_->Stale(true));
  ASSERT_FALSE(Add(primary, "late"));
  EXPECT_TRUE(Eventually([&] { return Count(db) == 2; })) << "a replica behind the bound is skipped";
  EXPECT_EQ(Count(replica), 1) << "the replica was still behind";
  ASSERT_TRUE(p_->Stale(false));
  ASSERT_TRUE(Eventually([&] { return Count(replica) == 2; }));

  // A reader that never stops while the replica goes down and comes back, and a writer,
  // through a handle whose lag bound is far away: only being down makes it skip.
  db = Split(3600s, 0ms);
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{2}, reads{0}, wrong{0};
  std::string first_wrong;
  std::mutex mu;
  std::thread reader([&] {
    while (!stop) {
      const int64_t floor = written, n = Count(db), ceiling = written + 1;
      ++reads;
      // Read at the replica, an answer may lag the writes by the bound, never be an error.
      if (n < 0 || n > ceiling) {
        ++wrong;
        std::lock_guard lock(mu);
        if (first_wrong.empty())
          first_wrong = "count " + std::to_string(n) + " with " + std::to_string(floor);
      }
    }
  });
  std::thread writer([&] {
    while (!stop) {
      if (Add(db, "load")) continue;
      ++written;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto reads_past = [&](int64_t n) { return Eventually([&] { return reads > n; }); };
  EXPECT_TRUE(reads_past(reads + 20));
  p_->replica->Stop();
  EXPECT_TRUE(reads_past(reads + 50)) << "reads go on with the replica down";
  EXPECT_TRUE(p_->replica->Start()) << "the replica did not start again";
  EXPECT_TRUE(reads_past(reads + 50));
  stop = true;
  reader.join();
  writer.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_TRUE(Eventually([&] { return Count(replica) == written; })) << "the replica caught up";

  // Back in step, the replica answers reads again.
  ASSERT_TRUE(p_->Stale(true));
  ASSERT_FALSE(Add(primary, "unseen"));
  EXPECT_TRUE(Eventually([&] { return Count(db) == written; }, 30s)) << "read at the replica again";
  ASSERT_TRUE(p_->Stale(false));
}

INSTANTIATE_TEST_SUITE_P(Engines, ReplicaTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
