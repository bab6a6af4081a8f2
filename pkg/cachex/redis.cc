// The Redis store over hiredis with a small pool of connections. Keys and values always
// travel as binary-safe arguments, never inside the command text.
#include <hiredis/hiredis.h>

#include <mutex>
#include <sys/time.h>

#include "pkg/cachex/cachex.h"

namespace cachex {
namespace {

struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const {
    if (c) redisFree(c);
  }
};
using Conn = std::unique_ptr<redisContext, ContextDeleter>;

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Escapes the glob characters of a literal for SCAN MATCH.
std::string GlobEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

class RedisCache final : public Cacher {
 public:
  RedisCache(RedisOptions ro, Options o) : ro_(std::move(ro)), opts_(std::move(o)) {
    auto colon = ro_.addr.rfind(':');
    if (colon == std::string::npos) {
      host_ = ro_.addr;
    } else {
      host_ = ro_.addr.substr(0, colon);
      try {
        port_ = std::stoi(ro_.addr.substr(colon + 1));
      } catch (...) {
        port_ = 0;
      }
    }
    if (host_.empty()) host_ = "127.0.0.1";
  }

  errors::Err Close(const util::Context&) override {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle_.clear();
    return {};
  }

  errors::Err Delete(const util::Context&, std::string_view ns, std::string_view key) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    // One DEL does what "exists, then delete" would: a missing key is not an error.
    const char* argv[] = {"DEL", k.data()};
    size_t lens[] = {3, k.size()};
    Reply r;
    return Command(2, argv, lens, &r);
  }

