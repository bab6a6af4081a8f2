/*
 * Checks how ParseUserID turns a request's token into a subject and what it leaves in the request
 * context. The fixture builds an Auther and a Login over in-memory caches; tests mint tokens with
 * Token, send them through Run, then look at the error, the subject and the context. The
 * configuration is process-wide, so the fixture saves and restores it around each test. Refusals
 * carry an error record that errors::As can extract, while undecodable subjects and store failures
 * do not. A last test runs the RBAC module's lifecycle calls with a null argument.
 */
#include "internal/mods/rbac/biz/login.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/mods/rbac/module.h"
#include "pkg/cachex/cachex.h"
#include "pkg/http/context.h"
#include "pkg/jwtx/jwtx.h"

namespace {

util::Context Ctx() { return util::Background(); }

class ParseUserIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before the lines below change the global configuration, so that one test's settings
    // do not leak into the next.
    saved_ = config::C();
    config::C().General.Root.ID = "root";
    config::C().Middleware.Auth.Disable = false;
    auth_ = jwtx::New(jwtx::NewStoreWithCache(cachex::NewMemoryCache(std::chrono::seconds(60))),
                      {jwtx::SetSigningKey("test-key")});
    login_ = std::make_shared<rbac::Login>(cachex::NewMemoryCache(std::chrono::seconds(60)), auth_);
  }
  void TearDown() override { config::C() = saved_; }

  std::string Token(const std::string& subject) {
    jwtx::TokenInfo ti;
    // EXPECT rather than ASSERT: the ASSERT macros need a function that returns void.
    EXPECT_FALSE(auth_->GenerateToken(Ctx(), subject, &ti));
    return ti.access_token;
  }

  // Runs ParseUserID on a request with the given Authorization header.
  errors::Err Run(const std::string& authorization, std::string* subject, util::Context* ctx_after,
                  const std::string& target = "/api/v1/current/user") {
    http::Request req;
    req.method = "GET";
    req.target = target;
    auto q = target.find('?');
    // Without a '?' q is npos and substr takes the whole target. With "/a?x=1" the path is "/a"
    // and raw_query "x=1".
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
    http::Response res;
    http::Ctx c(req, res);
    // A known trace ID lets the tests see that ParseUserID keeps what the context already held.
    c.ctx = util::NewTraceID(Ctx(), "T1");
    auto err = login_->ParseUserID(c, subject);
    *ctx_after = c.ctx;
    return err;
  }

  static void ExpectInvalidAccessToken(const errors::Err& err) {
    // A failed ASSERT leaves this helper, not the calling test; here it keeps the code below from
    // using a missing record.
    ASSERT_TRUE(err);
    auto rec = errors::As(err);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->id, "com.invalid.token");
    EXPECT_EQ(rec->code, 401);
    EXPECT_EQ(rec->detail, "Invalid access token");
  }

  config::Config saved_;
  std::shared_ptr<jwtx::Auther> auth_;
  std::shared_ptr<rbac::Login> login_;
};

TEST_F(ParseUserIDTest, DisabledAuthenticationActsAsRootWithoutAToken) {
  config::C().Middleware.Auth.Disable = true;
  config::C().General.Root.ID = "the-root";
  std::string sub;
  util::Context after;
  ASSERT_FALSE(Run("", &sub, &after));
  EXPECT_EQ(sub, R"({"id":"the-root","type":"SYSTEM"})");
  // The request's context is left as it was; the authentication step sets the user.
  EXPECT_EQ(util::FromTraceID(after), "T1");
  EXPECT_EQ(util::FromUserToken(after), "");
  EXPECT_FALSE(after.state().root);
}

TEST_F(ParseUserIDTest, RootTokenPasses) {
  const std::string subject = R"({"id":"root","type":"SYSTEM"})";
  auto tok = Token(subject);
  // Both pairs must deduce to the same type for the braced list to compile, hence the explicit
  // std::string. The same token travels once in the header and once in the query.
  for (const auto& [header, target] :
       {std::pair{"Bearer " + tok, std::string("/api/v1/current/user")},
        std::pair{std::string(), "/api/v1/current/user?accessToken=" + tok}}) {
    std::string sub;
    util::Context after;
    ASSERT_FALSE(Run(header, &sub, &after, target));
    EXPECT_EQ(sub, subject);
    EXPECT_EQ(util::FromUserToken(after), tok);
    EXPECT_TRUE(after.state().root);
    EXPECT_EQ(util::FromTraceID(after), "T1");
  }
}

TEST_F(ParseUserIDTest, RefusedRequests) {
  auto root = Token(R"({"id":"root","type":"SYSTEM"})");
  // Its subject differs from the root token's, so revoking it leaves alone the token that the
  // tampered one is made from.
  auto revoked = Token(R"({"id":"root","type":"APP"})");
  ASSERT_FALSE(auth_->DestroyToken(Ctx(), revoked));
  std::string tampered = root;
  // Not the last character: in unpadded base64url that one can hold spare bits, and changing it
  // might decode to the same bytes.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, header;
  };
  for (const auto& c : std::vector<Case>{
           {"no token", ""},
           {"empty bearer", "Bearer "},
           {"tampered", "Bearer " + tampered},
           {"revoked", "Bearer " + revoked},
           {"console user", "Bearer " + Token(R"({"id":"u1","type":"SYSTEM"})")},
           {"customer", "Bearer " + Token(R"({"id":"42","type":"APP"})")},
           {"root id with different case", "Bearer " + Token(R"({"id":"Root","type":"SYSTEM"})")},
       }) {
    SCOPED_TRACE(c.name);
    // A preset value shows that a refusal does not write to the subject.
    std::string sub = "unchanged";
    util::Context after;
    ExpectInvalidAccessToken(Run(c.header, &sub, &after));
    EXPECT_EQ(sub, "unchanged");
    EXPECT_EQ(util::FromUserToken(after), "");
    EXPECT_FALSE(after.state().root);
  }
}

TEST_F(ParseUserIDTest, UndecodableSubjectIsAnError) {
  std::string sub;
  util::Context after;
  auto err = Run("Bearer " + Token("not json"), &sub, &after);
  ASSERT_TRUE(err);
  EXPECT_FALSE(errors::As(err));  // a plain failure, not a record
  // Valid JSON this time, but the id is a number instead of a text.
  err = Run("Bearer " + Token(R"({"id":7,"type":"SYSTEM"})"), &sub, &after);
  ASSERT_TRUE(err);
}

TEST_F(ParseUserIDTest, StoreFailurePassesThrough) {
  // A token store whose cache is gone fails with its own error, not invalid-token.
  cachex::RedisOptions ro;
  ro.addr = "127.0.0.1:1";
  // Token still expects success with this store, so the error asserted below has to come from
  // parsing the token, not from making it.
  auth_ = jwtx::New(jwtx::NewStoreWithCache(cachex::NewRedisCache(ro)), {jwtx::SetSigningKey("test-key")});
  login_ = std::make_shared<rbac::Login>(cachex::NewMemoryCache(std::chrono::seconds(60)), auth_);
  std::string sub;
  util::Context after;
  auto err = Run("Bearer " + Token(R"({"id":"root","type":"SYSTEM"})"), &sub, &after);
  ASSERT_TRUE(err);
  EXPECT_FALSE(errors::As(err));
}

TEST(RBACModule, LifecycleWithoutTables) {
  rbac::RBAC m(nullptr);
  EXPECT_FALSE(m.Init(Ctx()));
  EXPECT_FALSE(m.AutoMigrate(Ctx()));
  EXPECT_FALSE(m.Release(Ctx()));
}

}  // namespace
