/*
 * Exercises the token authority from both ends: issued tokens are taken apart with local base64
 * and HMAC helpers, and tokens built by those helpers are handed in for checking. The helpers are
 * written apart from the library's own encoder, so an error there cannot cancel itself out.
 * MakeAuth builds the authority under test, by default over a fresh memory store, while
 * CountingStore wraps a store where a test must see or break the calls to it. The last test swaps
 * tokens with Python's jwt package in both directions. The time checks run against the real system
 * clock.
 */
#include "pkg/jwtx/jwtx.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/cachex/cachex.h"
#include "pkg/encoding/json/writer.h"

namespace {

using std::chrono::milliseconds;

util::Context Ctx() { return util::Background(); }

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unpadded base64url. High bits shifted out of acc do no harm, since just the lowest `bits` bits
// are still to be written. For "a" (0x61, 01100001) the loop emits 011000, 'Y', and leaves 01 for
// the last step.
std::string B64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  // The 2 or 4 bits left over are filled with zeros on the right, the canonical form that strict
  // decoding demands: the 01 left from "a" becomes 010000, 'Q', giving "YQ".
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

// Turns base64url back into bytes by way of the standard alphabet, with the padding that
// EVP_DecodeBlock needs. The input must be valid and not empty, because the padding count looks at
// the last two characters.
std::string Unb64(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padded positions as zero bytes. A 64-byte signature is 86 characters,
  // padded to 88; that decodes to 66 bytes, and the two '=' bring it down to 64.
  out.resize(n - std::count(s.end() - 2, s.end(), '='));
  return out;
}

// Gives the raw digest, 32, 48 or 64 bytes depending on md. It may contain zero bytes, so the
// string is built with the explicit length n.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// A token made by hand: header and claims JSON as given, HMAC with md (none: no signature).
std::string Craft(std::string_view header, std::string_view claims, const EVP_MD* md, std::string_view key) {
  // The signature covers the two encoded parts and the dot between them, not the JSON texts
  // themselves.
  std::string t = B64(header) + "." + B64(claims);
  // Without md the signature part is empty but its dot is still written, so the token keeps three
  // parts and is not refused merely for its shape.
  std::string sig = md ? Hmac(md, key, t) : "";
  return t + "." + B64(sig);
}

// The subject is itself JSON text and has to be escaped into a JSON string, which the writer does;
// pasted in raw, its quotes would break the claims object.
std::string Claims(int64_t exp, int64_t iat, int64_t nbf, std::string_view sub = R"({"id":"u1","type":"SYSTEM"})") {
  std::string s;
  json::Writer(s).String(sub);
  return "{\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(iat) + ",\"nbf\":" +
         std::to_string(nbf) + ",\"sub\":" + s + "}";
}

// A store that counts its use and can be made to fail.
class CountingStore : public jwtx::Storer {
 public:
  explicit CountingStore(std::shared_ptr<jwtx::Storer> inner) : inner_(std::move(inner)) {}
  errors::Err Check(const util::Context& ctx, std::string_view token, bool* revoked) override {
    // Counted before the failure branch, so a failing lookup shows up in the count too.
    ++checks;
    if (fail) return fail;
    return inner_->Check(ctx, token, revoked);
  }
  errors::Err Close(const util::Context& ctx) override { return inner_->Close(ctx); }
  errors::Err Delete(const util::Context& ctx, std::string_view token) override {
    return inner_->Delete(ctx, token);
  }
  errors::Err Set(const util::Context& ctx, std::string_view token, milliseconds expiration) override {
    ++sets;
    last_expiration = expiration;
    return inner_->Set(ctx, token, expiration);
  }
  int checks = 0, sets = 0;
  milliseconds last_expiration{0};
  // Unset it counts as no error and calls go through; once a test assigns it, Check returns it
  // without asking the inner store. The other methods ignore it.
  errors::Err fail;

