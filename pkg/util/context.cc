#include "pkg/util/context.h"

#include <boost/json.hpp>

#include "pkg/encoding/json/writer.h"

namespace util {

std::string UserCache::String() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("rids").BeginArray();
  for (const auto& id : role_ids) w.String(id);
  w.EndArray().EndObject();
  return out;
}

UserCache ParseUserCache(std::string_view text) {
  UserCache uc;
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return uc;
  auto* rids = v.get_object().if_contains("rids");
  if (!rids || !rids->is_array()) return uc;
  for (const auto& r : rids->get_array()) {
    if (!r.is_string()) return UserCache{};
    uc.role_ids.emplace_back(r.get_string());
  }
  return uc;
}

Context::Context() {
  static const auto empty = std::make_shared<const State>();
  s_ = empty;
}

Context NewTraceID(const Context& c, std::string v) {
  return c.Derive([&](auto& s) { s.trace_id = std::move(v); });
}
const std::string& FromTraceID(const Context& c) { return c.state().trace_id; }
Context NewUserID(const Context& c, std::string v) {
  return c.Derive([&](auto& s) { s.user_id = std::move(v); });
}
const std::string& FromUserID(const Context& c) { return c.state().user_id; }
Context NewUserPlatform(const Context& c, std::string v) {
  return c.Derive([&](auto& s) { s.platform = std::move(v); });
}
const std::string& FromUserPlatform(const Context& c) { return c.state().platform; }
Context NewIsRootUser(const Context& c) {
  return c.Derive([&](auto& s) { s.root = true; });
}
namespace {
std::string& RootID() {
  static std::string id = "root";
  return id;
}
}  // namespace
void SetRootUserID(std::string id) { RootID() = std::move(id); }
const std::string& RootUserID() { return RootID(); }
bool FromIsRootUser(const Context& c) { return c.state().user_id == RootID(); }
Context NewUserToken(const Context& c, std::string v) {
  return c.Derive([&](auto& s) { s.user_token = std::move(v); });
}
const std::string& FromUserToken(const Context& c) { return c.state().user_token; }
Context NewUserCache(const Context& c, UserCache v) {
  return c.Derive([&](auto& s) { s.user_cache = std::move(v); });
}
const UserCache& FromUserCache(const Context& c) { return c.state().user_cache; }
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
