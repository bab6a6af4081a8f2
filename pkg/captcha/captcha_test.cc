/*
 * Exercises the captcha operations over both stores, then the memory store's expiry and bounds,
 * and finally the drawn PNGs. The parameterized tests run once per store and read the expected
 * digits straight from it, since Create hands back only the identifier. Time in the expiry tests
 * moves only when a test advances its fake clock, so they never sleep. Images are decoded again
 * with libpng and judged by size and share of dark pixels, because the drawing is random. An error
 * converts to true, which is why success is written as EXPECT_FALSE or ASSERT_FALSE.
 */
#include "pkg/captcha/captcha.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 1000h;
  std::function<Clock::time_point()> Fn() {
    // The function holds a pointer to this clock, so a later change of t is seen at the next call.
    // The clock must outlive the store that uses it.
    return [this] { return t; };
  }
};

// Reads the store directly with Get, which leaves the captcha held, so a test can look first and
// verify afterwards. An empty string means not held.
std::string Digits(captcha::Store& s, const std::string& id) {
  std::string d;
  bool found = false;
  EXPECT_FALSE(s.Get(id, &d, &found));
  return found ? d : "";
}

bool Verify(captcha::Captcha& c, std::string_view id, std::string_view code) {
  // Starts as true so that a Verify which left the result unset would fail the tests that expect
  // false.
  bool ok = true;
  EXPECT_FALSE(c.Verify(id, code, &ok));
  return ok;
}

// A code of the same length that differs in the first digit only: "4071" becomes "5071", and a
// leading 9 wraps to 0. Needs at least one digit.
std::string Wrong(const std::string& digits) {
  std::string w = digits;
  w[0] = w[0] == '9' ? '0' : static_cast<char>(w[0] + 1);
  return w;
}

// The store operations hold for both stores: in memory, and in Redis when the test
// server is known (a key prefix of this run's own, for the server is shared).
class Stores : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      store = captcha::NewMemoryStore();
      return;
    }
    const char* addr = std::getenv("QUENDO_TEST_REDIS_ADDR");
    if (!addr) {
      const char* ci = std::getenv("CI");
      // In CI a missing address is a failure, so the Redis half cannot drop out unnoticed;
      // elsewhere it is only skipped.
      if (ci && std::string(ci) == "true") FAIL() << "QUENDO_TEST_REDIS_ADDR is not set";
      GTEST_SKIP() << "QUENDO_TEST_REDIS_ADDR is not set";
    }
    redis = addr;
    // The process id alone could repeat on another machine using the same server, so a random
    // number is added.
    prefix =
        "captcha-test:" + std::to_string(::getpid()) + ":" + std::to_string(std::random_device{}()) + ":";
    store = captcha::NewRedisStore({.redis = {.server = {.Addr = redis}}, .key_prefix = prefix});
  }
  std::shared_ptr<captcha::Store> store;
  std::string redis, prefix;
};
// The parameter itself becomes the end of each test's name, so a failure shows which store it came
// from.
INSTANTIATE_TEST_SUITE_P(Captcha, Stores, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

TEST_P(Stores, Lifecycle) {
  captcha::Captcha c(store);
  std::string id;
  ASSERT_FALSE(c.Create(4, &id));
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  std::string digits = Digits(*store, id);
  ASSERT_EQ(digits.size(), 4u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);

  std::string png;
  EXPECT_FALSE(c.WriteImage(id, 400, 160, &png));
  EXPECT_FALSE(c.WriteImage(id, 400, 160, &png));  // drawing does not use it up

  EXPECT_TRUE(Verify(c, id, digits));
  EXPECT_FALSE(Verify(c, id, digits));  // one verification each
  EXPECT_TRUE(errors::Is(c.WriteImage(id, 400, 160, &png), captcha::ErrNotFound));
  bool reloaded = true;
  ASSERT_FALSE(c.Reload(id, &reloaded));
  EXPECT_FALSE(reloaded);

  // A wrong answer uses the captcha up as well.
  ASSERT_FALSE(c.Create(4, &id));
  digits = Digits(*store, id);
  EXPECT_FALSE(Verify(c, id, Wrong(digits)));
  EXPECT_FALSE(Verify(c, id, digits));
  ASSERT_FALSE(c.Create(4, &id));
  // An empty code is an answer too: it is refused, and the captcha is gone from the store
  // afterwards.
  EXPECT_FALSE(Verify(c, id, ""));
  EXPECT_EQ(Digits(*store, id), "");
}

TEST_P(Stores, UnknownAndMalformedIdentifiers) {
  captcha::Captcha c(store);
  std::string id;
  ASSERT_FALSE(c.Create(4, &id));
  // The first has the right shape but was not issued, so it goes as far as the store. The others
  // fail the shape check: empty, 21 characters, 19 characters, and 20 characters outside the
  // alphabet.
  const std::vector<std::string> bad_ids = {"aaaaaaaaaaaaaaaaaaaa", "", id + "0", id.substr(1),
                                            "ZZZZZZZZZZZZZZZZZZZZ"};
  for (const auto& bad : bad_ids) {
    std::string png;
    bool reloaded = true;
    EXPECT_TRUE(errors::Is(c.WriteImage(bad, 400, 160, &png), captcha::ErrNotFound)) << bad;
    EXPECT_EQ(c.WriteImage(bad, 400, 160, &png).Message(), "captcha not found");
    EXPECT_FALSE(c.Reload(bad, &reloaded));
    EXPECT_FALSE(reloaded);
    EXPECT_FALSE(Verify(c, bad, "1234"));
  }
  EXPECT_NE(Digits(*store, id), "");  // the real one is untouched
}

TEST_P(Stores, ReloadDrawsNewDigitsOfTheSameLength) {
  captcha::Captcha c(store);
  std::string id;
  ASSERT_FALSE(c.Create(16, &id));  // 16 digits: a repeat by chance is out of the question
  std::string before = Digits(*store, id);
  bool reloaded = false;
  ASSERT_FALSE(c.Reload(id, &reloaded));
  EXPECT_TRUE(reloaded);
  std::string after = Digits(*store, id);
  EXPECT_EQ(after.size(), 16u);
  EXPECT_NE(after, before);
  // The digits from before the reload no longer count, even though the identifier is the same.
  EXPECT_FALSE(Verify(c, id, before));
}

// Everyone told of an issued captcha learns the digits the store holds, on reload too.
TEST_P(Stores, IssueHookSeesTheHeldDigitsAndRedisKeysExpire) {
  std::string seen_id, seen;
  // The hook copies both views into strings, because the digits it is shown are a local of Create
  // or Reload and end with that call.
  captcha::Captcha c(store, {.expiry = 3s, .on_issue = [&](std::string_view id, std::string_view d) {
                               seen_id = id;
                               seen = d;
                             }});
  std::string id;
  ASSERT_FALSE(c.Create(6, &id));
  EXPECT_EQ(seen_id, id);
  EXPECT_EQ(seen, Digits(*store, id));
  bool reloaded = false;
  ASSERT_FALSE(c.Reload(id, &reloaded));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(seen, Digits(*store, id));
  if (GetParam() != "redis") return;
  redisx::Pool raw({.server = {.Addr = redis}});
  redisx::Reply r;
  // Asks the server itself for the key's remaining life in milliseconds. A key without expiry
  // gives -1 and a missing key -2, so a positive value shows that the expiry was set, and 3s
  // allows at most 3000.
  ASSERT_FALSE(raw.Do({"PTTL", prefix + id}, &r));
  const long long ttl = r->integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 3000);
}

