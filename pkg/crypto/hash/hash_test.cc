/*
 * Exercises the bcrypt functions and the worker pool through their public interface, mostly at a
 * low cost so that many hashes stay quick. An errors::Err tests true when it holds an error, so
 * EXPECT_FALSE on a call means it succeeded or the password matched. The Hash tests run on the
 * calling thread and cover round trips, refused passwords, malformed stored hashes and the text
 * comparison. The HashPool tests use several threads to check that results reach their own callers
 * and that a full queue refuses work.
 */
#include "pkg/crypto/hash/hash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Tests hash at the lowest cost; one case keeps the default to check the setting.
constexpr int kFast = 4;

// A failure is recorded but does not stop the test; the caller then gets an empty string.
std::string MustHash(std::string_view pw, int cost = kFast) {
  std::string h;
  auto err = hash::GeneratePassword(pw, &h, cost);
  EXPECT_FALSE(err) << err.Message();
  return h;
}

TEST(Hash, RoundTripAtTheDefaultCost) {
  const std::string pw = "e10adc3949ba59abbe56e057f20f883e";  // what the console sends
  std::string h;
  ASSERT_FALSE(hash::GeneratePassword(pw, &h));
  EXPECT_EQ(h.size(), 60u);
  EXPECT_EQ(h.substr(0, 7), "$2b$10$");
  EXPECT_FALSE(hash::CompareHashAndPassword(h, pw));
  // Differs from pw in its last character only.
  EXPECT_TRUE(errors::Is(hash::CompareHashAndPassword(h, "e128ad21e312686f82f7e6b83ee49cb9"),
                         hash::ErrMismatchedHashAndPassword));
  // A fresh salt each time.
  EXPECT_NE(MustHash(pw), MustHash(pw));
}

TEST(Hash, LengthLimitIsRefusedNotCut) {
  // One text exactly at the limit and one a single byte over it.
  const std::string p72(72, 'a'), p73(73, 'a');
  std::string h72 = MustHash(p72);
  EXPECT_FALSE(hash::CompareHashAndPassword(h72, p72));
  std::string h;
  auto err = hash::GeneratePassword(p73, &h, kFast);
  EXPECT_TRUE(errors::Is(err, hash::ErrPasswordTooLong));
  EXPECT_EQ(err.Message(), "password length exceeds 72 bytes");
  // bcrypt itself would read only the first 72 bytes and call this a match.
  EXPECT_TRUE(errors::Is(hash::CompareHashAndPassword(h72, p73), hash::ErrPasswordTooLong));
  // So would a NUL byte cut the text.
  std::string h_ab = MustHash("ab");
  // The explicit length 5 keeps the bytes after the NUL; the bare literal would convert to just
  // "ab", which matches h_ab.
  EXPECT_TRUE(
      errors::Is(hash::CompareHashAndPassword(h_ab, std::string("ab\0cd", 5)), hash::ErrPasswordHasNul));
  EXPECT_TRUE(
      errors::Is(hash::GeneratePassword(std::string("ab\0cd", 5), &h, kFast), hash::ErrPasswordHasNul));
}

