/*
 * Issues and checks HMAC-signed JSON Web Tokens and records revoked ones in a cache. New applies
 * the options and builds a JWTAuth, which prepares one KeyedMacs per key: the first signs, and
 * each may verify. ParseSubject takes the claims from its table of checked tokens or from a full
 * Verify, then asks the store about revocation; DestroyToken puts a token into that store until it
 * expires. Within JWTAuth the table is what changes after construction, under its own mutex.
 */
#include "pkg/jwtx/jwtx.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/cachex/cachex.h"
#include "pkg/encoding/json/writer.h"
#include "pkg/jwtx/base64url.h"

namespace jwtx {
namespace {

// A character's position is its six-bit value. The decode table is built from this string, so both
// directions agree.
constexpr std::string_view kB64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// Packs three bytes into 24 bits and cuts them into four characters: "Man" becomes "TWFu". Appends
// to out, which lets GenerateToken build the token in one string.
void B64URLEncode(std::string& out, std::string_view in) {
  size_t i = 0;
  // Without the unsigned cast, a byte from 0x80 up could be negative and spill its sign bits over
  // the rest of v.
  auto at = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(kB64Alphabet[(v >> 6) & 63]);
    out.push_back(kB64Alphabet[v & 63]);
  }
  // Leftover bytes are filled up with zero bits and get no "=": "M" (0x4D) gives the values 19 and
  // 16, "TQ", and "Ma" gives "TWE".
  if (in.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
  } else if (in.size() - i == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(kB64Alphabet[(v >> 6) & 63]);
  }
}

namespace {

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
  for (auto& x : t) x = -1;
  for (size_t i = 0; i < kB64Alphabet.size(); ++i) t[static_cast<unsigned char>(kB64Alphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kB64Decode = MakeDecodeTable();

}  // namespace

bool B64URLDecode(std::string_view in, std::string& out) {
  size_t rem = in.size() % 4;
  // One leftover character carries six bits, too few for a byte.
  if (rem == 1) return false;
  // Two leftover characters hold one byte and three hold two: 7 characters give 3 + 2 = 5 bytes.
  // Unlike the encoder this replaces out, and a failure further down leaves it partly written.
  out.resize(in.size() / 4 * 3 + (rem ? rem - 1 : 0));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  auto d = [&](size_t i) { return kB64Decode[static_cast<unsigned char>(in[i])]; };
  size_t i = 0;
  for (; i + 4 <= in.size(); i += 4) {
    int a = d(i), b = d(i + 1), c = d(i + 2), e = d(i + 3);
    // An invalid character is -1, and the sign bit survives the OR, so one test covers four
    // characters.
    if ((a | b | c | e) < 0) return false;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(e);
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  if (rem == 2) {
    int a = d(i), b = d(i + 1);
    // Two characters carry 12 bits, of which the last four are unused: "TQ" is "M", while "TR"
    // would give the same byte and is refused. Revocations are filed by the token's text, so a
    // second spelling of the same signature would not be found as revoked.
    if ((a | b) < 0 || (b & 0x0f) != 0) return false;
    *o = static_cast<unsigned char>((a << 2) | (b >> 4));
  } else if (rem == 3) {
    int a = d(i), b = d(i + 1), c = d(i + 2);
    if ((a | b | c) < 0 || (c & 0x03) != 0) return false;
    uint32_t v = (uint32_t(a) << 12) | (uint32_t(b) << 6) | uint32_t(c);
    *o++ = static_cast<unsigned char>(v >> 10);
    *o = static_cast<unsigned char>(v >> 2);
  }
  return true;
}

namespace {

// Each method's name in the token header and its digest.
struct MethodInfo {
  SigningMethod method;
  std::string_view name;
  const char* digest;
};
constexpr MethodInfo kMethods[] = {
    {SigningMethod::HS256, "HS256", "SHA256"},
    {SigningMethod::HS384, "HS384", "SHA384"},
    {SigningMethod::HS512, "HS512", "SHA512"},
};
// A value outside the table falls back to HS512, the same default as ParseMethod; the index 2
// depends on the order of kMethods.
const MethodInfo& Info(SigningMethod m) {
  for (const auto& i : kMethods) {
    if (i.method == m) return i;
  }
  return kMethods[2];
}

const char* DigestName(SigningMethod m) { return Info(m).digest; }

// False for none, RS*, ES*, PS*, EdDSA and anything unknown: they never verify.
bool MethodFromAlg(std::string_view alg, SigningMethod* m) {
  for (const auto& i : kMethods) {
    if (i.name != alg) continue;
    *m = i.method;
    return true;
  }
  return false;
}

// One keyed HMAC context per method, duplicated for each use so that the key schedule
// is computed once.
class KeyedMacs {
 public:
  explicit KeyedMacs(const std::string& key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    for (auto m : {SigningMethod::HS256, SigningMethod::HS384, SigningMethod::HS512}) {
      EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
      if (ctx) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(m)), 0),
            OSSL_PARAM_construct_end()};
        // A zero-length key needs a valid pointer.
        static const unsigned char kEmpty = 0;
        const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
        if (!EVP_MAC_init(ctx, k, key.size(), params)) {
          EVP_MAC_CTX_free(ctx);
          ctx = nullptr;
        }
      }
      // The enumerators serve as indexes, so they must stay within 0 to 2. A null entry marks a
      // method whose setup failed, and Sign then returns false for it.
      ctx_[static_cast<int>(m)] = ctx;
    }
    EVP_MAC_free(mac);
  }
  ~KeyedMacs() {
    for (auto* c : ctx_) EVP_MAC_CTX_free(c);
  }
  // A copy would free the same contexts twice.
  KeyedMacs(const KeyedMacs&) = delete;
  KeyedMacs& operator=(const KeyedMacs&) = delete;