TEST(Captcha, LengthLimits) {
  captcha::Captcha c(captcha::NewMemoryStore());
  std::string id;
  // The values just outside the range and, below, both of its ends.
  for (int n : {0, -1, 17}) EXPECT_TRUE(c.Create(n, &id)) << n;
  for (int n : {1, 16}) EXPECT_FALSE(c.Create(n, &id)) << n;
}

TEST(Captcha, ExpiryFollowsTheClockAndReloadRestartsIt) {
  FakeClock clock;
  auto store = captcha::NewMemoryStore({.now = clock.Fn()});
  captcha::Captcha c(store, {.expiry = 10min});
  std::string id;
  ASSERT_FALSE(c.Create(4, &id));
  // Issued at 0:00 and reloaded at 9:59, the captcha now lasts until 19:59. It is still held at
  // 19:58, which it would not be without the restart, and gone at exactly 19:59.
  clock.t += 10min - 1s;
  EXPECT_NE(Digits(*store, id), "");
  bool reloaded = false;
  ASSERT_FALSE(c.Reload(id, &reloaded));
  ASSERT_TRUE(reloaded);
  clock.t += 10min - 1s;
  std::string digits = Digits(*store, id);
  EXPECT_NE(digits, "");
  clock.t += 1s;
  EXPECT_EQ(Digits(*store, id), "");
  EXPECT_FALSE(Verify(c, id, digits));
  std::string png;
  EXPECT_TRUE(errors::Is(c.WriteImage(id, 400, 160, &png), captcha::ErrNotFound));
}

TEST(Captcha, BoundDropsExpiredThenOldest) {
  FakeClock clock;
  // A single shard makes the eviction order predictable, since each shard evicts only among its
  // own captchas.
  auto store = captcha::NewMemoryStore({.max_entries = 3, .shards = 1, .now = clock.Fn()});
  captcha::Captcha c(store, {.expiry = 10min});
  std::string a, b, d, e, f;
  ASSERT_FALSE(c.Create(4, &a));
  clock.t += 6min;
  ASSERT_FALSE(c.Create(4, &b));
  ASSERT_FALSE(c.Create(4, &d));
  // Now minute 11: a ended at minute 10, while b and d, issued at minute 6, last until 16.
  // Creating e therefore has to drop a and no live captcha.
  clock.t += 5min;  // a has expired
  ASSERT_FALSE(c.Create(4, &e));
  EXPECT_EQ(Digits(*store, a), "");
  for (const auto& id : {b, d, e}) EXPECT_NE(Digits(*store, id), "");
  // Full of live captchas: a reload makes b the newest, so d is the oldest to go.
  bool reloaded = false;
  ASSERT_FALSE(c.Reload(b, &reloaded));
  ASSERT_FALSE(c.Create(4, &f));
  EXPECT_EQ(Digits(*store, d), "");
  for (const auto& id : {b, e, f}) EXPECT_NE(Digits(*store, id), "");
}

