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
namespace auth {
struct Access;
}

namespace util {

class Context {
 public:
  struct State {
    std::string trace_id;
    std::string user_id;
    std::string platform;
    std::string user_token;
    std::shared_ptr<const auth::Access> access;  // roles and root mark (pkg/auth)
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
Context NewUserToken(const Context& ctx, std::string token);
const std::string& FromUserToken(const Context& ctx);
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
