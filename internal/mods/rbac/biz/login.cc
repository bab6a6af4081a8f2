#include "internal/mods/rbac/biz/login.h"

#include <boost/json.hpp>
#include <set>

#include "internal/config/config.h"
#include "internal/mods/rbac/schema/role.h"
#include "pkg/answer/response.h"
#include "pkg/auth/auth.h"
#include "pkg/cachex/cachex.h"
#include "pkg/captcha/captcha.h"
#include "pkg/crypto/hash/hash.h"
#include "pkg/encoding/json/writer.h"
#include "pkg/http/context.h"
#include "pkg/jwtx/jwtx.h"
#include "pkg/logging/logging.h"

namespace rbac {

namespace {
constexpr std::string_view kSystem = "SYSTEM";
constexpr std::string_view kApp = "APP";

errors::Err ErrWrongCredentials() {
  return errors::Make(400, "com.invalid.username-or-password", "Incorrect username or password");
}
errors::Err ErrNotActivated() {
  return errors::BadRequest("User status is not activated, please contact the administrator");
}
// The token could not be checked (the token store, the cache or the database failed):
// a server error, so that the caller is not told its token is bad.
errors::Err CheckFailed(const errors::Err& err) {
  return errors::InternalServerError("Failed to check the token: " + err.Message());
}
}  // namespace

errors::Err ErrInvalidToken() { return errors::Make(401, "com.invalid.token", "Invalid access token"); }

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

namespace biz {

Login::Login(std::shared_ptr<cachex::Cacher> cache, std::shared_ptr<jwtx::Auther> auth,
             std::shared_ptr<dal::User> users, std::shared_ptr<dal::UserRole> user_roles,
             std::shared_ptr<dal::Menu> menus, std::shared_ptr<User> user_biz,
             std::shared_ptr<captcha::Captcha> captcha, std::shared_ptr<hash::Pool> hasher)
    : cache_(std::move(cache)),
      auth_(std::move(auth)),
      users_(std::move(users)),
      user_roles_(std::move(user_roles)),
      menus_(std::move(menus)),
      user_biz_(std::move(user_biz)),
      captcha_(std::move(captcha)),
      hasher_(std::move(hasher)) {}

errors::Result<schema::Captcha> Login::GetCaptcha(const util::Context&) const {
  schema::Captcha out;
  if (auto err = captcha_->Create(static_cast<int>(config::C().Util.Captcha.Length), &out.captcha_id))
    return err;
  return out;
}

errors::Err Login::ResponseCaptcha(const util::Context&, http::Ctx& w, const std::string& id,
                                   bool reload) const {
  if (reload) {
    bool reloaded = false;
    if (auto err = captcha_->Reload(id, &reloaded)) return err;
    if (!reloaded) return errors::NotFound("Captcha id not found");
  }
  const auto& c = config::C().Util.Captcha;
  std::string png;
  if (auto err = captcha_->WriteImage(id, static_cast<int>(c.Width), static_cast<int>(c.Height), &png)) {
    if (errors::Is(err, captcha::ErrNotFound)) return errors::NotFound("Captcha id not found");
    return err;
  }
  w.res.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  w.res.SetHeader("Pragma", "no-cache");
  w.res.SetHeader("Expires", "0");
  w.Data(200, "image/png", std::move(png));
  return {};
}

errors::Result<schema::LoginToken> Login::GenUserToken(const util::Context& ctx,
                                                       const std::string& user_id) const {
  jwtx::TokenInfo ti;
  if (auto err = auth_->GenerateToken(ctx, SubjectText(user_id, kSystem), &ti)) return err;
  logging::Context(ctx)->Info("Generate user token");
  return schema::LoginToken{ti.access_token, ti.token_type, ti.expires_at};
}

errors::Result<schema::LoginToken> Login::SignIn(const util::Context& parent,
                                                 const schema::LoginForm& form) const {
  const auto& cfg = config::C();
  if (!cfg.Util.Captcha.Disable) {
    bool ok = false;
    if (auto err = captcha_->Verify(form.captcha_id, form.captcha_code, &ok)) return err;
    if (!ok) return errors::Make(400, "com.invalid.captcha", "Incorrect captcha code");
  }
  util::Context ctx = util::NewTag(parent, "login");

  if (form.username == cfg.General.Root.Username) {
    if (!hash::ConstantTimeEqual(form.password, cfg.General.Root.Password) ||
        cfg.General.Root.Password.empty())
      return ErrWrongCredentials();
    ctx = util::NewUserID(ctx, cfg.General.Root.ID);
    logging::Context(ctx)->Info("Login by root");
    return GenUserToken(ctx, cfg.General.Root.ID);
  }

  auto user = users_->GetByUsername(ctx, form.username, {.select_fields = {"id", "password", "status"}});
  if (!user.ok()) return user.err();
  if (!*user) {
    // The same bcrypt work as for a known name, so that the answer time does not tell
    // which names exist.
    (void)hasher_->CompareDummy(form.password);
    return ErrWrongCredentials();
  }
  // The password first: only its holder learns that the account is frozen.
  if (auto err = hasher_->CompareHashAndPassword((*user)->password, form.password)) {
    if (errors::Is(err, hash::ErrPoolBusy) || errors::Is(err, hash::ErrPoolClosed)) return err;
    return ErrWrongCredentials();
  }
  if ((*user)->status != schema::kUserActivated) return ErrNotActivated();

  const std::string& id = (*user)->id;
  ctx = util::NewUserID(ctx, id);
  auto rids = user_biz_->GetRoleIDs(ctx, id);
  if (!rids.ok()) return rids.err();
  auth::UserCache uc{std::move(*rids)};
  if (auto err =
          cache_->Set(ctx, kUserCacheNS, id, uc.String(), std::chrono::hours(cfg.Dictionary.UserCacheExp))) {
    logging::Context(ctx)->Error("Failed to set cache", {logging::Error(err)});
  }
  logging::Context(ctx)->Info("Login success", {logging::String("username", form.username)});
  return GenUserToken(ctx, id);
}

errors::Err Login::ParseUserID(http::Ctx& c, std::string* subject) const {
  const auto& cfg = config::C();
  if (cfg.Middleware.Auth.Disable) {
    *subject = SubjectText(cfg.General.Root.ID, kSystem);
    return {};
  }

  std::string token = util::GetToken(c);
  if (token.empty()) return ErrInvalidToken();
  util::Context ctx = util::NewUserToken(c.ctx, token);

  std::string sub;
  if (auto err = auth_->ParseSubject(ctx, token, &sub)) {
    if (errors::Is(err, jwtx::ErrInvalidToken)) return ErrInvalidToken();
    return CheckFailed(err);
  }
  JwtResp resp;
  if (auto err = ParseJwtResp(sub, &resp)) return err;

  if (resp.id == cfg.General.Root.ID) {
    ctx = auth::NewIsRootUser(ctx);
  } else {
    std::string cached;
    bool found = false;
    if (auto err = cache_->Get(ctx, kUserCacheNS, resp.id, &cached, &found)) return CheckFailed(err);
    if (found) {
      ctx = auth::NewUserCache(ctx, auth::ParseUserCache(cached));
    } else if (resp.type == kSystem) {
      // A frozen or deleted user is signed out here, once the cache entry is gone.
      auto user = users_->Get(ctx, resp.id, {.select_fields = {"status"}});
      if (!user.ok()) return CheckFailed(user.err());
      if (!*user || (*user)->status != schema::kUserActivated) return ErrInvalidToken();
      auto rids = user_biz_->GetRoleIDs(ctx, resp.id);
      if (!rids.ok()) return CheckFailed(rids.err());
      auth::UserCache uc{std::move(*rids)};
      if (auto err = cache_->Set(ctx, kUserCacheNS, resp.id, uc.String())) return CheckFailed(err);
      ctx = auth::NewUserCache(ctx, std::move(uc));
    } else {
      // A disabled or deleted customer is signed out here, once the cache entry is gone.
      if (resp.type == kApp && customer_check_) {
        auto active = customer_check_(ctx, resp.id);
        if (!active.ok()) return CheckFailed(active.err());
        if (!*active) return ErrInvalidToken();
      }
      auth::UserCache uc;
      if (auto err = cache_->Set(ctx, kUserCacheNS, resp.id, uc.String())) return CheckFailed(err);
      ctx = auth::NewUserCache(ctx, std::move(uc));
    }
  }
  c.ctx = std::move(ctx);
  *subject = std::move(sub);
  return {};
}

errors::Result<schema::LoginToken> Login::RefreshToken(const util::Context& ctx) const {
  const std::string& id = util::FromUserID(ctx);
  auto user = users_->Get(ctx, id, {.select_fields = {"status"}});
  if (!user.ok()) return user.err();
  if (!*user) return errors::BadRequest("Incorrect user");
  if ((*user)->status != schema::kUserActivated) return ErrNotActivated();
  return GenUserToken(ctx, id);
}

errors::Err Login::Logout(const util::Context& parent) const {
  const std::string& token = util::FromUserToken(parent);
  if (token.empty()) return {};
  util::Context ctx = util::NewTag(parent, "logout");
  if (auto err = auth_->DestroyToken(ctx, token)) return err;
  if (auto err = cache_->Delete(ctx, kUserCacheNS, util::FromUserID(ctx))) {
    logging::Context(ctx)->Error("Failed to delete user cache", {logging::Error(err)});
  }
  logging::Context(ctx)->Info("Logout success");
  return {};
}

errors::Result<std::shared_ptr<schema::User>> Login::GetUserInfo(const util::Context& ctx) const {
  if (auth::FromIsRootUser(ctx)) {
    const auto& root = config::C().General.Root;
    auto u = std::make_shared<schema::User>();
    u->id = root.ID;
    u->username = root.Username;
    u->name = root.Name;
    u->status = schema::kUserActivated;
    return u;
  }
  const std::string& id = util::FromUserID(ctx);
  auto user = users_->Get(ctx, id, {.omit_fields = {"password"}});
  if (!user.ok()) return user.err();
  if (!*user) return errors::NotFound("User not found");
  schema::UserRoleQueryParam rp;
  rp.user_id = id;
  auto links = user_roles_->Query(ctx, rp, {.join_role = true});
  if (!links.ok()) return links.err();
  (*user)->roles = std::move(links->data);
  return user;
}

errors::Err Login::UpdatePassword(const util::Context& ctx, const schema::UpdateLoginPassword& form) const {
  if (auth::FromIsRootUser(ctx)) return errors::BadRequest("Root user cannot change password");
  const std::string& id = util::FromUserID(ctx);
  auto user = users_->Get(ctx, id, {.select_fields = {"password"}});
  if (!user.ok()) return user.err();
  if (!*user) return errors::NotFound("User not found");
  if (auto err = hasher_->CompareHashAndPassword((*user)->password, form.old_password)) {
    if (errors::Is(err, hash::ErrPoolBusy) || errors::Is(err, hash::ErrPoolClosed)) return err;
    return errors::BadRequest("Incorrect old password");
  }
  std::string h;
  if (auto err = hasher_->GeneratePassword(form.new_password, &h)) return err;
  return users_->UpdatePasswordByID(ctx, id, h);
}

errors::Result<schema::Menus> Login::QueryMenus(const util::Context& ctx) const {
  schema::MenuQueryParam p;
  p.status = schema::kEnabled;
  const bool root = auth::FromIsRootUser(ctx);
  if (!root) p.user_id = util::FromUserID(ctx);
  auto found = menus_->Query(ctx, p, {.order_fields = {{"sequence", "DESC"}, {"created_at", "DESC"}}});
  if (!found.ok()) return found.err();
  schema::Menus list = std::move(found->data);
  if (!root) {
    std::set<std::string> have;
    for (const auto& m : list) have.insert(m->id);
    std::vector<std::string> missing;
    for (auto& id : schema::SplitParentIDs(list))
      if (!have.count(id)) missing.push_back(std::move(id));
    if (!missing.empty()) {
      schema::MenuQueryParam up;
      up.in_ids = std::move(missing);
      auto ancestors = menus_->Query(ctx, up);
      if (!ancestors.ok()) return ancestors.err();
      for (auto& m : ancestors->data) list.push_back(std::move(m));
      schema::Sort(list);
    }
  }
  return schema::ToTree(list);
}

errors::Err Login::UpdateUser(const util::Context& ctx, const schema::UpdateCurrentUser& form) const {
  if (auth::FromIsRootUser(ctx)) return errors::BadRequest("Root user cannot update");
  auto user = users_->Get(ctx, util::FromUserID(ctx));
  if (!user.ok()) return user.err();
  if (!*user) return errors::NotFound("User not found");
  auto& u = **user;
  u.name = form.name;
  u.phone = form.phone;
  u.email = form.email;
  u.remark = form.remark;
  return users_->Update(ctx, &u, {"name", "phone", "email", "remark"});
}

}  // namespace biz
}  // namespace rbac
