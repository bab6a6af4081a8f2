// The captcha store in Redis: every instance of a cluster checks the captchas the others
// issued, each still verified once (GETDEL is one step of the server).
#include <hiredis/hiredis.h>

#include "pkg/captcha/captcha.h"
#include "pkg/redisx/redisx.h"

namespace captcha {

namespace {

// Keeps no captcha state of its own. Each operation is a single Redis command, so the server
// orders calls from different threads and instances.
class RedisStore final : public Store {
 public:
  explicit RedisStore(RedisStoreOptions opts)
      : pool_(std::move(opts.redis)), prefix_(std::move(opts.key_prefix)) {}

  errors::Err Set(std::string_view id, std::string_view digits, std::chrono::milliseconds ttl) override {
    redisx::Reply r;
    // Do takes views, so both strings need names that live through the call. An expiry of ten
    // minutes is sent as "600000".
    const std::string key = Key(id), ms = std::to_string(ttl.count());
    // Value and expiry travel in one command, so a lost connection cannot leave a key that never
    // expires.
    return pool_.Do({"SET", key, digits, "PX", ms}, &r);
  }

  errors::Err Replace(std::string_view id, std::string_view digits, std::chrono::milliseconds ttl,
                      bool* replaced) override {
    *replaced = false;
    redisx::Reply r;
    const std::string key = Key(id), ms = std::to_string(ttl.count());
    // With XX the server writes only a key that exists. It answers with a status when it wrote and
    // with nil when not, and nil is no error here.
    RETURN_IF_ERROR(pool_.Do({"SET", key, digits, "PX", ms, "XX"}, &r));
    *replaced = r && r->type == REDIS_REPLY_STATUS;
    return {};
  }

  errors::Err Get(std::string_view id, std::string* digits, bool* found) override {
    return Read({"GET", Key(id)}, digits, found);
  }

  errors::Err Take(std::string_view id, std::string* digits, bool* found) override {
    return Read({"GETDEL", Key(id)}, digits, found);
  }

 private:
  std::string Key(std::string_view id) const { return prefix_ + std::string(id); }

  errors::Err Read(std::initializer_list<std::string_view> args, std::string* digits, bool* found) {
    *found = false;
    redisx::Reply r;
    RETURN_IF_ERROR(pool_.Do(args, &r));
    // Nil means not held: no error, and *digits is left as it was.
    if (!r || r->type == REDIS_REPLY_NIL) return {};
    if (r->type != REDIS_REPLY_STRING) return errors::New("redis: unexpected reply to a captcha read");
    // Copied by length, while r still holds the reply.
    digits->assign(r->str, r->len);
    *found = true;
    return {};
  }

  redisx::Pool pool_;
  std::string prefix_;
};

}  // namespace

std::shared_ptr<Store> NewRedisStore(RedisStoreOptions opts) {
  return std::make_shared<RedisStore>(std::move(opts));
}

}  // namespace captcha
