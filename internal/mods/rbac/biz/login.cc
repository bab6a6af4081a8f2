#include "internal/mods/rbac/biz/login.h"

#include <boost/json.hpp>

#include "internal/config/config.h"
#include "pkg/encoding/json/writer.h"
#include "pkg/http/context.h"
#include "pkg/jwtx/jwtx.h"
#include "pkg/util/response.h"

namespace rbac {

errors::Err ErrInvalidToken() { return errors::Unauthorized("com.invalid.token", "Invalid access token"); }

std::string SubjectText(std::string_view id, std::string_view type) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("id").String(id).Key("type").String(type).EndObject();
  return out;
}

errors::Err ParseJwtResp(std::string_view text, JwtResp* out) {
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return errors::Errorf("invalid token subject: {}", ec.message());
  if (!v.is_object()) return errors::Errorf("invalid token subject: not an object");
  const auto& o = v.get_object();
  JwtResp r;
  for (auto [key, field] : {std::pair{"id", &r.id}, std::pair{"type", &r.type}}) {
    const auto* f = o.if_contains(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return errors::Errorf("invalid token subject: {} is not a text", key);
    field->assign(f->get_string().data(), f->get_string().size());
  }
  *out = std::move(r);
  return {};
}

errors::Err Login::ParseUserID(http::Ctx& c, std::string* subject) const {
  const auto& cfg = config::C();
  if (cfg.Middleware.Auth.Disable) {
    *subject = SubjectText(cfg.General.Root.ID, "SYSTEM");
    return {};
  }

  std::string token = util::GetToken(c);
  if (token.empty()) return ErrInvalidToken();
  util::Context ctx = util::NewUserToken(c.ctx, token);

  std::string sub;
  if (auto err = auth_->ParseSubject(ctx, token, &sub)) {
    if (errors::Is(err, jwtx::ErrInvalidToken)) return ErrInvalidToken();
    return err;
  }
  JwtResp resp;
  if (auto err = ParseJwtResp(sub, &resp)) return err;

  if (resp.id != cfg.General.Root.ID) {
    // Console users and customers need the user records, which this service does not
    // read yet: only the root account signs in.
    return ErrInvalidToken();
  }
  c.ctx = util::NewIsRootUser(ctx);
  *subject = std::move(sub);
  return {};
}

}  // namespace rbac
