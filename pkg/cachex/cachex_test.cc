/*
 * Runs one set of checks on the memory, disk and Redis stores through their common interface, then
 * tests what is particular to each store and to the choice between them. A returned error tests as
 * true, so ASSERT_FALSE around a call means that it succeeded and EXPECT_TRUE that it failed. The
 * Redis server is shared between runs, so most tests use a fresh namespace and a database picked
 * per run. Without a server address the Redis checks are left out, except in CI, where that is a
 * failure.
 */
#include "pkg/cachex/cachex.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

util::Context Ctx() { return util::Background(); }

// A namespace no other run shares (the Redis server is shared).
std::string UniqueNS(const std::string& base) { return base + "-" + util::NewXID(); }

// An unset variable becomes an empty text, which the callers take to mean that there is no server.
// The null check is needed because a std::string cannot be built from a null pointer.
std::string RedisAddr() {
  const char* a = std::getenv("QUENDO_TEST_REDIS_ADDR");
  return a ? a : "";
}
// Only the exact text "true" counts; CI=1 does not.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}
// A macro because FAIL and GTEST_SKIP return from the function they are expanded in; inside a
// helper they would leave only the helper and the test would go on. In CI the FAIL returns before
// the skip is reached.
#define REQUIRE_REDIS()                                          \
  do {                                                           \
    if (RedisAddr().empty()) {                                   \
      if (InCI()) FAIL() << "QUENDO_TEST_REDIS_ADDR is not set"; \
      GTEST_SKIP() << "QUENDO_TEST_REDIS_ADDR is not set";       \
    }                                                            \
  } while (0)

// A DB index for this run, so raw checks do not meet other runs' keys.
int64_t RunDB() { return 2 + getpid() % 13; }

// Only composes a unique path and creates nothing. One test relies on that and puts a regular file
// there.
fs::path TempDir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("quendo-cachex-" + name + "-" + util::NewXID());
  return d;
}

struct Store {
  std::string name;
  std::shared_ptr<cachex::Cacher> cache;
};

// One store of each kind (Redis only when the test server is there).
// The store opened, or null with the failure reported.
std::shared_ptr<cachex::Cacher> Opened(errors::Result<std::shared_ptr<cachex::Cacher>> r) {
  // The streamed message is evaluated only when the check fails, so err() is not read from a
  // successful result.
  EXPECT_TRUE(r.ok()) << r.err().Message();
  // ASSERT macros cannot be used in a function that returns a value, so a failure goes back as
  // null and the caller stops on it.
  return r.ok() ? *r : nullptr;
}

// GoogleTest makes a new fixture object for each test, so each test starts with newly opened
// stores and a new disk directory.
class AllStores : public ::testing::Test {
 protected:
  void SetUp() override {
    stores_.push_back({"memory", cachex::NewMemoryCache(seconds(1))});
    disk_dir_ = TempDir("disk");
    auto d = Opened(cachex::NewDiskCache(disk_dir_.string(), {}));
    // A fatal failure here skips the test body, but TearDown still runs and closes the memory
    // store already in the list.
    ASSERT_TRUE(d);
    stores_.push_back({"disk", d});
    if (!RedisAddr().empty()) {
      cachex::RedisOptions ro;
      ro.server.Addr = RedisAddr();
      // RunDB lies between 2 and 14: process ID 1000 gives 2 + 1000 % 13 = 14.
      ro.server.DB = RunDB();
      stores_.push_back({"redis", cachex::NewRedisCache(ro)});
    } else if (InCI()) {
      // Not fatal, so the test is marked as failed but its body still runs on the other two
      // stores.
      ADD_FAILURE() << "QUENDO_TEST_REDIS_ADDR is not set";
    }
  }
  void TearDown() override {
    // The stores are closed before the disk store's directory is removed.
    for (auto& s : stores_) EXPECT_FALSE(s.cache->Close(Ctx())) << s.name;
    std::error_code ec;
    // The error_code overload reports a problem through ec instead of throwing during clean-up.
    fs::remove_all(disk_dir_, ec);
  }
  std::vector<Store> stores_;
  fs::path disk_dir_;
};