 private:
  std::shared_ptr<jwtx::Storer> inner_;
};

// Each call makes a new cache, so a token revoked through one store is unknown to the next.
std::shared_ptr<jwtx::Storer> MemoryStore() {
  return jwtx::NewStoreWithCache(cachex::NewMemoryCache(std::chrono::seconds(60)));
}

// With no store given, each authority gets its own. The lifetime of 86400 seconds differs from the
// library default of 7200, so the tests that expect 86400 also show that SetExpired takes effect.
std::shared_ptr<jwtx::Auther> MakeAuth(std::string key, std::string old_key = "",
                                      jwtx::SigningMethod m = jwtx::SigningMethod::HS512,
                                      std::shared_ptr<jwtx::Storer> store = nullptr, int64_t expired = 86400) {
  return jwtx::New(store ? store : MemoryStore(),
                   {jwtx::SetSigningMethod(m), jwtx::SetSigningKey(std::move(key), std::move(old_key)),
                    jwtx::SetExpired(expired)});
}

// Same text as the default subject of Claims, so crafted and issued tokens can be compared with
// one constant.
const std::string kSub = R"({"id":"u1","type":"SYSTEM"})";

// The ASSERT leaves just this helper, not the calling test; it keeps the message from being read
// when there is no error.
void ExpectInvalid(const errors::Err& err) {
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, jwtx::ErrInvalidToken));
  EXPECT_EQ(err.Message(), "Invalid token");
}