  // The MAC of data; false when the crypto library fails.
  bool Sign(SigningMethod m, std::string_view data, std::string& out) const {
    const EVP_MAC_CTX* base = ctx_[static_cast<int>(m)];
    if (!base) return false;
    // Works on a duplicate because an update of base would carry one message into the next MAC.
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(base);
    if (!c) return false;
    unsigned char buf[EVP_MAX_MD_SIZE];
    size_t n = 0;
    bool ok = EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) &&
              EVP_MAC_final(c, buf, &n, sizeof buf);
    EVP_MAC_CTX_free(c);
    if (ok) out.assign(reinterpret_cast<const char*>(buf), n);
    return ok;
  }

 private:
  std::array<EVP_MAC_CTX*, 3> ctx_{};
};

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A numeric claim; false when present but not a number.
bool NumericClaim(const boost::json::object& o, std::string_view name, std::optional<double>* out) {
  const auto* v = o.if_contains(name);
  // An absent claim is no error and leaves out unset; the caller decides whether it is required.
  if (!v) return true;
  if (v->is_int64()) {
    *out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    *out = static_cast<double>(v->get_uint64());
  } else if (v->is_double() && std::isfinite(v->get_double())) {
    *out = v->get_double();
  } else {
    return false;
  }
  return true;
}

// An unset optional tells a missing claim from a zero one. Verify succeeds only with exp set,
// which is why DestroyToken and InTime read it without a test.
struct Claims {
  std::optional<double> exp, iat, nbf;
  std::string sub;
};

class JWTAuth final : public Auther {
 public:
  JWTAuth(std::shared_ptr<Storer> store, Options o) : store_(std::move(store)), opts_(std::move(o)) {
    for (const auto& k : opts_.keys) macs_.push_back(std::make_unique<KeyedMacs>(k));
  }

  errors::Err DestroyToken(const util::Context& ctx, std::string_view token) override {
    Claims c;
    // An expired or forged token is refused here, so nothing is stored for it.
    if (!Verify(token, &c)) return ErrInvalidToken;
    // Kept until the moment the token would have expired anyway.
    auto left = std::chrono::milliseconds(static_cast<int64_t>(std::ceil((*c.exp - NowSeconds()) * 1000)));
    // Rounded up so that the entry does not end before the token: 1.2345 seconds left give 1235
    // ms. The token may also expire between Verify and this point, which would make the lifetime
    // zero or negative.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    return store_->Set(ctx, token, left);
  }

