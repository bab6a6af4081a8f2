/*
 * Builds request contexts by derivation. The New functions and WithDeadline hand Derive a lambda
 * that sets one field in a fresh copy of the parent's state, so the parent never changes. The From
 * functions read a field back; the logger and the deadline have none here and are reached through
 * state().
 */
#include "pkg/util/context.h"

namespace util {

Context::Context() {
  // One empty state serves all default-made contexts; it is built once, even when threads race
  // here.
  static const auto empty = std::make_shared<const State>();
  s_ = empty;
}

Context NewTraceID(const Context& c, std::string v) {
  // Derive runs the lambda before returning, so the captured reference to v is still valid when v
  // is moved from.
  return c.Derive([&](auto& s) { s.trace_id = std::move(v); });
}
// The reference lasts only while some context holds this state, so copy the string if c is a
// temporary.
const std::string& FromTraceID(const Context& c) { return c.state().trace_id; }
Context NewUserID(const Context& c, std::string v) {
  return c.Derive([&](auto& s) { s.user_id = std::move(v); });
}
const std::string& FromUserID(const Context& c) { return c.state().user_id; }
Context NewUserPlatform(const Context& c, std::string v) {
  return c.Derive([&](auto& s) { s.platform = std::move(v); });
}
const std::string& FromUserPlatform(const Context& c) { return c.state().platform; }
Context NewUserToken(const Context& c, std::string v) {
  return c.Derive([&](auto& s) { s.user_token = std::move(v); });
}
const std::string& FromUserToken(const Context& c) { return c.state().user_token; }
Context NewTrans(const Context& c, std::shared_ptr<dbx::Tx> tx) {
  return c.Derive([&](auto& s) { s.tx = std::move(tx); });
}
const std::shared_ptr<dbx::Tx>& FromTrans(const Context& c) { return c.state().tx; }
Context NewRowLock(const Context& c) {
  return c.Derive([&](auto& s) { s.row_lock = true; });
}
bool FromRowLock(const Context& c) { return c.state().row_lock; }
Context NewTag(const Context& c, std::string v) {
  return c.Derive([&](auto& s) { s.tag = std::move(v); });
}
const std::string& FromTag(const Context& c) { return c.state().tag; }
Context NewStack(const Context& c, std::string v) {
  return c.Derive([&](auto& s) { s.stack = std::move(v); });
}
const std::string& FromStack(const Context& c) { return c.state().stack; }
Context NewLogger(const Context& c, std::shared_ptr<const logging::Logger> l) {
  return c.Derive([&](auto& s) { s.logger = std::move(l); });
}
Context WithDeadline(const Context& c, std::chrono::steady_clock::time_point d) {
  return c.Derive([&](auto& s) { s.deadline = d; });
}

}  // namespace util