TEST(Token, LayoutOfAnIssuedToken) {
  auto auth = MakeAuth("k1");
  jwtx::TokenInfo ti;
  ASSERT_FALSE(auth->GenerateToken(Ctx(), kSub, &ti));
  EXPECT_EQ(ti.GetTokenType(), "Bearer");
  std::string tok = ti.GetAccessToken();
  ASSERT_EQ(tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  auto d1 = tok.find('.'), d2 = tok.rfind('.');
  ASSERT_NE(d1, d2);
  ASSERT_EQ(std::count(tok.begin(), tok.end(), '.'), 2);
  EXPECT_EQ(Unb64(tok.substr(0, d1)), R"({"alg":"HS512","typ":"JWT"})");
  std::string claims = Unb64(tok.substr(d1 + 1, d2 - d1 - 1));
  // Exactly exp, iat, nbf and sub, in that order.
  ASSERT_TRUE(claims.starts_with(R"({"exp":)")) << claims;
  auto pi = claims.find(R"(,"iat":)"), pn = claims.find(R"(,"nbf":)"), ps = claims.find(R"(,"sub":)");
  // npos is the largest size_t, so a strictly rising chain that ends below it proves that all
  // three names were found.
  ASSERT_TRUE(pi < pn && pn < ps && ps != std::string::npos) << claims;
  auto co = boost::json::parse(claims).as_object();
  ASSERT_EQ(co.size(), 4u);
  int64_t exp = co.at("exp").as_int64(), iat = co.at("iat").as_int64(), nbf = co.at("nbf").as_int64();
  EXPECT_EQ(exp - iat, 86400);
  EXPECT_EQ(nbf, iat);
  EXPECT_EQ(ti.GetExpiresAt(), exp);
  // Two seconds of slack cover the clock moving on between issuing and this line.
  EXPECT_LE(std::abs(iat - Now()), 2);
  EXPECT_EQ(co.at("sub").as_string(), kSub);
  // HS512 yields 512 / 8 = 64 bytes.
  EXPECT_EQ(Unb64(tok.substr(d2 + 1)).size(), 64u);
  // The token can be pasted in unescaped because its alphabet, checked above, holds nothing that
  // JSON escapes.
  EXPECT_EQ(ti.EncodeToJSON(), R"({"access_token":")" + tok + R"(","token_type":"Bearer","expires_at":)" +
                                   std::to_string(exp) + "}");

  std::string sub;
  ASSERT_FALSE(auth->ParseSubject(Ctx(), tok, &sub));
  EXPECT_EQ(sub, kSub);
}

TEST(Token, ConfiguredMethodNamesTheHeader) {
  for (auto [method, header, siglen] :
       {std::tuple{jwtx::SigningMethod::HS256, R"({"alg":"HS256","typ":"JWT"})", 32u},
        std::tuple{jwtx::SigningMethod::HS384, R"({"alg":"HS384","typ":"JWT"})", 48u}}) {
    auto auth = MakeAuth("k1", "", method);
    jwtx::TokenInfo ti;
    ASSERT_FALSE(auth->GenerateToken(Ctx(), kSub, &ti));
    auto d1 = ti.access_token.find('.'), d2 = ti.access_token.rfind('.');
    EXPECT_EQ(Unb64(ti.access_token.substr(0, d1)), header);
    EXPECT_EQ(Unb64(ti.access_token.substr(d2 + 1)).size(), siglen);
  }
  EXPECT_EQ(jwtx::ParseMethod("HS256"), jwtx::SigningMethod::HS256);
  EXPECT_EQ(jwtx::ParseMethod("HS384"), jwtx::SigningMethod::HS384);
  // The match is exact, so a wrong case or a method of another family ends up as HS512 instead of
  // an error.
  EXPECT_EQ(jwtx::ParseMethod("hs256"), jwtx::SigningMethod::HS512);
  EXPECT_EQ(jwtx::ParseMethod("RS256"), jwtx::SigningMethod::HS512);
}

// Each authority here has its own store, so the key lists alone decide the outcome: a token signed
// with "old" passes where "old" is listed as the second key and fails where it is not.
TEST(Token, KeyRotation) {
  jwtx::TokenInfo ti;
  ASSERT_FALSE(MakeAuth("old")->GenerateToken(Ctx(), kSub, &ti));
  std::string sub;
  ASSERT_FALSE(MakeAuth("new", "old")->ParseSubject(Ctx(), ti.access_token, &sub));
  EXPECT_EQ(sub, kSub);
  ExpectInvalid(MakeAuth("new")->ParseSubject(Ctx(), ti.access_token, &sub));
  // New tokens are signed with the new key only.
  ASSERT_FALSE(MakeAuth("new", "old")->GenerateToken(Ctx(), kSub, &ti));
  ASSERT_FALSE(MakeAuth("new")->ParseSubject(Ctx(), ti.access_token, &sub));
  ExpectInvalid(MakeAuth("old")->ParseSubject(Ctx(), ti.access_token, &sub));
}

// The header cannot choose the method: a token signed correctly with the key under
// another HMAC method than the configured one is refused.
TEST(Token, OnlyTheConfiguredMethodVerifies) {
  // Issue and start times lie a second back, so a crafted token is valid at once. The same claims
  // serve all nine pairs of configured and signing method.
  auto claims = Claims(Now() + 600, Now() - 1, Now() - 1);
  const std::pair<const char*, const EVP_MD*> algs[] = {
      {"HS256", EVP_sha256()}, {"HS384", EVP_sha384()}, {"HS512", EVP_sha512()}};
  for (auto configured : {jwtx::SigningMethod::HS256, jwtx::SigningMethod::HS384, jwtx::SigningMethod::HS512}) {
    auto auth = MakeAuth("k1", "", configured);
    for (auto [alg, md] : algs) {
      SCOPED_TRACE(std::string(jwtx::MethodName(configured)) + " configured, " + alg + " token");
      auto tok = Craft(std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", claims, md, "k1");
      // A marker value: if it is still there after a refusal, the output was left untouched.
      std::string sub = "unchanged";
      auto err = auth->ParseSubject(Ctx(), tok, &sub);
      // MethodName gives a string_view, so this compares the texts, not the pointers. Three of the
      // nine pairs match.
      if (jwtx::MethodName(configured) == alg) {
        ASSERT_FALSE(err);
        EXPECT_EQ(sub, kSub);
      } else {
        ExpectInvalid(err);
        EXPECT_EQ(sub, "unchanged");
      }
    }
  }
}

TEST(Token, RefusedTokens) {
  const std::string key = "k1";
  auto auth = MakeAuth(key, "", jwtx::SigningMethod::HS256);
  int64_t now = Now();
  auto good_claims = Claims(now + 600, now - 1, now - 1);
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  auto good = Craft(hs256, good_claims, EVP_sha256(), key);
  std::string tampered = good;
  // The claims begin with {"e, encoded as eyJl, so this is the 'J'. Flipping its lowest bit gives
  // 'K', still a base64url character: the part stays decodable and it is the signature that no
  // longer fits.
  tampered[tampered.find('.') + 3] ^= 1;
  std::string bad_sig = good;
  // Writes 'A', or 'B' where 'A' already stands, so the text is sure to change whatever the
  // signature was.
  bad_sig.back() = bad_sig.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, token;
  };
  std::vector<Case> cases = {
      {"tampered claims", tampered},
      {"tampered signature", bad_sig},
      {"other key", Craft(hs256, good_claims, EVP_sha256(), "k2")},
      {"expired", Craft(hs256, Claims(now - 10, now - 100, now - 100), EVP_sha256(), key)},
      {"not yet valid", Craft(hs256, Claims(now + 600, now - 1, now + 300), EVP_sha256(), key)},
      {"issued in the future", Craft(hs256, Claims(now + 600, now + 300, now - 1), EVP_sha256(), key)},
      {"none without signature", Craft(R"({"alg":"none","typ":"JWT"})", good_claims, nullptr, key)},
      {"none with signature", Craft(R"({"alg":"none","typ":"JWT"})", good_claims, EVP_sha256(), key)},
      {"RS256 signed with the key as HMAC secret",
       Craft(R"({"alg":"RS256","typ":"JWT"})", good_claims, EVP_sha256(), key)},
      {"ES256", Craft(R"({"alg":"ES256","typ":"JWT"})", good_claims, EVP_sha256(), key)},
      {"lower-case hs256", Craft(R"({"alg":"hs256","typ":"JWT"})", good_claims, EVP_sha256(), key)},
      {"no alg", Craft(R"({"typ":"JWT"})", good_claims, EVP_sha256(), key)},
      {"header not an object", Craft(R"(["HS256"])", good_claims, EVP_sha256(), key)},
      {"claims not an object", Craft(hs256, "[1]", EVP_sha256(), key)},
      {"exp not a number", Craft(hs256, R"({"exp":"9999999999","sub":"x"})", EVP_sha256(), key)},
      {"no exp", Craft(hs256, R"({"iat":1,"nbf":1,"sub":"x"})", EVP_sha256(), key)},
      {"HS512 while HS256 is configured", Craft(R"({"alg":"HS512","typ":"JWT"})", good_claims, EVP_sha512(), key)},
      {"sub not a text", Craft(hs256, R"({"exp":9999999999,"sub":7})", EVP_sha256(), key)},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".AA"},
      {"padding", good + "="},
      {"standard alphabet", [&] {
         auto t = Craft(hs256, good_claims, EVP_sha256(), key);
         // Swaps the first url-safe character for its standard counterpart. A token may happen to
         // have neither, and then a '+' is appended, so the case carries a foreign character on
         // every run.
         auto p = t.find_first_of("-_");
         if (p != std::string::npos) t[p] = t[p] == '-' ? '+' : '/';
         else t += "+";
         return t;
       }()},
      {"space", " " + good},
      {"empty", ""},
  };
  std::string sub;
  // Shows that Craft builds acceptable tokens; otherwise each refusal below could come from a
  // mistake in the helper.
  ASSERT_FALSE(auth->ParseSubject(Ctx(), good, &sub)) << "the untouched token must pass";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sub = "unchanged";
    ExpectInvalid(auth->ParseSubject(Ctx(), c.token, &sub));
    EXPECT_EQ(sub, "unchanged");
    // Revoking demands a valid token as well and fails with the same error.
    ExpectInvalid(auth->DestroyToken(Ctx(), c.token));
  }
}