  errors::Err Exists(const util::Context&, std::string_view ns, std::string_view key,
                     bool* exists) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    const char* argv[] = {"EXISTS", k.data()};
    size_t lens[] = {6, k.size()};
    Reply r;
    *exists = false;
    if (auto err = Command(2, argv, lens, &r)) return err;
    *exists = r->type == REDIS_REPLY_INTEGER && r->integer > 0;
    return {};
  }

  errors::Err Get(const util::Context&, std::string_view ns, std::string_view key, std::string* value,
                  bool* found) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    return GetFull(k, value, found);
  }

  errors::Err Iterator(const util::Context& ctx, std::string_view ns, const IterFunc& fn) override {
    auto prefix = JoinKey(ns, opts_.delimiter, "");
    auto pattern = GlobEscape(prefix) + "*";
    std::string cursor = "0";
    do {
      const char* argv[] = {"SCAN", cursor.data(), "MATCH", pattern.data(), "COUNT", "100"};
      size_t lens[] = {4, cursor.size(), 5, pattern.size(), 5, 3};
      Reply r;
      if (auto err = Command(6, argv, lens, &r)) return err;
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
          r->element[1]->type != REDIS_REPLY_ARRAY) {
        return errors::Errorf("redis: unexpected SCAN reply");
      }
      cursor.assign(r->element[0]->str, r->element[0]->len);
      auto* keys = r->element[1];
      for (size_t i = 0; i < keys->elements; ++i) {
        auto* e = keys->element[i];
        if (e->type != REDIS_REPLY_STRING) continue;
        std::string k(e->str, e->len);
        std::string v;
        bool found = false;
        if (auto err = GetFull(k, &v, &found)) return err;
        if (!found) continue;  // gone since the scan
        if (!fn(ctx, std::string_view(k).substr(prefix.size()), v)) return {};
      }
    } while (cursor != "0");
    return {};
  }

  errors::Err Set(const util::Context&, std::string_view ns, std::string_view key, std::string_view value,
                  std::optional<Duration> ttl) override {
    auto k = JoinKey(ns, opts_.delimiter, key);
    Reply r;
    if (ttl && ttl->count() > 0) {
      std::string ms = std::to_string(ttl->count());
      const char* argv[] = {"SET", k.data(), value.data(), "PX", ms.data()};
      size_t lens[] = {3, k.size(), value.size(), 2, ms.size()};
      return Command(5, argv, lens, &r);
    }
    const char* argv[] = {"SET", k.data(), value.data()};
    size_t lens[] = {3, k.size(), value.size()};
    return Command(3, argv, lens, &r);
  }

 private:
  errors::Err GetFull(const std::string& k, std::string* value, bool* found) {
    const char* argv[] = {"GET", k.data()};
    size_t lens[] = {3, k.size()};
    Reply r;
    *found = false;
    if (value) value->clear();
    if (auto err = Command(2, argv, lens, &r)) return err;
    if (r->type == REDIS_REPLY_STRING) {
      *found = true;
      if (value) value->assign(r->str, r->len);
    }
    return {};
  }

  // Runs one command on a pooled connection. An error reply becomes an error; a broken
  // connection is dropped instead of returned to the pool.
  errors::Err Command(int argc, const char** argv, const size_t* lens, Reply* out) {
    Conn c;
    if (auto err = Acquire(&c)) return err;
    auto* raw = static_cast<redisReply*>(redisCommandArgv(c.get(), argc, argv, lens));
    if (!raw) {
      auto err = errors::Errorf("redis: {}", c->errstr[0] ? c->errstr : "connection lost");
      return err;  // c is freed, not pooled
    }
    out->reset(raw);
    if (raw->type == REDIS_REPLY_ERROR) {
      Release(std::move(c));
      return errors::Errorf("redis: {}", std::string(raw->str, raw->len));
    }
    Release(std::move(c));
    return {};
  }

  errors::Err Acquire(Conn* out) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return errors::Errorf("redis: client is closed");
      if (!idle_.empty()) {
        *out = std::move(idle_.back());
        idle_.pop_back();
        return {};
      }
    }
    auto tv = ToTimeval(ro_.dial_timeout);
    Conn c(redisConnectWithTimeout(host_.c_str(), port_ > 0 ? port_ : 6379, tv));
    if (!c) return errors::Errorf("redis: cannot allocate a connection");
    if (c->err) return errors::Errorf("redis: dial {}: {}", ro_.addr, c->errstr);
    redisSetTimeout(c.get(), ToTimeval(ro_.io_timeout));
    if (!ro_.password.empty()) {
      Reply r;
      if (!ro_.username.empty()) {
        const char* argv[] = {"AUTH", ro_.username.data(), ro_.password.data()};
        size_t lens[] = {4, ro_.username.size(), ro_.password.size()};
        r.reset(static_cast<redisReply*>(redisCommandArgv(c.get(), 3, argv, lens)));
      } else {
        const char* argv[] = {"AUTH", ro_.password.data()};
        size_t lens[] = {4, ro_.password.size()};
        r.reset(static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens)));
      }
      if (!r) return errors::Errorf("redis: auth: {}", c->errstr);
      if (r->type == REDIS_REPLY_ERROR) return errors::Errorf("redis: auth: {}", std::string(r->str, r->len));
    }
    if (ro_.db != 0) {
      std::string db = std::to_string(ro_.db);
      const char* argv[] = {"SELECT", db.data()};
      size_t lens[] = {6, db.size()};
      Reply r(static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens)));
      if (!r) return errors::Errorf("redis: select: {}", c->errstr);
      if (r->type == REDIS_REPLY_ERROR) {
        return errors::Errorf("redis: select: {}", std::string(r->str, r->len));
      }
    }
    *out = std::move(c);
    return {};
  }

  void Release(Conn c) {
    if (c->err) return;
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= ro_.max_idle) return;
    idle_.push_back(std::move(c));
  }

  RedisOptions ro_;
  Options opts_;
  std::string host_;
  int port_ = 6379;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Conn> idle_;
};

}  // namespace

std::shared_ptr<Cacher> NewRedisCache(const RedisOptions& ro, const std::vector<Option>& opts) {
  Options o;
  for (const auto& f : opts) f(o);
  return std::make_shared<RedisCache>(ro, std::move(o));
}

}  // namespace cachex
