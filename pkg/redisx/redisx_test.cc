#include "pkg/redisx/redisx.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

std::string RedisAddr() {
  const char* a = std::getenv("QUENDO_TEST_REDIS_ADDR");
  return a ? a : "";
}

#define REQUIRE_REDIS()                                                                   \
  do {                                                                                    \
    if (RedisAddr().empty()) {                                                            \
      const char* ci = std::getenv("CI");                                                 \
      if (ci && std::string(ci) == "true") FAIL() << "QUENDO_TEST_REDIS_ADDR is not set"; \
      GTEST_SKIP() << "QUENDO_TEST_REDIS_ADDR is not set";                                \
    }                                                                                     \
  } while (0)

// A key no other run shares (the server is shared).
std::string UniqueKey(const std::string& base) {
  std::random_device rd;
  return "redisx-test:" + base + ":" + std::to_string(rd()) + std::to_string(rd());
}

redisx::Options Opts() {
  redisx::Options o;
  o.server.Addr = RedisAddr();
  return o;
}

TEST(Pool, BinarySafeArgumentsAndErrorReplies) {
  REQUIRE_REDIS();
  redisx::Pool pool(Opts());
  std::string key = UniqueKey("binary");
  std::string value("a\0b\r\n%s *1", 10);
  redisx::Reply r;
  ASSERT_FALSE(pool.Do({"SET", key, value, "PX", "60000"}, &r));
  ASSERT_FALSE(pool.Do({"GET", key}, &r));
  ASSERT_EQ(r->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(r->str, r->len), value);

  auto err = pool.Do({"INCR", key}, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "redis: ERR value is not an integer or out of range");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, REDIS_REPLY_ERROR);
  // The connection that answered with an error reply is still good.
  ASSERT_FALSE(pool.Do({"DEL", key}, &r));
  EXPECT_EQ(r->integer, 1);

  pool.Close();
  err = pool.Do({"PING"}, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "redis: client is closed");
}

TEST(Pool, UnreachableServerFailsTheCommand) {
  redisx::Options o;
  o.server.Addr = "127.0.0.1:1";
  redisx::Pool pool(o);
  redisx::Reply r;
  auto err = pool.Do({"PING"}, &r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("redis: dial 127.0.0.1:1: ")) << err.Message();
}

// A pooled connection that the server closed while it sat idle (as a restart of the
// server closes all of them) is not used again: the next command gets a new one.
TEST(Pool, ConnectionClosedWhileIdleIsNotReused) {
  REQUIRE_REDIS();
  redisx::Pool pool(Opts()), other(Opts());
  redisx::Reply r;
  ASSERT_FALSE(pool.Do({"CLIENT", "ID"}, &r));
  const std::string id = std::to_string(r->integer);
  ASSERT_FALSE(other.Do({"CLIENT", "KILL", "ID", id}, &r));
  ASSERT_EQ(r->integer, 1);
  // The server has closed its end; the end of the stream reaches this side at once on
  // loopback, but give a loaded machine a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto err = pool.Do({"CLIENT", "ID"}, &r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(std::to_string(r->integer), id);
}

// Many threads share one pool with fewer idle connections than threads.
TEST(Pool, ConcurrentUse) {
  REQUIRE_REDIS();
  auto o = Opts();
  o.max_idle = 2;
  redisx::Pool pool(o);
  std::string key = UniqueKey("incr");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        redisx::Reply r;
        if (pool.Do({"INCR", key}, &r)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  redisx::Reply r;
  ASSERT_FALSE(pool.Do({"GET", key}, &r));
  EXPECT_EQ(std::string(r->str, r->len), "800");
  ASSERT_FALSE(pool.Do({"DEL", key}, &r));
}

// The digest is the server's own; a script the server has not seen yet still runs (and
// is loaded by that run).
TEST(Script, RunsByDigestAndLoadsWhenUnknown) {
  REQUIRE_REDIS();
  redisx::Pool pool(Opts());
  // A comment no other run uses makes the script new to the server.
  redisx::Script script("-- " + UniqueKey("script") + "\nreturn {KEYS[1], ARGV[1]}");
  redisx::Reply r;
  ASSERT_FALSE(pool.Do({"SCRIPT", "EXISTS", script.sha1()}, &r));
  ASSERT_EQ(r->type, REDIS_REPLY_ARRAY);
  EXPECT_EQ(r->element[0]->integer, 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(script.Run(pool, {"k"}, {"v"}, &r)) << round;
    ASSERT_EQ(r->type, REDIS_REPLY_ARRAY);
    ASSERT_EQ(r->elements, 2u);
    EXPECT_EQ(std::string(r->element[0]->str, r->element[0]->len), "k");
    EXPECT_EQ(std::string(r->element[1]->str, r->element[1]->len), "v");
    ASSERT_FALSE(pool.Do({"SCRIPT", "EXISTS", script.sha1()}, &r));
    EXPECT_EQ(r->element[0]->integer, 1) << round;
  }
  redisx::Script broken("return redis.call('NOSUCHCOMMAND')");
  EXPECT_TRUE(broken.Run(pool, {}, {}, &r));
}

}  // namespace
