// Rate limiting: token buckets in memory, or a cell-rate limiter kept in Redis.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "pkg/answer/response.h"
#include "pkg/logging/logging.h"
#include "pkg/middleware/middleware.h"
#include "pkg/periodic/periodic.h"
#include "pkg/redisx/redisx.h"

namespace middleware {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps one token bucket per id in this process, spread by hash over shards with a lock each, so
// ids in different shards do not wait for one another. Buckets refill only when their id comes
// back.
class MemoryStore : public RateLimiterStore {
 public:
  MemoryStore(int64_t expiration, int64_t cleanup)
      : expiration_(std::chrono::seconds(std::max<int64_t>(expiration, 1))) {
    // Without a cleanup interval no sweeper runs: an expired bucket stays until its id returns and
    // Allow replaces it.
    if (cleanup > 0) sweeper_.Start(std::chrono::seconds(cleanup), [this] { Sweep(); });
  }
  // Joins a sweep in progress while the shards it walks still exist.
  ~MemoryStore() override { sweeper_.Stop(); }

  errors::Result<bool> Allow(const util::Context&, const std::string& id, int64_t period,
                             int64_t max) override {
    // A zero or negative setting means no limit, and never reaches the division by per_token.
    if (period <= 0 || max <= 0) return true;
    auto now = Clock::now();
    double per_token = static_cast<double>(period);  // seconds for one token
    Shard& sh = shards_[std::hash<std::string>{}(id) % kShards];
    std::lock_guard lock(sh.mu);
    auto it = sh.buckets.find(id);
    // A new or expired id starts with a full bucket less the token for this request.
    if (it == sh.buckets.end() || it->second.expires <= now) {
      Bucket b;
      b.tokens = static_cast<double>(max) - 1;
      b.last = now;
      b.expires = now + expiration_;
      sh.buckets[id] = b;
      return true;
    }
    Bucket& b = it->second;
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    // The refill comes from the time since the last call, capped at max: with period 2 and max 5,
    // 0.5 tokens become 2.0 after 3 seconds, and 1.0 is left once this request is paid for.
    b.tokens = std::min(static_cast<double>(max), b.tokens + elapsed / per_token);
    b.last = now;
    // Refused calls extend the expiry too, so steady retries do not let an empty bucket expire
    // into a full one.
    b.expires = now + expiration_;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

  size_t Size() {
    size_t n = 0;
    for (auto& sh : shards_) {
      std::lock_guard lock(sh.mu);
      n += sh.buckets.size();
    }
    return n;
  }

 private:
  // Locks one shard at a time, so requests for the other shards go on meanwhile.
  void Sweep() {
    auto now = Clock::now();
    for (auto& sh : shards_) {
      std::lock_guard lock(sh.mu);
      std::erase_if(sh.buckets, [&](const auto& kv) { return kv.second.expires <= now; });
    }
  }

  struct Bucket {
    double tokens = 0;
    Clock::time_point last;
    Clock::time_point expires;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Bucket> buckets;
  };
  static constexpr size_t kShards = 16;
  Clock::duration expiration_;
  Shard shards_[kShards];
  periodic::Runner sweeper_;
};

// Generic cell-rate algorithm: one theoretical arrival time per key, kept with an expiry.
// KEYS[1] key; ARGV: burst, emission interval (seconds), cost.
// Returns {allowed, remaining}.
constexpr const char* kGCRAScript = R"lua(
redis.replicate_commands()
local key = KEYS[1]
local burst = tonumber(ARGV[1])
local interval = tonumber(ARGV[2])
local cost = tonumber(ARGV[3])
local t = redis.call("TIME")
local now = tonumber(t[1]) + tonumber(t[2]) / 1000000
local tat = tonumber(redis.call("GET", key))
if not tat or tat < now then tat = now end
local tolerance = interval * burst
local new_tat = tat + interval * cost
local diff = now - (new_tat - tolerance)
if diff < 0 then
  return {0, 0}
end
local ttl = new_tat - now
redis.call("SET", key, string.format("%.6f", new_tat), "PX", math.max(1, math.ceil(ttl * 1000)))
return {cost, math.floor(diff / interval)}
)lua";

// Keeps the limit in Redis, shared by all processes using the same server; the script reads,
// decides and writes in one atomic step, by the server's clock.
class RedisStore : public RateLimiterStore {
 public:
  explicit RedisStore(const redisx::Options& opts) : pool_(opts) {}

