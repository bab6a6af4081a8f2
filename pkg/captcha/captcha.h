// Image captchas of digits: issued under a random identifier, drawn as a distorted PNG,
// checked once. Where captchas are held is a Store: in process memory today; a shared
// store (Redis) lets several server instances check each other's captchas.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/redisx/redisx.h"

namespace captcha {

// The identifier is not held (never issued, expired, evicted or already verified).
inline const errors::Err ErrNotFound = errors::New("captcha not found");

// Holds the digits of each captcha under its identifier until its time to live ends.
// Every operation is one step of the store, so concurrent callers never both get the
// digits of one captcha from Take. A store failure (e.g. a lost connection) is returned
// as an error; "not held" is never an error. Safe for concurrent use.
//
// Each operation maps onto one Redis command on key = prefix + id:
//   Set      SET key digits PX ttl
//   Replace  SET key digits PX ttl XX      (nil reply: not held)
//   Get      GET key
//   Take     GETDEL key                    (or GET + DEL in one Lua script)
class Store {
 public:
  virtual ~Store() = default;
  // Holds digits under id for ttl, replacing anything held under it.
  virtual errors::Err Set(std::string_view id, std::string_view digits, std::chrono::milliseconds ttl) = 0;
  // Replaces the digits of an id still held and restarts its ttl; *replaced tells.
  virtual errors::Err Replace(std::string_view id, std::string_view digits, std::chrono::milliseconds ttl,
                              bool* replaced) = 0;
  // The digits of an id still held, which stays held.
  virtual errors::Err Get(std::string_view id, std::string* digits, bool* found) = 0;
  // The digits of an id still held, which is no longer held afterwards.
  virtual errors::Err Take(std::string_view id, std::string* digits, bool* found) = 0;
};

struct MemoryStoreOptions {
  // At most this many captchas are held; a new one beyond it first drops expired ones,
  // then the least recently written one. Below 1 is taken as 1.
  size_t max_entries = 100000;
  // Independent locks; fewer when max_entries is smaller. Each shard holds its share of
  // max_entries and evicts within itself.
  size_t shards = 16;
  // The clock expiry is measured on; empty means steady_clock::now (tests set their own).
  std::function<std::chrono::steady_clock::time_point()> now;
};
std::shared_ptr<Store> NewMemoryStore(MemoryStoreOptions opts = {});

struct RedisStoreOptions {
  redisx::Options redis;
  std::string key_prefix = "captcha:";  // each captcha is the key prefix + id
};
std::shared_ptr<Store> NewRedisStore(RedisStoreOptions opts);

struct Options {
  std::chrono::milliseconds expiry = std::chrono::minutes(10);  // from issue or reload
  // Told the digits of every captcha issued or reloaded (tests read them back this way).
  std::function<void(std::string_view id, std::string_view digits)> on_issue;
};

// The captcha operations over a store.
class Captcha {
 public:
  static constexpr int kMaxLength = 16;
  static constexpr int kMaxSide = 4096;  // pixels, each way

  explicit Captcha(std::shared_ptr<Store> store, Options opts = {});

  // Issues a captcha of length digits (1..kMaxLength) drawn from the kernel's CSPRNG;
  // *id is a fresh random identifier of 20 characters [0-9a-v].
  errors::Err Create(int length, std::string* id);
  // New digits (as many as before) for an identifier still held; *reloaded is false
  // when it is not held.
  errors::Err Reload(std::string_view id, bool* reloaded);
  // The PNG image of the identifier's digits at width x height (1..kMaxSide each);
  // ErrNotFound when it is not held.
  errors::Err WriteImage(std::string_view id, int width, int height, std::string* png);
  // Whether code equals the identifier's digits (compared in constant time). The captcha
  // is used up by this call whatever the answer; an identifier not held gives false.
  errors::Err Verify(std::string_view id, std::string_view code, bool* ok);

 private:
  std::shared_ptr<Store> store_;
  Options opts_;
};

// Draws digits (each '0'..'9') as a PNG of width x height: each digit rotated, sheared
// and scaled on its own, the whole picture warped, with noise lines and dots.
errors::Err RenderPNG(std::string_view digits, int width, int height, std::string* png);

}  // namespace captcha
