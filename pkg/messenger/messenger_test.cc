/*
 * Tests the code exchange against FakePlatform on loopback, against endpoints that cannot work,
 * and against a TLS server with a self-signed certificate; ParseSession is also fed literal texts
 * without a network. The fake chooses its answer by the code it receives and remembers used codes,
 * so the order of calls within a test matters. Failures are checked by kind with errors::Is, and
 * in one test also for what their texts must not contain.
 */
#include "pkg/messenger/messenger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/messenger/testing/fake_platform.h"

namespace messenger {
namespace {

Options For(const testing::FakePlatform& fake) {
  Options o;
  o.app_id = "wx-app";
  // The & and = would split the query if the secret went out unescaped.
  o.app_secret = "top&secret=1";
  o.session_url = fake.URL();
  // Short, so that the fake's "slow" code, which holds its answer for up to 30 seconds, runs into
  // the timeout quickly.
  o.timeout = std::chrono::milliseconds(500);
  return o;
}

TEST(MessengerTest, ExchangesCodeWithEscapedQuery) {
  testing::FakePlatform fake;
  Client c(For(fake));
  // The fake strips "ok-" and builds its answer from the rest, "a b&c", so the openid matches only
  // if the space and the & survive escaping and unescaping.
  auto s = c.CodeToSession("ok-a b&c");
  ASSERT_TRUE(s.ok()) << s.err().Message();
  EXPECT_EQ(s->openid, "o-a b&c");
  EXPECT_EQ(s->unionid, "u-a b&c");
  EXPECT_EQ(s->session_key, testing::FakePlatform::SessionKey("a b&c"));
  ASSERT_EQ(fake.Queries().size(), 1u);
  EXPECT_EQ(fake.Queries()[0],
            "appid=wx-app&secret=top%26secret%3D1&js_code=ok-a%20b%26c&grant_type=authorization_code");
}

// Every way the exchange can go wrong falls into one of two kinds, and no error text
// carries the secret, the code or a session key.
TEST(MessengerTest, FailuresByKind) {
  testing::FakePlatform fake;
  Client c(For(fake));
  // Spends the code, so that the first case in the table gets the fake's answer for a used one.
  ASSERT_TRUE(c.CodeToSession("ok-used").ok());
  const struct {
    std::string code;
    const errors::Err* kind;
  } cases[] = {
      {"ok-used", &ErrRejected}, {"refused", &ErrRejected},    {"noopenid", &ErrRejected},
      {"slow", &ErrUnavailable}, {"garbage", &ErrUnavailable}, {"e500", &ErrUnavailable},
      {"huge", &ErrUnavailable},
  };
  // "e500" carries a well-formed session and fails by its status alone; "huge" sends 1 MiB against
  // the default limit of 65536 bytes.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    auto s = c.CodeToSession(tc.code);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(errors::Is(s.err(), *tc.kind)) << s.err().Message();
    const std::string text = s.err().Verbose();
    // "secret=1" is the tail of the raw app secret, "js_code" would give away a quoted URL, and
    // "sk-" begins the session keys the fake hands out.
    EXPECT_EQ(text.find("secret=1"), std::string::npos);
    EXPECT_EQ(text.find("js_code"), std::string::npos);
    EXPECT_EQ(text.find("sk-"), std::string::npos);
  }
  // The handles that timed out or were cut off are fit for the next exchange.
  auto again = c.CodeToSession("ok-after");
  // This code has not been used before, so the fake accepts it; the client is the one that went
  // through the failures above.
  ASSERT_TRUE(again.ok()) << again.err().Message();
  EXPECT_EQ(again->openid, "o-after");
}

TEST(MessengerTest, UnreachableAndUnsupportedEndpoints) {
  // The first address should have no listener on port 1; the other two fail because the client
  // allows only the http and https schemes.
  for (std::string url : {"http://127.0.0.1:1/sns/jscode2session", "file:///etc/passwd",
                          "ftp://127.0.0.1/sns/jscode2session"}) {
    SCOPED_TRACE(url);
    Options o;
    o.app_id = "wx-app";
    o.session_url = url;
    o.timeout = std::chrono::milliseconds(500);
    auto s = Client(o).CodeToSession("ok-x");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(errors::Is(s.err(), ErrUnavailable)) << s.err().Message();
  }
}

// A platform whose certificate no trusted authority signed is not believed.
TEST(MessengerTest, UntrustedCertificateIsRefused) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("messenger-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                          key + " -out " + cert + " >/dev/null 2>&1";
  // Needs the openssl tool on the path; its output is discarded, so a failure shows only as a
  // nonzero status.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  http::ServerOptions so;
  // Port 0 lets the system pick a free one, which Port() reports for the URL below.
  so.addr = "127.0.0.1:0";
  so.threads = 1;
  so.cert_file = cert;
  so.key_file = key;
  // The handler would answer with a valid session, so the exchange can fail only before the answer
  // is read.
  http::Server server(so, [](http::Request&, http::Response& r) { r.body = R"({"openid":"o-tls"})"; });
  ASSERT_FALSE(server.Listen());
  server.Start();
  Options o;
  o.app_id = "wx-app";
  o.session_url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/sns/jscode2session";
  // Longer than in the other tests, to leave the handshake time to fail on the certificate rather
  // than on the clock.
  o.timeout = std::chrono::milliseconds(3000);
  auto s = Client(o).CodeToSession("ok-x");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(errors::Is(s.err(), ErrUnavailable)) << s.err().Message();
  // An unreachable server would give the same kind of error, so the text has to show that the
  // certificate was the cause.
  EXPECT_NE(s.err().Message().find("certificate"), std::string::npos) << s.err().Message();
  (void)server.Shutdown(std::chrono::seconds(2));
  std::filesystem::remove_all(dir);
}

// The accepted rows show that unionid and session_key may be missing and that errcode 0 is no
// refusal. Among the rest, an empty or absent openid is a refusal, while a wrong type, an array or
// cut-off JSON means the platform was not understood.
TEST(MessengerTest, ParseSessionTable) {
  const struct {
    std::string body;
    const errors::Err* kind;  // null: accepted
    std::string openid;
  } cases[] = {
      {R"({"openid":"o1","session_key":"k","unionid":"u"})", nullptr, "o1"},
      {R"({"openid":"o1","errcode":0,"errmsg":"ok"})", nullptr, "o1"},
      {R"({"openid":"o1","errcode":-1})", &ErrRejected, ""},
      // Beyond int64 (read as uint64): a refusal, not a thrown conversion.
      {R"({"openid":"o1","errcode":18446744073709551615})", &ErrRejected, ""},
      {R"({"openid":"o1","errcode":-9223372036854775808})", &ErrRejected, ""},
      {R"({"openid":""})", &ErrRejected, ""},
      {R"({})", &ErrRejected, ""},
      {R"({"openid":7})", &ErrUnavailable, ""},
      {R"({"errcode":"x"})", &ErrUnavailable, ""},
      {R"(["openid"])", &ErrUnavailable, ""},
      {R"({"openid":"o1")", &ErrUnavailable, ""},
      {"", &ErrUnavailable, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto s = ParseSession(tc.body);
    if (!tc.kind) {
      ASSERT_TRUE(s.ok()) << s.err().Message();
      EXPECT_EQ(s->openid, tc.openid);
    } else {
      EXPECT_TRUE(errors::Is(s.err(), *tc.kind)) << s.err().Message();
    }
  }
}

}  // namespace
}  // namespace messenger
