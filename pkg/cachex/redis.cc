// The Redis store over the shared Redis connection pool.
#include <hiredis/hiredis.h>

#include "pkg/cachex/cachex.h"
#include "pkg/redisx/redisx.h"

namespace cachex {
namespace {

// Escapes the glob characters of a literal for SCAN MATCH.
std::string GlobEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A backslash is escaped too, since it is itself the escape character: a*b becomes a\*b and
    // matches only that text.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Keys are built with JoinKey and expiry is left to the server, so there is no clock or sweep
// here. Get and Iterator both read values through GetFull.
class RedisCache final : public Cacher {
 public:
  RedisCache(const RedisOptions& ro, Options o) : pool_(ro), opts_(std::move(o)) {}

  errors::Err Close(const util::Context&) override {
    pool_.Close();
    return {};
  }

  errors::Err Delete(const util::Context&, std::string_view ns, std::string_view key) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    // One DEL does what "exists, then delete" would: a missing key is not an error.
    redisx::Reply r;
    return pool_.Do({"DEL", k}, &r);
  }

  errors::Err Exists(const util::Context&, std::string_view ns, std::string_view key,
                     bool* exists) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    redisx::Reply r;
    *exists = false;
    RETURN_IF_ERROR(pool_.Do({"EXISTS", k}, &r));
    *exists = r->type == REDIS_REPLY_INTEGER && r->integer > 0;
    return {};
  }

  errors::Err Get(const util::Context&, std::string_view ns, std::string_view key, std::string* value,
                  bool* found) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    return GetFull(k, value, found);
  }

  // Walks the keys page by page and fetches each value with its own GET, so the result is not a
  // snapshot. SCAN may return a key more than once, and fn is then called again for it.
  errors::Err Iterator(const util::Context& ctx, std::string_view ns, const IterFunc& fn) override {
    auto prefix = JoinKey(ns, opts_.delimiter, "");
    // The star is added after escaping, so it is the pattern's only wildcard.
    auto pattern = GlobEscape(prefix) + "*";
    std::string cursor = "0";
    do {
      redisx::Reply r;
      RETURN_IF_ERROR(pool_.Do({"SCAN", cursor, "MATCH", pattern, "COUNT", "100"}, &r));
      // The shape is checked before the elements are used: a cursor string, then an array of keys.
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
          r->element[1]->type != REDIS_REPLY_ARRAY) {
        return errors::Errorf("redis: unexpected SCAN reply");
      }
      // Copied because r lasts for one round only, while the cursor is needed by the next call and
      // by the loop test.
      cursor.assign(r->element[0]->str, r->element[0]->len);
      auto* keys = r->element[1];
      for (size_t i = 0; i < keys->elements; ++i) {
        auto* e = keys->element[i];
        if (e->type != REDIS_REPLY_STRING) continue;
        std::string k(e->str, e->len);
        std::string v;
        bool found = false;
        RETURN_IF_ERROR(GetFull(k, &v, &found));
        if (!found) continue;  // gone since the scan
        // Returning false from fn ends the walk early, which is a success and not an error.
        if (!fn(ctx, std::string_view(k).substr(prefix.size()), v)) return {};
      }
    } while (cursor != "0");
    return {};
  }

  errors::Err Set(const util::Context&, std::string_view ns, std::string_view key, std::string_view value,
                  std::optional<Duration> ttl) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    redisx::Reply r;
    // PX takes milliseconds and rejects zero, so a ttl that is not positive goes to the plain SET,
    // which also clears any expiry the key had.
    if (ttl && ttl->count() > 0) {
      std::string ms = std::to_string(ttl->count());
      return pool_.Do({"SET", k, value, "PX", ms}, &r);
    }
    return pool_.Do({"SET", k, value}, &r);
  }

 private:
  errors::Err GetFull(const std::string& k, std::string* value, bool* found) {
    redisx::Reply r;
    *found = false;
    if (value) value->clear();
    RETURN_IF_ERROR(pool_.Do({"GET", k}, &r));
    // A missing key gives a nil reply, which leaves found false and still returns success. The
    // explicit length keeps values with zero bytes whole.
    if (r->type == REDIS_REPLY_STRING) {
      *found = true;
      if (value) value->assign(r->str, r->len);
    }
    return {};
  }

  redisx::Pool pool_;
  Options opts_;
};

}  // namespace

std::shared_ptr<Cacher> NewRedisCache(const RedisOptions& ro, const std::vector<Option>& opts) {
  Options o;
  // Options are applied in order, so a later one can override an earlier one.
  for (const auto& f : opts) f(o);
  return std::make_shared<RedisCache>(ro, std::move(o));
}

}  // namespace cachex
