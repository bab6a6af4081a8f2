#include "pkg/periodic/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace periodic {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The runs repeat, the first one at once only when asked.
TEST(RunnerTest, RunsRepeat) {
  for (First first : {First::kAfterInterval, First::kAtOnce}) {
    std::latch three(3);
    std::atomic<int> runs{0};
    Runner r(
        milliseconds(1),
        [&] {
          if (runs.fetch_add(1) < 3) three.count_down();
        },
        first);
    three.wait();
    r.Stop();
    const int seen = runs.load();
    EXPECT_GE(seen, 3);
    EXPECT_EQ(runs.load(), seen) << "no run after Stop";
  }
}

// Stop wakes a long wait; a first run at once comes before it; destruction joins.
TEST(RunnerTest, StopIsPromptAndFinal) {
  std::atomic<int> runs{0};
  {
    Runner r(hours(1), [&] { ++runs; });
    r.Stop();
    r.Stop();                                   // again: nothing more to do
    r.Start(milliseconds(1), [&] { ++runs; });  // a stopped runner stays stopped
  }
  EXPECT_EQ(runs.load(), 0);

  std::latch ran(1);
  {
    Runner r(
        hours(1),
        [&] {
          ++runs;
          ran.count_down();
        },
        First::kAtOnce);
    ran.wait();
  }  // the destructor stops the hour's wait and joins
  EXPECT_EQ(runs.load(), 1);

  Runner idle;  // never started: stopping it is a no-op
  idle.Stop();
}

// Start runs once only; Stop from several threads returns for each once the thread is gone.
TEST(RunnerTest, StartOnceStopFromManyThreads) {
  std::atomic<int> runs{0};
  Runner r;
  std::latch ran(1);
  r.Start(
      hours(1),
      [&] {
        ++runs;
        ran.count_down();
      },
      First::kAtOnce);
  r.Start(
      hours(1), [&] { runs += 100; }, First::kAtOnce);  // begun already: ignored
  ran.wait();
  std::thread a([&] { r.Stop(); }), b([&] { r.Stop(); });
  a.join();
  b.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace periodic
