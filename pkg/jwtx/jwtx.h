// The token authority: issues HMAC-signed JSON Web Tokens for a subject text, checks
// them, and revokes them through a token store kept in a cache of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/util/context.h"

namespace cachex {
class Cacher;
}

namespace jwtx {

// Every verification failure, whatever its cause, is this one plain error.
inline const errors::Err ErrInvalidToken = errors::New("Invalid token");

// An issued token.
struct TokenInfo {
  std::string access_token;
  std::string token_type = "Bearer";
  int64_t expires_at = 0;  // Unix seconds

  // {"access_token":…,"token_type":…,"expires_at":…}
  std::string EncodeToJSON() const;
  const std::string& GetAccessToken() const { return access_token; }
  int64_t GetExpiresAt() const { return expires_at; }
  const std::string& GetTokenType() const { return token_type; }
};

// Remembers revoked tokens until they would have expired.
class Storer {
 public:
  virtual ~Storer() = default;
  virtual errors::Err Check(const util::Context& ctx, std::string_view token, bool* revoked) = 0;
  virtual errors::Err Close(const util::Context& ctx) = 0;
  virtual errors::Err Delete(const util::Context& ctx, std::string_view token) = 0;
  virtual errors::Err Set(const util::Context& ctx, std::string_view token,
                          std::chrono::milliseconds expiration) = 0;
};

struct StoreOptions {
  std::string cache_ns = "jwt";
};
// The token store over a cache: key = the whole token, value = "".
std::shared_ptr<Storer> NewStoreWithCache(std::shared_ptr<cachex::Cacher> cache, StoreOptions opts = {});

class Auther {
 public:
  virtual ~Auther() = default;
  // Revokes a valid token until its expiry.
  virtual errors::Err DestroyToken(const util::Context& ctx, std::string_view token) = 0;
  // Issues a token for the subject text.
  virtual errors::Err GenerateToken(const util::Context& ctx, std::string_view subject, TokenInfo* out) = 0;
  // Checks the token (signature, time claims, revocation) and gives its subject. Only
  // tokens whose header names the configured method and that carry an expiry pass.
  virtual errors::Err ParseSubject(const util::Context& ctx, std::string_view token, std::string* subject) = 0;
  // Closes the token store.
  virtual errors::Err Release(const util::Context& ctx) = 0;
};

enum class SigningMethod { HS256, HS384, HS512 };
std::string_view MethodName(SigningMethod m);

struct Options {
  SigningMethod method = SigningMethod::HS512;
  std::string signing_key;
  std::string old_signing_key;       // empty: none
  std::vector<std::string> keys;     // verification keys, signing key first
  int64_t expired = 7200;            // seconds
  std::string token_type = "Bearer";
};
using Option = std::function<void(Options&)>;

Option SetSigningMethod(SigningMethod m);
// The old key is kept for verification only when it is not empty and differs.
Option SetSigningKey(std::string key, std::string old_key = "");
Option SetExpired(int64_t seconds);

std::shared_ptr<Auther> New(std::shared_ptr<Storer> store, const std::vector<Option>& opts = {});

// The method a signing-method text names: "HS256", "HS384", else HS512 (exact match).
SigningMethod ParseMethod(std::string_view name);

}  // namespace jwtx