  errors::Err GenerateToken(const util::Context&, std::string_view subject, TokenInfo* out) override {
    // Whole seconds, rounded down, so iat and nbf do not lie ahead of the clock: a token issued at
    // 100.7 says 100 and is valid at once.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    int64_t exp = now + opts_.expired;
    std::string header = R"({"alg":")";
    header.append(MethodName(opts_.method)).append(R"(","typ":"JWT"})");
    std::string claims;
    json::Writer w(claims);
    w.BeginObject().Key("exp").Int(exp).Key("iat").Int(now).Key("nbf").Int(now).Key("sub").String(subject);
    w.EndObject();

    std::string token;
    // Base64 grows the text by a third; the 96 covers two dots and the longest signature, 86
    // characters for HS512.
    token.reserve((header.size() + claims.size()) * 4 / 3 + 96);
    B64URLEncode(token, header);
    token.push_back('.');
    B64URLEncode(token, claims);
    std::string sig;
    // Signs the encoded text "header.claims", the same bytes that Verify takes as signed_part,
    // with the current key.
    if (macs_.empty() || !macs_[0]->Sign(opts_.method, token, sig)) {
      return errors::Errorf("token signing failed");
    }
    token.push_back('.');
    B64URLEncode(token, sig);
    out->access_token = std::move(token);
    out->token_type = opts_.token_type;
    out->expires_at = exp;
    return {};
  }

  errors::Err ParseSubject(const util::Context& ctx, std::string_view token, std::string* subject) override {
    if (token.empty()) return ErrInvalidToken;
    Claims c;
    if (!Checked(token, &c)) {
      if (!Verify(token, &c)) return ErrInvalidToken;
      Remember(token, c);
    }
    bool revoked = false;
    // Asked for remembered tokens too, since the table knows nothing of revocations. A store
    // failure is returned as an error, not taken for "not revoked".
    RETURN_IF_ERROR(store_->Check(ctx, token, &revoked));
    if (revoked) return ErrInvalidToken;
    *subject = std::move(c.sub);
    return {};
  }

  errors::Err Release(const util::Context& ctx) override { return store_->Close(ctx); }

 private:
  // Signature with one of the verification keys, then the time claims.
  bool Verify(std::string_view token, Claims* out) const {
    auto d1 = token.find('.');
    if (d1 == std::string_view::npos) return false;
    auto d2 = token.find('.', d1 + 1);
    // Exactly three segments: a missing second dot or a third one is refused.
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return false;
    std::string header, claims, sig, want;
    if (!B64URLDecode(token.substr(0, d1), header)) return false;
    if (!B64URLDecode(token.substr(d1 + 1, d2 - d1 - 1), claims)) return false;
    if (!B64URLDecode(token.substr(d2 + 1), sig)) return false;

    boost::system::error_code ec;
    auto hv = boost::json::parse(header, ec);
    if (ec || !hv.is_object()) return false;
    const auto* alg = hv.get_object().if_contains("alg");
    SigningMethod m;
    if (!alg || !alg->is_string() || !MethodFromAlg(alg->get_string(), &m)) return false;
    // Only the configured method: a header may not pick another one.
    if (m != opts_.method) return false;

    // The MAC covers the text as received, not JSON written anew, which could differ in spacing or
    // key order.
    auto signed_part = token.substr(0, d2);
    bool ok = false;
    // The current key comes first, then the old one, so tokens signed before a key change stay
    // valid.
    for (const auto& mac : macs_) {
      if (!mac->Sign(m, signed_part, want)) continue;
      // The lengths must match first, since the comparison reads sig.size() bytes from both. Its
      // time does not depend on where they differ.
      if (want.size() == sig.size() && CRYPTO_memcmp(want.data(), sig.data(), sig.size()) == 0) {
        ok = true;
        break;
      }
    }
    if (!ok) return false;

    auto cv = boost::json::parse(claims, ec);
    if (ec || !cv.is_object()) return false;
    const auto& co = cv.get_object();
    if (!NumericClaim(co, "exp", &out->exp) || !NumericClaim(co, "iat", &out->iat) ||
        !NumericClaim(co, "nbf", &out->nbf)) {
      return false;
    }
    // A missing sub is accepted and leaves the subject empty; one that is not a string fails the
    // token.
    if (const auto* sub = co.if_contains("sub")) {
      if (!sub->is_string()) return false;
      out->sub.assign(sub->get_string().data(), sub->get_string().size());
    }
    // A token without an expiry would be good for ever.
    if (!out->exp) return false;
    return InTime(*out);
  }

  // Needs exp to be set. With exp 100 a token is refused from 100.0 on; with iat or nbf 100 it is
  // accepted from 100.0 on. There is no leeway, so a token from a machine whose clock runs ahead
  // must wait.
  static bool InTime(const Claims& c) {
    double now = NowSeconds();
    if (now >= *c.exp) return false;
    if (c.iat && now < *c.iat) return false;
    if (c.nbf && now < *c.nbf) return false;
    return true;
  }

  // A client sends the same token with every request: once its signature and claims
  // have been checked, they are remembered by the token's text, and only the times are
  // checked again (the store still says whether it was revoked).
  bool Checked(std::string_view token, Claims* out) const {
    {
      // Readers share the lock. The claims are copied under it because Remember may clear the
      // table right after.
      std::shared_lock lock(checked_mu_);
      auto it = checked_.find(token);
      if (it == checked_.end()) return false;
      *out = it->second;
    }
    return InTime(*out);
  }
  void Remember(std::string_view token, const Claims& c) const {
    std::unique_lock lock(checked_mu_);
    // Any signed token counts, so the bound keeps memory flat.
    if (checked_.size() >= kMaxChecked) checked_.clear();
    // Two threads may verify the same new token at once; the second emplace then leaves the first
    // entry in place.
    checked_.emplace(std::string(token), c);
  }

  // Token texts compared in constant time: they are secrets.
  struct TokenHash {
    using is_transparent = void;
    // With is_transparent here and in TokenEqual, Checked can look up a string_view without
    // building a string.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct TokenEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
  };
  // Reaching the bound empties the whole table; the cost is one full Verify for each token that
  // comes again.
  static constexpr size_t kMaxChecked = 10000;
  mutable std::shared_mutex checked_mu_;
  mutable std::unordered_map<std::string, Claims, TokenHash, TokenEqual> checked_;

  std::shared_ptr<Storer> store_;
  Options opts_;
  std::vector<std::unique_ptr<KeyedMacs>> macs_;  // parallel to opts_.keys
};