TEST(Token, NonCanonicalBase64IsRefused) {
  // The last character of a part may not carry stray low bits.
  auto auth = MakeAuth("k1");
  jwtx::TokenInfo ti;
  ASSERT_FALSE(auth->GenerateToken(Ctx(), kSub, &ti));
  std::string t = ti.access_token;
  // The 64-byte HS512 signature ends in a character that carries 4 unused bits.
  const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto i = alpha.find(t.back());
  // 512 signature bits fill 85 characters with 510 and leave 2 for the last, whose index is
  // therefore 0, 16, 32 or 48.
  ASSERT_EQ(i % 4, 0u);
  // Sets one unused bit, for instance 'Q' (16) to 'R' (17). A lenient decoder would get the same
  // 64 bytes and accept the signature, so just the strict decoding can refuse this token.
  t.back() = alpha[i + 1];
  std::string sub;
  ExpectInvalid(auth->ParseSubject(Ctx(), t, &sub));
}

TEST(Token, RevokedTokenIsRefusedOthersStillWork) {
  // Both issuers share this store and the key. That the second token still passes shows that
  // revocation goes by token, not by subject.
  auto store = std::make_shared<CountingStore>(MemoryStore());
  auto auth = MakeAuth("k1", "", jwtx::SigningMethod::HS512, store);
  // A second issuer with another lifetime gives a different token for the same subject.
  auto auth2 = MakeAuth("k1", "", jwtx::SigningMethod::HS512, store, 3600);
  jwtx::TokenInfo t1, t2;
  ASSERT_FALSE(auth->GenerateToken(Ctx(), kSub, &t1));
  ASSERT_FALSE(auth2->GenerateToken(Ctx(), kSub, &t2));
  ASSERT_NE(t1.access_token, t2.access_token);
  ASSERT_FALSE(auth->DestroyToken(Ctx(), t1.access_token));
  EXPECT_EQ(store->sets, 1);
  // Kept until the token's own expiry.
  EXPECT_GT(store->last_expiration, milliseconds((86400 - 5) * 1000));
  // The time left is taken at revocation, so it cannot exceed the full day; the lower bound allows
  // five seconds for a slow run.
  EXPECT_LE(store->last_expiration, milliseconds(86400 * 1000));
  std::string sub;
  ExpectInvalid(auth->ParseSubject(Ctx(), t1.access_token, &sub));
  ASSERT_FALSE(auth->ParseSubject(Ctx(), t2.access_token, &sub));
  EXPECT_EQ(sub, kSub);
}