TEST_F(AllStores, SetThenGet) {
  for (auto& [name, c] : stores_) {
    SCOPED_TRACE(name);
    auto ns = UniqueNS("user");
    ASSERT_FALSE(c->Set(Ctx(), ns, "42", R"({"rids":["a"]})"));
    std::string v;
    bool found = false;
    ASSERT_FALSE(c->Get(Ctx(), ns, "42", &v, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(v, R"({"rids":["a"]})");
    // v still holds the value read before, so the check for "" below proves that a miss clears the
    // output.
    ASSERT_FALSE(c->Get(Ctx(), ns, "43", &v, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(v, "");
    // Overwrite replaces the value.
    ASSERT_FALSE(c->Set(Ctx(), ns, "42", "second"));
    ASSERT_FALSE(c->Get(Ctx(), ns, "42", &v, &found));
    EXPECT_EQ(v, "second");
  }
}

TEST_F(AllStores, KeysAndValuesAreBinarySafe) {
  // Mixes a format directive, a line break, glob characters and a zero byte. A store that
  // formatted its commands as text, matched keys by unescaped pattern or used C strings would
  // mangle this key.
  const std::string key = std::string("a b %s\r\n*?[x]") + '\0' + "z";
  static constexpr char kValue[] = "v\0al %b\r\nue";
  // sizeof counts the closing zero, hence the minus one. The length is passed because building
  // from the bare pointer would stop at the inner zero byte and leave just "v".
  const std::string value(kValue, sizeof kValue - 1);
  for (auto& [name, c] : stores_) {
    SCOPED_TRACE(name);
    // The star belongs to the namespace and must be taken literally by the walk, not as a
    // wildcard.
    auto ns = UniqueNS("bin*");
    ASSERT_FALSE(c->Set(Ctx(), ns, key, value));
    ASSERT_FALSE(c->Set(Ctx(), ns + "x", "other", "no"));  // must not match ns's walk
    std::string v;
    bool found = false;
    ASSERT_FALSE(c->Get(Ctx(), ns, key, &v, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(v, value);
    std::vector<std::pair<std::string, std::string>> seen;
    ASSERT_FALSE(c->Iterator(Ctx(), ns, [&](const util::Context&, std::string_view k, std::string_view val) {
      seen.emplace_back(k, val);
      return true;
    }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, key);
    EXPECT_EQ(seen[0].second, value);
  }
}

// Writes to all stores first, sleeps once, then checks them all, so the wait does not grow with
// the number of stores.
TEST_F(AllStores, EntriesExpireAfterTheirTimeToLive) {
  // Holds each store's namespace at the store's own index, which is how the second loop finds it
  // again.
  std::vector<std::string> nss;
  for (auto& [name, c] : stores_) {
    SCOPED_TRACE(name);
    nss.push_back(UniqueNS("ttl"));
    // One second leaves time for the existence check just below, and the two-second sleep passes
    // the expiry by a full second.
    ASSERT_FALSE(c->Set(Ctx(), nss.back(), "short", "v", milliseconds(1000)));
    ASSERT_FALSE(c->Set(Ctx(), nss.back(), "forever", "v"));
    ASSERT_FALSE(c->Set(Ctx(), nss.back(), "long", "v", std::chrono::hours(1)));
    bool exists = false;
    ASSERT_FALSE(c->Exists(Ctx(), nss.back(), "short", &exists));
    EXPECT_TRUE(exists);
  }
  std::this_thread::sleep_for(seconds(2));  // one wait shared by all stores
  for (size_t i = 0; i < stores_.size(); ++i) {
    auto& [name, c] = stores_[i];
    SCOPED_TRACE(name);
    // The outputs start with the wrong answers, so the checks fail if Get leaves them untouched.
    std::string v = "stale";
    bool found = true;
    ASSERT_FALSE(c->Get(Ctx(), nss[i], "short", &v, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(v, "");
    bool exists = true;
    ASSERT_FALSE(c->Exists(Ctx(), nss[i], "short", &exists));
    EXPECT_FALSE(exists);
    std::set<std::string> keys;
    // The walk has to leave out the expired entry as well, not only Get and Exists.
    ASSERT_FALSE(c->Iterator(Ctx(), nss[i], [&](const util::Context&, std::string_view k, std::string_view) {
      keys.emplace(k);
      return true;
    }));
    EXPECT_EQ(keys, (std::set<std::string>{"forever", "long"}));
  }
}

TEST_F(AllStores, DeleteAndExists) {
  for (auto& [name, c] : stores_) {
    SCOPED_TRACE(name);
    auto ns = UniqueNS("del");
    // Removing an entry that was never written must succeed.
    EXPECT_FALSE(c->Delete(Ctx(), ns, "missing"));
    bool exists = true;
    ASSERT_FALSE(c->Exists(Ctx(), ns, "k", &exists));
    EXPECT_FALSE(exists);
    ASSERT_FALSE(c->Set(Ctx(), ns, "k", ""));  // an empty value is still an entry
    ASSERT_FALSE(c->Exists(Ctx(), ns, "k", &exists));
    EXPECT_TRUE(exists);
    ASSERT_FALSE(c->Delete(Ctx(), ns, "k"));
    ASSERT_FALSE(c->Exists(Ctx(), ns, "k", &exists));
    EXPECT_FALSE(exists);
  }
}

// The first call returns the value and removes it; the second finds nothing and must clear v,
// which still holds "123456".
TEST_F(AllStores, GetAndDelete) {
  for (auto& [name, c] : stores_) {
    SCOPED_TRACE(name);
    auto ns = UniqueNS("REGISTER_SMS_CODE");
    ASSERT_FALSE(c->Set(Ctx(), ns, "13800000000", "123456"));
    std::string v;
    bool found = false;
    ASSERT_FALSE(c->GetAndDelete(Ctx(), ns, "13800000000", &v, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(v, "123456");
    ASSERT_FALSE(c->GetAndDelete(Ctx(), ns, "13800000000", &v, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(v, "");
  }
}

TEST_F(AllStores, IteratorStripsTheNamespaceAndStopsEarly) {
  for (auto& [name, c] : stores_) {
    SCOPED_TRACE(name);
    auto ns = UniqueNS("user");
    ASSERT_FALSE(c->Set(Ctx(), ns, "1", "one"));
    ASSERT_FALSE(c->Set(Ctx(), ns, "2", "two"));
    // The two neighbours catch a walk that matches too loosely: this one if the delimiter were
    // left out of the prefix, the next if the namespace were searched for anywhere in the key.
    ASSERT_FALSE(c->Set(Ctx(), ns + "x", "3", "other namespace"));
    ASSERT_FALSE(c->Set(Ctx(), "x" + ns, "4", "other namespace"));
    std::map<std::string, std::string> all;
    ASSERT_FALSE(c->Iterator(Ctx(), ns, [&](const util::Context&, std::string_view k, std::string_view v) {
      all.emplace(k, v);
      return true;
    }));
    EXPECT_EQ(all, (std::map<std::string, std::string>{{"1", "one"}, {"2", "two"}}));
    int calls = 0;
    ASSERT_FALSE(c->Iterator(Ctx(), ns, [&](const util::Context&, std::string_view, std::string_view) {
      ++calls;
      return false;
    }));
    // Two entries exist, so a single call shows that returning false ended the walk.
    EXPECT_EQ(calls, 1);
    // The callback may use the cache itself.
    ASSERT_FALSE(c->Iterator(Ctx(), ns, [&](const util::Context& ctx, std::string_view k, std::string_view) {
      // Delete gives an error that tests as true on failure, so the negation continues the walk as
      // long as the deletions succeed. A store that kept a lock during the callback could deadlock
      // here.
      return !c->Delete(ctx, ns, k);
    }));
    calls = 0;
    ASSERT_FALSE(c->Iterator(Ctx(), ns, [&](const util::Context&, std::string_view, std::string_view) {
      ++calls;
      return true;
    }));
    // Nothing is left, so the walk above reached both entries even though each was deleted during
    // its own visit.
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(AllStores, ConcurrentUse) {
  for (auto& [name, c] : stores_) {
    SCOPED_TRACE(name);
    auto ns = UniqueNS("conc");
    std::vector<std::thread> ts;
    // The threads count failures instead of asserting, because a fatal assertion would only leave
    // the lambda. The total is checked after all of them have joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // The thread number is part of the key, so no two threads write the same one: 0-0 up to
          // 3-49.
          auto k = std::to_string(t) + "-" + std::to_string(i);
          std::string v;
          bool found = false;
          // Evaluated from left to right and stopped at the first problem, so one round adds at
          // most one failure, be it an error, a miss or a wrong value.
          if (c->Set(Ctx(), ns, k, k) || c->Get(Ctx(), ns, k, &v, &found) || !found || v != k) ++failures;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    int n = 0;
    ASSERT_FALSE(c->Iterator(Ctx(), ns, [&](const util::Context&, std::string_view, std::string_view) {
      ++n;
      return true;
    }));
    // 4 threads times 50 keys; a lost write would make the count smaller.
    EXPECT_EQ(n, 200);
  }
}

// The in-process store holds at most max_entries: beyond, the entries that expire
// soonest go first (then the oldest), never-expiring ones last.
TEST(MemoryCache, BoundedGivingUpTheSoonestExpiring) {
  // An interval of 0 means no sweeping, so entries leave only because of the bound of 4 or an
  // explicit Delete.
  auto c = cachex::NewMemoryCache(seconds(0), {cachex::WithMaxEntries(4)});
  // Captures c by reference, so it lists whichever store c points to at the time of the call. The
  // assignment of m to c further down relies on this.
  auto keys = [&] {
    std::set<std::string> out;
    EXPECT_FALSE(c->Iterator(Ctx(), "ns", [&](const util::Context&, std::string_view k, std::string_view) {
      out.insert(std::string(k));
      return true;
    }));
    return out;
  };
  // These four fill the store exactly; from here on each new key pushes one out.
  ASSERT_FALSE(c->Set(Ctx(), "ns", "forever-old", "v"));
  ASSERT_FALSE(c->Set(Ctx(), "ns", "hour", "v", seconds(3600)));
  ASSERT_FALSE(c->Set(Ctx(), "ns", "minute", "v", seconds(60)));
  ASSERT_FALSE(c->Set(Ctx(), "ns", "day", "v", seconds(86400)));
  struct Step {
    std::string key;
    std::optional<cachex::Duration> ttl;
    std::set<std::string> left;
  } steps[] = {
      {"forever-new", std::nullopt, {"forever-old", "hour", "day", "forever-new"}},  // minute goes
      {"week", seconds(604800), {"forever-old", "day", "week", "forever-new"}},      // then hour
      {"a", std::nullopt, {"week", "forever-old", "forever-new", "a"}},              // then day
      {"b", std::nullopt, {"forever-old", "forever-new", "a", "b"}},                 // then week
      {"c", std::nullopt, {"forever-new", "a", "b", "c"}},  // only never-expiring ones: the oldest
      // Rewriting a key keeps the count and renews its age.
      {"forever-new", std::nullopt, {"forever-new", "a", "b", "c"}},
      {"d", std::nullopt, {"forever-new", "b", "c", "d"}},
  };
  // The steps build on one another and cannot be reordered. Rewriting forever-new makes a the
  // oldest entry, for instance, which is why d then drives out a.
  for (const auto& st : steps) {
    ASSERT_FALSE(c->Set(Ctx(), "ns", st.key, "v", st.ttl));
    EXPECT_EQ(keys(), st.left) << "after " << st.key;
  }
  // Deleting frees a place.
  ASSERT_FALSE(c->Delete(Ctx(), "ns", "b"));
  // Three entries were left after the deletion, so this one fits without pushing anything out.
  ASSERT_FALSE(c->Set(Ctx(), "ns", "e", "v"));
  EXPECT_EQ(keys(), (std::set<std::string>{"forever-new", "c", "d", "e"}));

  // A full store of never-expiring entries gives up a new expiring one at once.
  ASSERT_FALSE(c->Set(Ctx(), "ns", "brief", "v", seconds(60)));
  EXPECT_EQ(keys(), (std::set<std::string>{"forever-new", "c", "d", "e"}));

  // Many writes stay at the bound, keeping those that live longest.
  auto m = cachex::NewMemoryCache(seconds(0), {cachex::WithMaxEntries(4)});
  // The time to live grows with i, from 60 to 1059 seconds, so each new entry outlasts those
  // already held and the shortest-lived one goes. The last four written remain.
  for (int i = 0; i < 1000; ++i)
    ASSERT_FALSE(m->Set(Ctx(), "ns", "k" + std::to_string(i), "v", seconds(60 + i)));
  c = m;
  EXPECT_EQ(keys(), (std::set<std::string>{"k996", "k997", "k998", "k999"}));

  // 0: no bound.
  auto unbounded = cachex::NewMemoryCache(seconds(0), {cachex::WithMaxEntries(0)});
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(unbounded->Set(Ctx(), "ns", std::to_string(i), "v"));
  int n = 0;
  ASSERT_FALSE(
      unbounded->Iterator(Ctx(), "ns", [&](const util::Context&, std::string_view, std::string_view) {
        ++n;
        return true;
      }));
  EXPECT_EQ(n, 100);
}

TEST(DiskCache, EntriesSurviveAReopen) {
  auto dir = TempDir("reopen");
  {
    auto c = Opened(cachex::NewDiskCache(dir.string(), {}));
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Set(Ctx(), "user", "42", "kept"));
    // Expires while the store is closed, so the reopened store must still honour the expiry saved
    // with the entry.
    ASSERT_FALSE(c->Set(Ctx(), "user", "43", "gone", milliseconds(1)));
    // A second open of the same directory in this process is refused.
    EXPECT_FALSE(cachex::NewDiskCache(dir.string(), {}).ok());
    ASSERT_FALSE(c->Close(Ctx()));
    std::string v;
    bool found = false;
    // The entry exists on disk, but the call must report an error once the store is closed.
    EXPECT_TRUE(c->Get(Ctx(), "user", "42", &v, &found));  // closed
  }
  std::this_thread::sleep_for(milliseconds(5));
  auto c = Opened(cachex::NewDiskCache(dir.string(), {}));
  ASSERT_TRUE(c);
  std::string v;
  bool found = false;
  // Read through a newly opened store, so the value can only have come from the disk.
  ASSERT_FALSE(c->Get(Ctx(), "user", "42", &v, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(v, "kept");
  ASSERT_FALSE(c->Get(Ctx(), "user", "43", &v, &found));
  EXPECT_FALSE(found);
  // Closed first, so that the directory is no longer in use when it is deleted.
  ASSERT_FALSE(c->Close(Ctx()));
  fs::remove_all(dir);
}

TEST(DiskCache, IteratesInAscendingByteOrderAndKeepsLongKeys) {
  auto dir = TempDir("order");
  // A delimiter other than the default shows that the walk strips the configured one.
  auto c = Opened(cachex::NewDiskCache(dir.string(), {cachex::WithDelimiter("|")}));
  ASSERT_TRUE(c);
  // LMDB's default limit for a key is 511 bytes, so a key of 2000 bytes goes well beyond what it
  // takes directly.
  const std::string long_key(2000, 'k');
  for (const auto& k : {std::string("b"), std::string("a"), std::string("c"), long_key}) {
    // The value is "v" and the key's first letter, so the long key is stored with "vk".
    ASSERT_FALSE(c->Set(Ctx(), "jwt", k, "v" + k.substr(0, 1)));
  }
  std::vector<std::string> keys;
  ASSERT_FALSE(c->Iterator(Ctx(), "jwt", [&](const util::Context&, std::string_view k, std::string_view) {
    keys.emplace_back(k);
    return true;
  }));
  // Written as b, a, c and the long key, but returned in byte order. The long key comes last
  // because k sorts after c, and it must come back at full length.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", long_key}));
  std::string v;
  bool found = false;
  ASSERT_FALSE(c->Get(Ctx(), "jwt", long_key, &v, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(v, "vk");
  // Shares its first 2000 bytes with the stored key and must still miss, so long keys may not be
  // told apart by their beginning alone.
  ASSERT_FALSE(c->Get(Ctx(), "jwt", long_key + "x", &v, &found));
  EXPECT_FALSE(found);
  ASSERT_FALSE(c->Delete(Ctx(), "jwt", long_key));
  ASSERT_FALSE(c->Exists(Ctx(), "jwt", long_key, &found));
  EXPECT_FALSE(found);
  ASSERT_FALSE(c->Close(Ctx()));
  fs::remove_all(dir);
}

TEST(DiskCache, OpenFailureIsAnError) {
  auto file = TempDir("file");
  // A regular file takes the place where the store needs a directory.
  std::ofstream(file.string()) << "not a directory";
  std::shared_ptr<cachex::Cacher> c;
  EXPECT_FALSE(cachex::NewDiskCache(file.string(), {}).ok());
  EXPECT_EQ(c, nullptr);
  fs::remove(file);
}

// Reads a key straight from the Redis server of the run's DB.
std::optional<std::string> RawRedisGet(const std::string& key) {
  auto addr = RedisAddr();
  auto colon = addr.rfind(':');
  redisContext* rc = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
  if (!rc || rc->err) return std::nullopt;
  std::optional<std::string> out;
  // A new connection starts in database 0, so the run's database has to be selected before the
  // read.
  auto* sel = static_cast<redisReply*>(redisCommand(rc, "SELECT %lld", static_cast<long long>(RunDB())));
  freeReplyObject(sel);
  // %b takes a pointer and a length, so the key may hold any bytes.
  auto* r = static_cast<redisReply*>(redisCommand(rc, "GET %b", key.data(), key.size()));
  // A missing key gives a nil reply, not a string, and so leaves out empty.
  if (r && r->type == REDIS_REPLY_STRING) out = std::string(r->str, r->len);
  freeReplyObject(r);
  redisFree(rc);
  return out;
}

// Reads the keys over a separate connection, past the cache, to pin down the exact name under
// which the server holds an entry.
TEST(RedisCache, ServerHoldsNamespaceDelimiterKey) {
  REQUIRE_REDIS();
  cachex::RedisOptions ro;
  ro.server.Addr = RedisAddr();
  ro.server.DB = RunDB();
  auto c = cachex::NewRedisCache(ro);
  // The key is fixed, so a fresh ID in the value keeps an entry left by an earlier run from
  // passing as this one.
  auto value = "v-" + util::NewXID();
  ASSERT_FALSE(c->Set(Ctx(), "user", "42", value));
  EXPECT_EQ(RawRedisGet("user:42"), value);
  // The same namespace and key under another delimiter make a second entry, user|42, which leaves
  // user:42 alone.
  auto pipe = cachex::NewRedisCache(ro, {cachex::WithDelimiter("|")});
  ASSERT_FALSE(pipe->Set(Ctx(), "user", "42", value + "|"));
  EXPECT_EQ(RawRedisGet("user|42"), value + "|");
  // Entries outlive the client.
  ASSERT_FALSE(c->Close(Ctx()));
  // A second client with the same settings finds the entry after the first has been closed.
  auto again = cachex::NewRedisCache(ro);
  std::string v;
  bool found = false;
  ASSERT_FALSE(again->Get(Ctx(), "user", "42", &v, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(v, value);
  // The keys are not unique to this run and have no expiry, so the test removes them itself.
  ASSERT_FALSE(again->Delete(Ctx(), "user", "42"));
  ASSERT_FALSE(pipe->Delete(Ctx(), "user", "42"));
  EXPECT_EQ(RawRedisGet("user:42"), std::nullopt);
}

TEST(RedisCache, UnreachableServerFailsTheOperation) {
  cachex::RedisOptions ro;
  // Nothing is expected to listen on port 1. Construction still succeeds, because connections are
  // opened only when an operation needs one.
  ro.server.Addr = "127.0.0.1:1";
  auto c = cachex::NewRedisCache(ro);
  std::string v;
  bool found = true;
  EXPECT_TRUE(c->Get(Ctx(), "user", "42", &v, &found));
  // found started as true, so a failed Get must set it to false as well as return the error.
  EXPECT_FALSE(found);
  EXPECT_TRUE(c->Set(Ctx(), "user", "42", "v"));
  EXPECT_TRUE(c->Iterator(Ctx(), "user", [](auto&, auto, auto) { return true; }));
}

TEST(RedisCache, WrongPasswordFailsTheOperation) {
  REQUIRE_REDIS();
  cachex::RedisOptions ro;
  ro.server.Addr = RedisAddr();
  ro.server.Password = "not-the-password";
  auto c = cachex::NewRedisCache(ro);
  bool exists = false;
  // The refused password must surface as an error, not as an answer that the entry does not exist.
  EXPECT_TRUE(c->Exists(Ctx(), "user", "42", &exists));
}

TEST(NewCache, ChoosesTheStoreFromTheSection) {
  auto dir = TempDir("init");
  cachex::StoreOptions o;
  o.type = "disk";
  // Neither nested nor its parent exists yet, so opening the store has to create the whole path.
  o.disk_path = (dir / "nested" / "cache").string();
  o.delimiter = "/";
  auto c = Opened(cachex::NewCache(o));
  ASSERT_TRUE(c);
  EXPECT_TRUE(fs::is_directory(o.disk_path));
  ASSERT_FALSE(c->Set(Ctx(), "a", "b", "v"));
  ASSERT_FALSE(c->Close(Ctx()));
  EXPECT_TRUE(c->Set(Ctx(), "a", "b", "v"));  // closed

  o.type = "Disk";  // exact match only: anything else is memory
  // disk_path is still set, but the memory store does not use it.
  c = Opened(cachex::NewCache(o));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Set(Ctx(), "a", "b", "v"));

  // A directory that cannot be made is an error.
  std::ofstream((dir / "file").string()) << "x";
  o.type = "disk";
  // The parent is a regular file, so no directory can be created below it.
  o.disk_path = (dir / "file" / "cache").string();
  c.reset();
  EXPECT_FALSE(cachex::NewCache(o).ok());
  EXPECT_EQ(c, nullptr);
  fs::remove_all(dir);
}

}  // namespace