TEST(Captcha, ShardedBoundIsNeverExceeded) {
  // More shards are asked for than captchas allowed. One place in each of 16 shards would already
  // hold up to 16, well over the bound of 5.
  auto store = captcha::NewMemoryStore({.max_entries = 5, .shards = 16});
  captcha::Captcha c(store);
  std::vector<std::string> ids(200);
  for (auto& id : ids) ASSERT_FALSE(c.Create(4, &id));
  size_t held = 0;
  for (const auto& id : ids) held += !Digits(*store, id).empty();
  EXPECT_GE(held, 1u);
  EXPECT_LE(held, 5u);
  EXPECT_NE(Digits(*store, ids.back()), "");  // the newest is always held
}

TEST_P(Stores, ConcurrentVerificationsOfOneCaptchaSucceedOnce) {
  captcha::Captcha c(store);
  std::string id;
  ASSERT_FALSE(c.Create(4, &id));
  const std::string digits = Digits(*store, id);
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // All threads send the right code, so only Take's single step decides who wins. Each has its
    // own ok, and the shared count is atomic.
    ts.emplace_back([&] {
      bool ok = false;
      if (!c.Verify(id, digits, &ok) && ok) ++wins;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
}

// Decodes a PNG with libpng into 8-bit RGB.
bool Decode(const std::string& png, png_uint_32* w, png_uint_32* h, std::vector<png_byte>* rgb) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return false;
  // libpng's simplified reader wants the output format set between begin and finish, and the
  // buffer size below is computed from it.
  img.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr)) return false;
  *w = img.width;
  *h = img.height;
  return true;
}

TEST(CaptchaImage, IsAValidPNGOfTheAskedSizeWithInkOnIt) {
  struct Case {
    const char* digits;
    // The last case is the tightest: 16 digits, the longest captcha, in 120 pixels leave 7.5
    // pixels for each.
    int w, h;
  } cases[] = {{"0123", 400, 160}, {"456789", 400, 160}, {"7", 200, 80}, {"0000000000000000", 120, 40}};
  for (const auto& c : cases) {
    std::string png;
    ASSERT_FALSE(captcha::RenderPNG(c.digits, c.w, c.h, &png)) << c.digits;
    png_uint_32 w = 0, h = 0;
    std::vector<png_byte> rgb;
    ASSERT_TRUE(Decode(png, &w, &h, &rgb)) << c.digits;
    EXPECT_EQ(w, static_cast<png_uint_32>(c.w));
    EXPECT_EQ(h, static_cast<png_uint_32>(c.h));
    // The background is pale and the ink dark: a blank or all-ink picture fails this.
    size_t dark = 0;
    // Dark means a channel average below 128. Ink channels reach at most 0.45, about 115, and the
    // plain background starts at 0.86, about 219, so the two fall on opposite sides.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) dark += rgb[i] + rgb[i + 1] + rgb[i + 2] < 3 * 128;
    double share = static_cast<double>(dark) / (w * h);
    // At 400 x 160 there are 64000 pixels, so between 1920 and 38400 of them must be dark.
    EXPECT_GT(share, 0.03) << c.digits;
    EXPECT_LT(share, 0.6) << c.digits;
  }
}

TEST(CaptchaImage, Refusals) {
  std::string png;
  struct Case {
    const char* digits;
    int w, h;
    const char* want;
  } cases[] = {
      {"12", 0, 160, "captcha image size 0x160 out of range 1..4096"},
      {"12", 400, -1, "captcha image size 400x-1 out of range 1..4096"},
      {"12", 5000, 160, "captcha image size 5000x160 out of range 1..4096"},
      {"", 400, 160, "captcha digits \"\" are not decimal digits"},
      {"12a", 400, 160, "captcha digits \"12a\" are not decimal digits"},
  };
  for (const auto& c : cases) {
    auto err = captcha::RenderPNG(c.digits, c.w, c.h, &png);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  // Through the component, for a captcha that is held.
  captcha::Captcha cap(captcha::NewMemoryStore());
  std::string id;
  ASSERT_FALSE(cap.Create(4, &id));
  // The captcha has to be held, because WriteImage looks it up before drawing and would otherwise
  // return ErrNotFound instead of the size error.
  EXPECT_EQ(cap.WriteImage(id, 0, 0, &png).Message(), "captcha image size 0x0 out of range 1..4096");
}

}  // namespace