// A token is checked in full once and remembered: what happens to it later still counts.
TEST(Token, ARememberedTokenStillExpiresAndIsStillRevoked) {
  // A life of two seconds keeps the wait short, but the successful checks below must finish within
  // it.
  auto auth = MakeAuth("k1", "", jwtx::SigningMethod::HS512, nullptr, 2);
  jwtx::TokenInfo expiring, revoked;
  ASSERT_FALSE(auth->GenerateToken(Ctx(), kSub, &expiring));
  std::string sub;
  ASSERT_FALSE(auth->ParseSubject(Ctx(), expiring.access_token, &sub));
  ASSERT_FALSE(auth->ParseSubject(Ctx(), expiring.access_token, &sub)) << "remembered";

  // Another subject makes this a different token even when both are issued in the same second, so
  // revoking it leaves the first one alone.
  ASSERT_FALSE(auth->GenerateToken(Ctx(), R"({"id":"u2","type":"SYSTEM"})", &revoked));
  ASSERT_FALSE(auth->ParseSubject(Ctx(), revoked.access_token, &sub));
  ASSERT_FALSE(auth->DestroyToken(Ctx(), revoked.access_token));
  ExpectInvalid(auth->ParseSubject(Ctx(), revoked.access_token, &sub));

  // One byte changed is another token, checked in full.
  std::string forged = expiring.access_token;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  ExpectInvalid(auth->ParseSubject(Ctx(), forged, &sub));

  // Waits on the system clock, the one that expires_at is counted in, and a little past the second
  // so that the expiry has surely been reached.
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(expiring.expires_at) +
                                std::chrono::milliseconds(50));
  ExpectInvalid(auth->ParseSubject(Ctx(), expiring.access_token, &sub));
}

TEST(Token, EmptyTokenDoesNotTouchTheStore) {
  auto store = std::make_shared<CountingStore>(MemoryStore());
  auto auth = MakeAuth("k1", "", jwtx::SigningMethod::HS512, store);
  std::string sub;
  ExpectInvalid(auth->ParseSubject(Ctx(), "", &sub));
  EXPECT_EQ(store->checks, 0);
  // Neither does a token that fails verification.
  ExpectInvalid(auth->ParseSubject(Ctx(), "a.b.c", &sub));
  // The text has three parts, but a single base64 character holds 6 bits, less than a byte. It
  // fails before the revocation lookup, so the count stays at zero.
  EXPECT_EQ(store->checks, 0);
}