TEST(Hash, MalformedStoredHashes) {
  std::string good = MustHash("secret");
  std::string wrong_char = good;
  // The replacement stays within bcrypt's alphabet, so the text passes the format check and fails
  // only when the computed hash is compared.
  wrong_char[59] = wrong_char[59] == 'a' ? 'b' : 'a';
  struct Case {
    std::string stored;
    errors::Err want;
  } cases[] = {
      {"", hash::ErrMalformedHash},
      {"secret", hash::ErrMalformedHash},
      {good.substr(0, 59), hash::ErrMalformedHash},
      {good + "x", hash::ErrMalformedHash},
      {"abJnggxhB/yWI", hash::ErrMalformedHash},                       // DES: reads 8 bytes only
      {"$1$abcdefgh$S8ah8wsU.PamvYpmvx8Z/.", hash::ErrMalformedHash},  // MD5-crypt
      {"$2x$" + good.substr(4), hash::ErrMalformedHash},               // the flawed variant
      {"$2b$99$" + good.substr(7), hash::ErrMalformedHash},            // cost out of range
      {"$2b$10$" + std::string(53, '!'), hash::ErrMalformedHash},
      {wrong_char, hash::ErrMismatchedHashAndPassword},
  };
  for (const auto& c : cases) {
    auto err = hash::CompareHashAndPassword(c.stored, "secret");
    EXPECT_TRUE(errors::Is(err, c.want)) << c.stored << ": " << err.Message();
  }
  // The other sound variants compute the same hash for a plain ASCII password.
  for (const char* variant : {"$2a$", "$2y$"}) {
    // substr(4) drops "$2b$" and keeps the cost, salt and digest.
    EXPECT_FALSE(hash::CompareHashAndPassword(variant + good.substr(4), "secret")) << variant;
  }
}

TEST(Hash, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},         {"root", "root", true}, {"root", "rooT", false},
      {"root", "roo", false}, {"", "x", false},       {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash::ConstantTimeEqual(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Swapped arguments must agree too, as either side may be the shorter one.
    EXPECT_EQ(hash::ConstantTimeEqual(c.b, c.a), c.want);
  }
}

TEST(HashPool, ConcurrentCallersGetTheirOwnResults) {
  // Each of the 8 callers has at most one job in flight, so the queue stays far below 1000 and no
  // call is refused as busy.
  hash::Pool pool({.threads = 2, .max_waiting = 1000, .cost = kFast});
  EXPECT_EQ(pool.DummyHash().substr(0, 7), "$2b$04$");
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        // Unique per thread and round, so a result handed to the wrong caller shows up as a
        // failure.
        std::string pw = "pw-" + std::to_string(i) + "-" + std::to_string(k);
        std::string h;
        if (pool.GeneratePassword(pw, &h)) ++failures;
        if (pool.CompareHashAndPassword(h, pw)) ++failures;
        if (!errors::Is(pool.CompareHashAndPassword(h, pw + "x"), hash::ErrMismatchedHashAndPassword))
          ++failures;
        if (!errors::Is(pool.CompareDummy(pw), hash::ErrMismatchedHashAndPassword)) ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(HashPool, WorkRunsOnWorkersAndTheQueueIsBounded) {
  hash::Pool pool({.threads = 1, .max_waiting = 2, .cost = kFast});
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  ASSERT_FALSE(pool.Run([&] {
    ran_on = std::this_thread::get_id();
    return errors::Err{};
  }));
  EXPECT_NE(ran_on, caller);

  // Hold the only worker, fill the queue, and the next call is refused at once.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  // Run blocks its caller until the job ends, so the holding job needs a thread of its own.
  std::thread holder([&] {
    (void)pool.Run([&] {
      std::unique_lock lk(mu);
      started = true;
      cv.notify_all();
      // Waiting gives up mu but still occupies the pool's only worker.
      cv.wait(lk, [&] { return release; });
      return errors::Err{};
    });
  });
  {
    std::unique_lock lk(mu);
    // Once started is set, the holding job has left the queue; otherwise it could take one of the
    // two places meant for the waiters.
    cv.wait(lk, [&] { return started; });
  }
  std::atomic<int> queued_done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (!pool.Run([] { return errors::Err{}; })) ++queued_done;
    });
  }
  while (pool.Waiting() < 2) std::this_thread::yield();
  // Two jobs wait and max_waiting is 2, so Run refuses before any hashing, and CompareDummy passes
  // that error on instead of a mismatch.
  auto busy = pool.CompareDummy("x");
  EXPECT_TRUE(errors::Is(busy, hash::ErrPoolBusy));
  EXPECT_EQ(busy.Message(), "too many password checks waiting");
  {
    // Setting the flag under mu keeps the holding job from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // Both queued jobs must still run once the worker is free; joining first makes the count final.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(queued_done.load(), 2);
}

}  // namespace