// A token is revoked while its key exists in the cache_ns namespace, so Set revokes, Delete lifts
// the revocation, and the expiry removes entries that are no longer needed.
class CacheStore final : public Storer {
 public:
  CacheStore(std::shared_ptr<cachex::Cacher> c, StoreOptions o) : cache_(std::move(c)), opts_(std::move(o)) {}

  errors::Err Check(const util::Context& ctx, std::string_view token, bool* revoked) override {
    return cache_->Exists(ctx, opts_.cache_ns, token, revoked);
  }
  // Closes the cache itself, so it must not be one that others still use.
  errors::Err Close(const util::Context& ctx) override { return cache_->Close(ctx); }
  errors::Err Delete(const util::Context& ctx, std::string_view token) override {
    return cache_->Delete(ctx, opts_.cache_ns, token);
  }
  errors::Err Set(const util::Context& ctx, std::string_view token,
                  std::chrono::milliseconds expiration) override {
    return cache_->Set(ctx, opts_.cache_ns, token, "", expiration);
  }

 private:
  std::shared_ptr<cachex::Cacher> cache_;
  StoreOptions opts_;
};

}  // namespace

std::string TokenInfo::EncodeToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("access_token")
      .String(access_token)
      .Key("token_type")
      .String(token_type)
      .Key("expires_at")
      .Int(expires_at)
      .EndObject();
  return out;
}

std::string_view MethodName(SigningMethod m) { return Info(m).name; }

// The match is exact: "hs256" or an unknown name gives HS512, not an error.
SigningMethod ParseMethod(std::string_view name) {
  for (const auto& i : kMethods) {
    if (i.name == name) return i.method;
  }
  return SigningMethod::HS512;
}

Option SetSigningMethod(SigningMethod m) {
  return [m](Options& o) { o.method = m; };
}

Option SetSigningKey(std::string key, std::string old_key) {
  return [key = std::move(key), old_key = std::move(old_key)](Options& o) {
    o.signing_key = key;
    // An old key that is empty or equal to the current one is dropped, so keys holds one or two
    // entries. The current key must stay first, because GenerateToken signs with macs_[0].
    o.old_signing_key = (!old_key.empty() && old_key != key) ? old_key : "";
    o.keys = {key};
    if (!o.old_signing_key.empty()) o.keys.push_back(o.old_signing_key);
  };
}

// Added to the time of issue; zero or less gives tokens that are expired from the start.
Option SetExpired(int64_t seconds) {
  return [seconds](Options& o) { o.expired = seconds; };
}

std::shared_ptr<Auther> New(std::shared_ptr<Storer> store, const std::vector<Option>& opts) {
  Options o;
  for (const auto& f : opts) f(o);
  // Without SetSigningKey the list is empty, and JWTAuth would have no key to sign or verify with;
  // the default signing_key fills it.
  if (o.keys.empty()) o.keys = {o.signing_key};
  return std::make_shared<JWTAuth>(std::move(store), std::move(o));
}

std::shared_ptr<Storer> NewStoreWithCache(std::shared_ptr<cachex::Cacher> cache, StoreOptions opts) {
  return std::make_shared<CacheStore>(std::move(cache), std::move(opts));
}

}  // namespace jwtx
