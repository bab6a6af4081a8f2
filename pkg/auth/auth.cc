/*
 * Turns role records and token subjects into JSON text and back, and keeps the access record in a
 * request context. The two decoders treat bad input differently: ParseUserCache falls back to an
 * empty record, while ParseSubject reports an error. Changes to the access record go through
 * WithAccess, which derives a new context. The root user's ID is one string shared by the whole
 * process.
 */
#include "pkg/auth/auth.h"

#include <boost/json.hpp>
#include <memory>

#include "pkg/encoding/json/writer.h"

namespace auth {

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
    // One element that is not a string drops the IDs gathered so far: {"rids":["a",1]} gives no
    // roles, not "a".
    if (!r.is_string()) return UserCache{};
    uc.role_ids.emplace_back(r.get_string());
  }
  return uc;
}

std::string SubjectText(std::string_view id, std::string_view type) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("id").String(id).Key("type").String(type).EndObject();
  return out;
}

errors::Result<Subject> ParseSubject(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return errors::Errorf("invalid token subject: {}", ec.message());
  if (!v.is_object()) return errors::Errorf("invalid token subject: not an object");
  const auto& o = v.get_object();
  Subject r;
  // The id is tested before the type, so when both hold a non-text the error names id; other keys
  // are never looked at.
  for (auto [key, field] : {std::pair{"id", &r.id}, std::pair{"type", &r.type}}) {
    const auto* f = o.if_contains(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return errors::Errorf("invalid token subject: {} is not a text", key);
    field->assign(f->get_string().data(), f->get_string().size());
  }
  return r;
}

namespace {

// Derives ctx with a changed copy of its access record.
template <typename F>
util::Context WithAccess(const util::Context& ctx, F&& change) {
  return ctx.Derive([&](util::Context::State& s) {
    // Copied because contexts can share a record through this pointer; changing it in place would
    // alter the parent too.
    auto a = s.access ? std::make_shared<Access>(*s.access) : std::make_shared<Access>();
    change(*a);
    s.access = std::move(a);
  });
}

std::string& RootID() {
  static std::string id = "root";
  return id;
}

}  // namespace

util::Context NewUserCache(const util::Context& ctx, UserCache cache) {
  return WithAccess(ctx, [&](Access& a) { a.user_cache = std::move(cache); });
}
const UserCache& FromUserCache(const util::Context& ctx) {
  // Static, so that the reference returned for a context without a record stays valid after the
  // call.
  static const UserCache empty;
  const auto& a = ctx.state().access;
  return a ? a->user_cache : empty;
}
util::Context NewIsRootUser(const util::Context& ctx) {
  return WithAccess(ctx, [](Access& a) { a.root = true; });
}
void SetRootUserID(std::string id) { RootID() = std::move(id); }
const std::string& RootUserID() { return RootID(); }
bool FromIsRootUser(const util::Context& ctx) { return util::FromUserID(ctx) == RootID(); }

}  // namespace auth
