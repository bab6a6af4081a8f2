/*
 * Checks that deriving a context leaves its parent alone, and that identifiers from NewXID have
 * the right form, sort by creation and stay unique across threads.
 */
#include "pkg/util/context.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

TEST(Context, EmptyContext) {
  util::Context ctx;
  EXPECT_EQ(util::FromUserID(ctx), "");
  EXPECT_EQ(util::FromTraceID(ctx), "");
}

TEST(Context, DerivingLeavesTheParentUnchanged) {
  util::Context a = util::NewTraceID(util::Context(), "T1");
  util::Context b = util::NewTag(a, "request");
  EXPECT_EQ(util::FromTag(a), "");
  EXPECT_EQ(util::FromTag(b), "request");
  EXPECT_EQ(util::FromTraceID(b), "T1");
}

TEST(XID, FormatAndOrder) {
  std::string a = util::NewXID(), b = util::NewXID();
  ASSERT_EQ(a.size(), 20u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << a;
  EXPECT_LT(a, b);
  // Six symbols hold 30 bits, all from the 32-bit seconds at the top, so this prefix changes once
  // every four seconds.
  EXPECT_EQ(a.substr(0, 6), b.substr(0, 6));  // same second, same machine: same leading symbols
}

TEST(XID, UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> out(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Each thread fills only its own slot of a vector sized beforehand, so no lock is needed.
      for (int i = 0; i < 5000; ++i) out[t].push_back(util::NewXID());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : out) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 20000u);
}

}  // namespace