  errors::Result<bool> Allow(const util::Context&, const std::string& id, int64_t period,
                             int64_t max) override {
    if (period <= 0 || max <= 0) return true;
    // The rate and the burst are max/period requests per second. When that rounds down
    // to zero the limiter keeps the configured average instead: one request every
    // period/max seconds, with a burst of one.
    int64_t per_second = max / period;
    // Max 300 over period 60 gives per_second 5 and interval 0.2; max 30 over 60 rounds to 0 and
    // gives interval 2.0.
    double interval = per_second > 0 ? 1.0 / static_cast<double>(per_second)
                                     : static_cast<double>(period) / static_cast<double>(max);
    // At burst 0 the script would refuse everything, hence the floor of 1. With burst 5 and
    // interval 0.2, an idle key takes five requests at one instant; the sixth is refused and
    // leaves the key unchanged.
    int64_t burst = std::max<int64_t>(per_second, 1);
    std::string key = "rate:" + id;
    std::string burst_s = std::to_string(burst);
    std::string interval_s = fmt::format("{:.9f}", interval);
    static const redisx::Script kGCRA(kGCRAScript);
    redisx::Reply reply;
    RETURN_IF_ERROR(kGCRA.Run(pool_, {key}, {burst_s, interval_s, "1"}, &reply));
    // The first element is the cost, 1, when the request passes and 0 when it is refused.
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements >= 1 &&
        reply->element[0]->type == REDIS_REPLY_INTEGER)
      return reply->element[0]->integer > 0;
    return errors::Errorf("redis: unexpected reply type {}", reply->type);
  }

 private:
  redisx::Pool pool_;
};

}  // namespace

std::shared_ptr<RateLimiterStore> NewMemoryRateLimiterStore(int64_t expiration, int64_t cleanup) {
  return std::make_shared<MemoryStore>(expiration, cleanup);
}

std::shared_ptr<RateLimiterStore> NewRedisRateLimiterStore(const redisx::Options& opts) {
  return std::make_shared<RedisStore>(opts);
}

http::Handler RateLimiterWithConfig(RateLimiterConfig cfg, std::shared_ptr<RateLimiterStore> store) {
  if (!cfg.Enable) return [](http::Ctx& c) { c.Next(); };
  // A store handed in wins over the configured type.
  if (!store) {
    if (cfg.Store.Type == "redis")
      store = NewRedisRateLimiterStore({.server = cfg.Store.Redis});
    else
      store = NewMemoryRateLimiterStore(cfg.Store.Memory.Expiration, cfg.Store.Memory.CleanupInterval);
  }
  return [cfg, store](http::Ctx& c) {
    if (!Active(c, cfg.AllowedPathPrefixes, cfg.SkippedPathPrefixes)) {
      c.Next();
      return;
    }
    const std::string& user = util::FromUserID(c.ctx);
    std::string id = user.empty() ? c.ClientIP() : user;
    // Requests without a user id are counted by IP under their own limit; a limit of 0 leaves that
    // group unlimited.
    int64_t limit = user.empty() ? cfg.MaxRequestsPerIP : cfg.MaxRequestsPerUser;
    auto allowed = store->Allow(c.ctx, id, cfg.Period, limit);
    // A failing store ends in a server error instead of letting the request through uncounted.
    if (!allowed.ok()) {
      logging::Context(c.ctx)->Error("Rate limiter middleware error", {logging::Error(allowed.err())});
      util::ResError(c, errors::InternalServerError("Internal server error, please try again later."));
      return;
    }
    if (!*allowed) {
      util::ResError(c, errors::TooManyRequests("Too many requests, please try again later."));
      return;
    }
    c.Next();
  };
}

}  // namespace middleware
