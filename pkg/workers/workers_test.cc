#include "pkg/workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace workers {
namespace {

// Every job of a batch runs once before Run returns, also with batches of several
// callers at once and with more jobs than threads; an empty batch returns at once.
TEST(PoolTest, RunsEveryJobOfEachBatch) {
  Pool pool(2);
  pool.Run(0, [](size_t) { FAIL() << "no job in an empty batch"; });
  std::vector<std::thread> callers;
  std::vector<std::vector<int>> seen(3, std::vector<int>(50, 0));
  for (size_t c = 0; c < seen.size(); ++c)
    callers.emplace_back([&, c] { pool.Run(seen[c].size(), [&, c](size_t i) { ++seen[c][i]; }); });
  for (auto& t : callers) t.join();
  for (const auto& batch : seen)
    for (int runs : batch) EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace workers
