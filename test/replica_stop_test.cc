// A read replica stopped and started again while requests run against the executable:
// PostgreSQL (a streaming standby) and MariaDB (a replica by GTID), each pair private to
// this test. Every answer stays right: writes never fail because of the replica, reads
// fall back to the source while it is down, and once it is back they are answered by it
// again (shown by making it stale on purpose: only the replica can miss a new row).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/dbx/testing/dbtest.h"
#include "pkg/dbx/testing/pairs.h"
#include "test/e2e.h"
#include "test/newcomer.h"

namespace {

using namespace std::chrono_literals;

// The first wrong answer of a load, and how many there were.
struct Wrong {
  std::mutex mu;
  std::string first;
  std::atomic<int> count{0};
  void Add(const std::string& what) {
    ++count;
    std::lock_guard lock(mu);
    if (first.empty()) first = what;
  }
};

// What an answer said, for a failure message: its status and body, or why there was none.
std::string Said(const e2e::Answer& a) {
  return a.status == 0 ? "no answer (" + a.error + ")" : std::to_string(a.status) + ": " + a.body;
}

class ReplicaStop : public ::testing::TestWithParam<std::string> {};

TEST_P(ReplicaStop, AnswersStayRight) {
  const std::string& engine = GetParam();
  std::unique_ptr<dbtest::Pair> pair;
  QUENDO_START_PAIR(engine, pair);
  const std::string source = pair->DSN(pair->primary->port(), "quendo_stop"),
                    replica = pair->DSN(pair->replica->port(), "quendo_stop");

  // The other instance: the source alone. It makes the tables, so that the instance under
  // test writes none of them at its start (a table it migrates is read at the source for
  // the lag bound plus a second, which would keep every read off the replica).
  std::ostringstream plain;
  plain << "[Storage.DB]\nType = \"" << engine << "\"\nDSN = \"" << source << "\"\nAutoMigrate = true\n";
  e2e::Instance other(newcomer::Settings(plain.str()));
  ASSERT_TRUE(other.CopyFromSource("configs/dev/middleware.toml", "test/05-middleware.toml"));
  ASSERT_TRUE(other.CopyFromSource("configs/menu.json", "menu.json"));
  other.Start();
  ASSERT_TRUE(other.WaitHealthy()) << other.Output();
  const newcomer::Site other_site{.port = other.port(), .output = [&] { return other.Stdout(); }};
  const std::string other_root = newcomer::SignIn(other_site, "admin", e2e::kRootPwd);
  ASSERT_FALSE(other_root.empty()) << other.Output();
  auto add_category = [&](const std::string& name) {
    return e2e::Call(other.port(), "POST", "/api/v1/product-categories",
                     R"({"name":")" + name + R"(","status":"enabled"})", other_root);
  };
  ASSERT_EQ(add_category("first").status, 200);
  // The replica has the tables once it has the category written after them (while it has
  // none, the statement fails: its subquery gives two rows).
  const std::string table = engine == "postgres" ? "product_category" : "quendo_stop.product_category";
  ASSERT_TRUE(e2e::WaitFor(60s, [&] {
    return pair->AtReplica(
               "SELECT (SELECT 1 UNION SELECT 2) FROM (SELECT 1) AS one WHERE NOT EXISTS (SELECT 1 FROM " +
               table + ")") == 0;
  })) << "the replica did not follow";

  // The lag bound is far away, so that only being down makes the replica skipped (a
  // replica made stale on purpose stays in use). The instance reads what it has written
  // itself at the source; the categories are written by the other instance only, whose
  // writes list totals and answers kept here would hide until they aged out: none are
  // kept, so that every count is read from a database.
  std::ostringstream split;
  split << "[Storage.DB]\nType = \"" << engine << "\"\nDSN = \"" << source << "\"\nAutoMigrate = false\n"
        << "MaxReplicaLag = 3600\nTotalsMaxAge = 0\n"
        << "[[Storage.DB.Resolver]]\nDBType = \"" << engine << "\"\nSources = [\"" << source << "\"]\n"
        << "Replicas = [\"" << replica << "\"]\n";
  // At level info, so that both switches show in the log.
  e2e::Instance server(newcomer::Settings(split.str(), "DisableSwagger = true\n", "info"));
  ASSERT_TRUE(server.CopyFromSource("configs/dev/middleware.toml", "test/05-middleware.toml"));
  ASSERT_TRUE(server.CopyFromSource("configs/menu.json", "menu.json"));
  server.Start();
  ASSERT_TRUE(server.WaitHealthy()) << server.Output();
  const newcomer::Site site{.port = server.port(), .output = [&] { return server.Stdout(); }, .tag = engine};
  const std::string root = newcomer::SignIn(site, "admin", e2e::kRootPwd);
  ASSERT_FALSE(root.empty()) << server.Output();
  auto categories = [&] {
    auto a = server.Call("GET", "/api/v1/product-categories?current=1&pageSize=1", "", root);
    return a.status == 200 ? static_cast<int64_t>(newcomer::Total(a)) : -1;
  };
  ASSERT_TRUE(e2e::WaitFor(60s, [&] { return categories() == 1; })) << "the replica did not follow";

  // The load: a writer of areas, whose own writes are read back at once, and a reader of
  // the categories, which nobody writes meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0}, reads{0};
  Wrong wrong;
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      auto a = server.Call("POST", "/api/v1/areas",
                           R"({"name":"area-)" + std::to_string(n) + R"(","status":"enabled"})", root);
      if (a.status != 200 || newcomer::Id(a) == 0) {
        wrong.Add("write answered " + Said(a));
        continue;
      }
      ++written;
      auto back = server.Call("GET", "/api/v1/areas/" + std::to_string(newcomer::Id(a)), "", root);
      if (back.status != 200) wrong.Add("own write not read back: " + Said(back));
      const int64_t floor = written;
      auto list = server.Call("GET", "/api/v1/areas?current=1&pageSize=1", "", root);
      if (list.status != 200 || static_cast<int64_t>(newcomer::Total(list)) < floor)
        wrong.Add("area list after " + std::to_string(floor) + " writes: " + Said(list));
    }
  });
  std::thread reader([&] {
    while (!stop) {
      const int64_t n = categories();
      ++reads;
      if (n != 1) wrong.Add("category count " + std::to_string(n));
    }
  });
  auto progress = [&](int64_t more) {
    const int64_t r = reads + more, w = written + more / 5;
    return e2e::WaitFor(120s, [&] { return reads >= r && written >= w; });
  };
  EXPECT_TRUE(progress(20)) << "no progress before the stop";
  auto times = [&](std::string_view what) {
    const std::string log = server.Output();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  constexpr std::string_view kSkipped = "replica skipped: reads go to the source",
                             kBack = "replica back: reads go to it again";
  const size_t skipped = times(kSkipped), back = times(kBack);
  pair->replica->Stop();
  EXPECT_TRUE(progress(50)) << "no progress with the replica down";
  // The switch is logged each way: the watch must see the replica down before it is back,
  // however quickly the requests go on meanwhile.
  EXPECT_TRUE(e2e::WaitFor(120s, [&] { return times(kSkipped) > skipped; })) << "the skip is not in the log";
  EXPECT_TRUE(pair->replica->Start()) << "the replica did not start again";
  EXPECT_TRUE(progress(50)) << "no progress after the restart";
  EXPECT_TRUE(e2e::WaitFor(120s, [&] { return times(kBack) > back; })) << "the return is not in the log";
  stop = true;
  writer.join();
  reader.join();
  EXPECT_EQ(wrong.count.load(), 0) << wrong.first;

  // Back and in step, the replica answers reads again: made stale, it misses a category
  // the source already holds.
  ASSERT_TRUE(pair->Stale(true));
  ASSERT_EQ(add_category("second").status, 200);
  ASSERT_TRUE(e2e::WaitFor(60s, [&] {
    const int64_t n = categories();
    EXPECT_TRUE(n == 1 || n == 2) << n;
    return n == 1;
  })) << "reads did not return to the replica";
  ASSERT_TRUE(pair->Stale(false));
  EXPECT_TRUE(e2e::WaitFor(60s, [&] { return categories() == 2; })) << "the replica did not catch up";
  if (HasFailure()) ADD_FAILURE() << server.Output();
}

INSTANTIATE_TEST_SUITE_P(Engines, ReplicaStop, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