TEST(Token, StoreErrorsPassThrough) {
  auto store = std::make_shared<CountingStore>(MemoryStore());
  auto auth = MakeAuth("k1", "", jwtx::SigningMethod::HS512, store);
  jwtx::TokenInfo ti;
  ASSERT_FALSE(auth->GenerateToken(Ctx(), kSub, &ti));
  // Set after issuing, so that the only thing wrong is the revocation lookup.
  store->fail = errors::New("redis: connection refused");
  std::string sub;
  auto err = auth->ParseSubject(Ctx(), ti.access_token, &sub);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, store->fail));
  // Callers can tell a store that is down from a bad token, and a failed lookup does not pass as
  // "not revoked".
  EXPECT_FALSE(errors::Is(err, jwtx::ErrInvalidToken));
}

// Runs python3 with the program and arguments; gives its output, or nullopt when the
// interpreter or the jwt package is missing.
std::optional<std::string> Python(const std::string& program, const std::vector<std::string>& args) {
  // Debian's interpreter is where python3-jwt lives, whatever else is first on PATH.
  std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // The program stands in single quotes for the shell, so the Python sources use double quotes
  // throughout.
  std::string cmd = py + " -c '" + program + "'";
  for (const auto& a : args) cmd += " '" + a + "'";  // our arguments carry no quotes
  // Tracebacks and the shell's own complaints go to standard error; merged in, they can be
  // searched below.
  cmd += " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (rc != 0) {
    if (out.find("No module named") != std::string::npos || out.find("not found") != std::string::npos) {
      return std::nullopt;
    }
    // The prefix tells a failed run from ordinary output while keeping the traceback for the
    // caller to look through.
    return "ERROR: " + out;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Python's print ends its line; left in place, the newline would become part of a printed token
  // and get it refused.
  return out;
}

TEST(Token, InteroperatesWithAnIndependentImplementation) {
  const std::string sub = R"({"id":"42","type":"APP"})";
  // They sign, we verify.
  auto signed_by_them = Python(
      "import jwt,sys,time; n=int(time.time()); "
      "print(jwt.encode({\"exp\":n+600,\"iat\":n,\"nbf\":n,\"sub\":sys.argv[2]}, sys.argv[1], algorithm=sys.argv[3]))",
      {"shared-secret", sub, "HS256"});
  if (!signed_by_them) {
    // A missing package fails the test where CI is "true" and skips it elsewhere, so the check
    // cannot drop out of CI unnoticed.
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "python3-jwt is missing";
    GTEST_SKIP() << "python3-jwt is missing";
  }
  ASSERT_EQ(signed_by_them->rfind("ERROR", 0), std::string::npos) << *signed_by_them;
  auto auth = MakeAuth("shared-secret", "", jwtx::SigningMethod::HS256);
  std::string got;
  ASSERT_FALSE(auth->ParseSubject(Ctx(), *signed_by_them, &got));
  EXPECT_EQ(got, sub);
  ExpectInvalid(MakeAuth("other-secret", "", jwtx::SigningMethod::HS256)->ParseSubject(Ctx(), *signed_by_them, &got));

  // We sign, they verify (and check the time claims).
  for (auto m : {jwtx::SigningMethod::HS256, jwtx::SigningMethod::HS512}) {
    jwtx::TokenInfo ti;
    ASSERT_FALSE(MakeAuth("shared-secret", "", m)->GenerateToken(Ctx(), sub, &ti));
    auto verified = Python(
        "import jwt,sys; c=jwt.decode(sys.argv[1], sys.argv[2], algorithms=[sys.argv[3]], "
        "options={\"require\":[\"exp\",\"iat\",\"nbf\"]}); print(c[\"sub\"], c[\"exp\"]-c[\"iat\"])",
        {ti.access_token, "shared-secret", std::string(jwtx::MethodName(m))});
    ASSERT_TRUE(verified);
    // print puts a space between the subject and exp - iat, which is the default lifetime of
    // MakeAuth.
    EXPECT_EQ(*verified, sub + " 86400");
    auto refused = Python("import jwt,sys; jwt.decode(sys.argv[1], sys.argv[2], algorithms=[\"HS256\",\"HS512\"])",
                          {ti.access_token, "wrong"});
    ASSERT_TRUE(refused);
    // The decode call raises, Python exits with an error, and the helper returns the traceback
    // with the exception's name in it. Looking for that name rules out a failure of another kind.
    EXPECT_NE(refused->find("InvalidSignatureError"), std::string::npos) << *refused;
  }
}

}  // namespace
