/*
 * Keeps write counters in Redis, one for each table and one shared by them all, so that processes
 * with separate totals caches can notice each other's writes. Bump raises a counter; a read
 * fetches the shared counter and the table's own in one command, as a Stamp that differs once
 * either has moved.
 */
#include <hiredis/hiredis.h>

#include <charconv>

#include "internal/assembly/init.h"
#include "pkg/logging/logging.h"

namespace assembly {
namespace {

// The asterisk is a plain character here: MGET and INCR take literal keys, so this names one
// counter, not a pattern.
constexpr std::string_view kAll = "quendo:gen:*";

class RedisGenerations : public dbx::Generations {
 public:
  explicit RedisGenerations(const redisx::Options& opts) : pool_(opts) {}

  errors::Result<dbx::Stamp> Read(std::string_view table) override {
    std::string key = Key(table);
    redisx::Reply r;
    RETURN_IF_ERROR(pool_.Do({"MGET", kAll, key}, &r));
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) return errors::New("redis: unexpected MGET reply");
    return dbx::Stamp{Number(r->element[0]), Number(r->element[1])};
  }

  // One MGET for every table of an answer.
  errors::Result<std::vector<dbx::Stamp>> ReadMany(const std::vector<std::string>& tables) override {
    std::vector<std::string> keys;
    for (const auto& t : tables) keys.push_back(Key(t));
    // These are views into keys, so keys must be complete by now: growing it later could move the
    // strings.
    std::vector<std::string_view> args{"MGET", kAll};
    for (const auto& k : keys) args.push_back(k);
    redisx::Reply r;
    RETURN_IF_ERROR(pool_.Do(args, &r));
    if (r->type != REDIS_REPLY_ARRAY || r->elements != args.size() - 1)
      return errors::New("redis: unexpected MGET reply");
    std::vector<dbx::Stamp> out(tables.size());
    const uint64_t all = Number(r->element[0]);
    // Element 0 is the shared counter: for tables {a, b} the reply is [shared, a, b], so b, at
    // index 1, reads element 2.
    for (size_t i = 0; i < tables.size(); ++i) out[i] = {all, Number(r->element[i + 1])};
    return out;
  }

  void Bump(std::string_view table) override {
    redisx::Reply r;
    if (auto err = pool_.Do({"INCR", table.empty() ? std::string(kAll) : Key(table)}, &r)) {
      // Other instances then serve their cached totals of this table until they age out.
      logging::L()->Warn("Failed to move a table's write generation on",
                         {logging::String("table", std::string(table)), logging::Error(err)});
    }
  }

 private:
  static std::string Key(std::string_view table) { return "quendo:gen:" + std::string(table); }
  static uint64_t Number(const redisReply* e) {
    // A counter never raised has no key and comes back as nil, which leaves 0; its first INCR
    // makes it 1.
    uint64_t v = 0;
    if (e->type == REDIS_REPLY_STRING) std::from_chars(e->str, e->str + e->len, v);
    return v;
  }
  redisx::Pool pool_;
};

}  // namespace

std::shared_ptr<dbx::Generations> NewRedisGenerations(const redisx::Options& opts) {
  return std::make_shared<RedisGenerations>(opts);
}

}  // namespace assembly
