/*
 * Checks the root test, the text form of the role record and the independence of derived contexts.
 * The root user's ID is shared by the whole process, so the first test sets it back to "root"
 * before it ends.
 */
#include "pkg/auth/auth.h"

#include <gtest/gtest.h>

namespace {

TEST(Auth, EmptyContextAndRootTest) {
  util::Context ctx;
  EXPECT_TRUE(auth::FromUserCache(ctx).role_ids.empty());
  EXPECT_FALSE(auth::FromIsRootUser(ctx));
  EXPECT_TRUE(auth::FromIsRootUser(util::NewUserID(ctx, "root")));
  // The whole ID must match; sharing a prefix with the root ID is not enough.
  EXPECT_FALSE(auth::FromIsRootUser(util::NewUserID(ctx, "rootx")));
  auth::SetRootUserID("admin-1");
  EXPECT_TRUE(auth::FromIsRootUser(util::NewUserID(ctx, "admin-1")));
  EXPECT_FALSE(auth::FromIsRootUser(util::NewUserID(ctx, "root")));
  auth::SetRootUserID("root");
}

TEST(Auth, UserCacheTextForm) {
  EXPECT_EQ(auth::UserCache{}.String(), R"({"rids":[]})");
  EXPECT_EQ((auth::UserCache{{"a", "b"}}).String(), R"({"rids":["a","b"]})");
  EXPECT_EQ(auth::ParseUserCache(R"({"rids":["x"]})").role_ids, std::vector<std::string>{"x"});
  EXPECT_TRUE(auth::ParseUserCache("garbage").role_ids.empty());
}

// Builds a chain in which b comes from a and c from b, then reads all three to show that each kept
// its own roles.
TEST(Auth, DerivingLeavesTheParentUnchanged) {
  util::Context a = auth::NewUserCache(util::NewUserID(util::Context(), "u1"), auth::UserCache{{"r1"}});
  util::Context b = auth::NewIsRootUser(a);
  util::Context c = auth::NewUserCache(b, auth::UserCache{{"r2"}});
  EXPECT_EQ(auth::FromUserCache(a).role_ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(auth::FromUserCache(b).role_ids, std::vector<std::string>{"r1"});  // kept across marking
  EXPECT_EQ(auth::FromUserCache(c).role_ids, std::vector<std::string>{"r2"});
  // The user ID set at the first step survives both later derivations.
  EXPECT_EQ(util::FromUserID(c), "u1");
}

}  // namespace
