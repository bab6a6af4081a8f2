// The request context: a small immutable value handed first to every operation below
// the HTTP layer. Deriving copies the state and sets one value.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbx {
class Tx;
}
namespace logging {
class Logger;
}

namespace util {

// The per-user record kept in the cache namespace "user": the user's role IDs.
struct UserCache {
  std::vector<std::string> role_ids;  // JSON key "rids"
  std::string String() const;         // {"rids":[...]}, [] when empty
  bool operator==(const UserCache&) const = default;
};
// Decodes the text form; undecodable text gives an empty record.
UserCache ParseUserCache(std::string_view text);

class Context {
 public:
  struct State {
    std::string trace_id;
    std::string user_id;
    std::string platform;
    bool root = false;
    std::string user_token;
    UserCache user_cache;
    std::shared_ptr<dbx::Tx> tx;
    bool row_lock = false;
    std::string tag;
    std::string stack;
    std::shared_ptr<const logging::Logger> logger;
    std::chrono::steady_clock::time_point deadline{};  // epoch: none
  };

  Context();  // the background context: nothing set
  const State& state() const { return *s_; }

  // Copies the state, lets fn change the copy and returns the derived context.
  template <typename F>
  Context Derive(F&& fn) const {
    auto s = std::make_shared<State>(*s_);
    fn(*s);
    return Context(std::move(s));
  }

 private:
  explicit Context(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;
};

inline Context Background() { return Context(); }

Context NewTraceID(const Context& ctx, std::string trace_id);
const std::string& FromTraceID(const Context& ctx);
Context NewUserID(const Context& ctx, std::string user_id);
const std::string& FromUserID(const Context& ctx);
Context NewUserPlatform(const Context& ctx, std::string platform);
const std::string& FromUserPlatform(const Context& ctx);
Context NewIsRootUser(const Context& ctx);
// True when the context's user ID is the root user's ID.
bool FromIsRootUser(const Context& ctx);
// The root user's ID ("root" until set). Set once at start-up, before any request is
// served; read without a lock afterwards.
void SetRootUserID(std::string id);
const std::string& RootUserID();
Context NewUserToken(const Context& ctx, std::string token);
const std::string& FromUserToken(const Context& ctx);
Context NewUserCache(const Context& ctx, UserCache cache);
const UserCache& FromUserCache(const Context& ctx);
Context NewTrans(const Context& ctx, std::shared_ptr<dbx::Tx> tx);
const std::shared_ptr<dbx::Tx>& FromTrans(const Context& ctx);
Context NewRowLock(const Context& ctx);
bool FromRowLock(const Context& ctx);
Context NewTag(const Context& ctx, std::string tag);
const std::string& FromTag(const Context& ctx);
Context NewStack(const Context& ctx, std::string stack);
const std::string& FromStack(const Context& ctx);
Context NewLogger(const Context& ctx, std::shared_ptr<const logging::Logger> logger);
Context WithDeadline(const Context& ctx, std::chrono::steady_clock::time_point deadline);

// A new 20-character, time-ordered identifier (lower-case base32hex of 12 bytes).
std::string NewXID();

}  // namespace util
