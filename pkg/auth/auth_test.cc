/*
 * Checks the root test, the JSON forms of both records and the derivation of contexts. The root
 * user's ID is process-wide state, so the test that changes it also puts it back for the tests
 * that follow. The subject cases run from one table, in which an error text marks the inputs that
 * must fail.
 */
#include "pkg/auth/auth.h"

#include <gtest/gtest.h>

namespace {

TEST(Auth, EmptyContextAndRootTest) {
  util::Context ctx;
  EXPECT_TRUE(auth::FromUserCache(ctx).role_ids.empty());
  EXPECT_FALSE(auth::FromIsRootUser(ctx));
  EXPECT_TRUE(auth::FromIsRootUser(util::NewUserID(ctx, "root")));
  EXPECT_FALSE(auth::FromIsRootUser(util::NewUserID(ctx, "rootx")));
  auth::SetRootUserID("admin-1");
  EXPECT_TRUE(auth::FromIsRootUser(util::NewUserID(ctx, "admin-1")));
  EXPECT_FALSE(auth::FromIsRootUser(util::NewUserID(ctx, "root")));
  auth::SetRootUserID("root");
}

TEST(Auth, UserCacheTextForm) {
  EXPECT_EQ(auth::UserCache{}.String(), R"({"rids":[]})");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((auth::UserCache{{"a", "b"}}).String(), R"({"rids":["a","b"]})");
  EXPECT_EQ(auth::ParseUserCache(R"({"rids":["x"]})").role_ids, std::vector<std::string>{"x"});
  EXPECT_TRUE(auth::ParseUserCache("garbage").role_ids.empty());
}

TEST(Auth, SubjectTextForm) {
  EXPECT_EQ(auth::SubjectText("u1", auth::kSystemSubject), R"({"id":"u1","type":"SYSTEM"})");
  struct Case {
    std::string text, id, type, error;  // error empty: decoded
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":"u1","type":"APP"})", "u1", "APP", ""},
           {R"({"id":"u1"})", "u1", "", ""},
           {R"({"id":null,"type":"SYSTEM","extra":1})", "", "SYSTEM", ""},
           {R"({"id":7,"type":"APP"})", "", "", "invalid token subject: id is not a text"},
           {R"({"id":"u1","type":[]})", "", "", "invalid token subject: type is not a text"},
           {R"(["u1"])", "", "", "invalid token subject: not an object"},
       }) {
    auto r = auth::ParseSubject(c.text);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT leaves the test here, so err() is never read from a successful
      // result.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.err().Message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->type, c.type);
  }
  // Malformed JSON puts Boost's own wording after the prefix, so only the failure is checked.
  EXPECT_FALSE(auth::ParseSubject("{").ok());
}

TEST(Auth, DerivingLeavesTheParentUnchanged) {
  util::Context a = auth::NewUserCache(util::NewUserID(util::Context(), "u1"), auth::UserCache{{"r1"}});
  util::Context b = auth::NewIsRootUser(a);
  // Here b already has a record, so this takes the copying branch of WithAccess: a and b must
  // still show r1.
  util::Context c = auth::NewUserCache(b, auth::UserCache{{"r2"}});
  EXPECT_EQ(auth::FromUserCache(a).role_ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(auth::FromUserCache(b).role_ids, std::vector<std::string>{"r1"});  // kept across marking
  EXPECT_EQ(auth::FromUserCache(c).role_ids, std::vector<std::string>{"r2"});
  EXPECT_EQ(util::FromUserID(c), "u1");
}

}  // namespace
