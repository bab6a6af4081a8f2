/*
 * Signs users in, checks the token of each protected request and serves the signed-in user's own
 * data. SignIn checks captcha and password, caches the user's roles and issues a token whose
 * subject names the user and its kind. ParseUserID later turns that token back into a context
 * carrying the token and either the root mark or the roles, which SubjectRoles takes from the
 * cache or rebuilds. The profile, password, menu, refresh and logout methods read the user from
 * that context, so they rely on the check having run. Root lives in the settings, so several
 * methods treat it apart.
 */
#include "internal/mods/rbac/biz/login.h"

#include "internal/mods/rbac/schema/role.h"
#include "pkg/answer/response.h"
#include "pkg/auth/auth.h"
#include "pkg/cachex/cachex.h"
#include "pkg/captcha/captcha.h"
#include "pkg/crypto/hash/hash.h"
#include "pkg/http/context.h"
#include "pkg/jwtx/jwtx.h"
#include "pkg/logging/logging.h"

namespace rbac {

namespace {
// One answer for an unknown name, a wrong password and a failed root sign-in, so the caller cannot
// tell which of them it was.
errors::Err ErrWrongCredentials() {
  return errors::Make(400, "com.invalid.username-or-password", "Incorrect username or password");
}
errors::Err ErrNotActivated() {
  return errors::BadRequest("User status is not activated, please contact the administrator");
}
// Nothing when typed is the password stored, wrong when it is not; a busy or closed
// hasher answers for itself.
errors::Err ComparePassword(hash::Pool& hasher, const std::string& stored, const std::string& typed,
                            errors::Err wrong) {
  auto err = hasher.CompareHashAndPassword(stored, typed);
  // Success passes through here too, as an empty error. A full or closed pool says nothing about
  // the password, so it must not be reported as a wrong one; every other failure is.
  if (!err || errors::Is(err, hash::ErrPoolBusy) || errors::Is(err, hash::ErrPoolClosed)) return err;
  return wrong;
}
// The token could not be checked (the token store, the cache or the database failed):
// a server error, so that the caller is not told its token is bad.
errors::Err CheckFailed(const errors::Err& err) {
  return errors::InternalServerError("Failed to check the token: " + err.Message());
}
}  // namespace

errors::Err ErrInvalidToken() { return errors::Make(401, "com.invalid.token", "Invalid access token"); }

namespace biz {

Login::Login(const Shared& shared, std::shared_ptr<const LoginSettings> settings,
             std::shared_ptr<jwtx::Auther> auth, std::shared_ptr<captcha::Captcha> captcha,
             std::shared_ptr<hash::Pool> hasher)
    : s_(shared),
      settings_(std::move(settings)),
      auth_(std::move(auth)),
      captcha_(std::move(captcha)),
      hasher_(std::move(hasher)) {}

errors::Result<schema::Captcha> Login::GetCaptcha(const util::Context&) const {
  schema::Captcha out;
  RETURN_IF_ERROR(captcha_->Create(static_cast<int>(settings_->captcha.length), &out.captcha_id));
  return out;
}

errors::Err Login::ResponseCaptcha(const util::Context&, http::Ctx& w, const std::string& id,
                                   bool reload) const {
  // New digits are made under the same id before drawing, so the image below already shows them.
  if (reload) {
    bool reloaded = false;
    RETURN_IF_ERROR(captcha_->Reload(id, &reloaded));
    if (!reloaded) return errors::NotFound("Captcha id not found");
  }
  const auto& c = settings_->captcha;
  std::string png;
  if (auto err = captcha_->WriteImage(id, static_cast<int>(c.width), static_cast<int>(c.height), &png)) {
    if (errors::Is(err, captcha::ErrNotFound)) return errors::NotFound("Captcha id not found");
    return err;
  }
  // The same id can show other digits after a reload, so a browser must not reuse an old image.
  w.res.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  w.res.SetHeader("Pragma", "no-cache");
  w.res.SetHeader("Expires", "0");
  w.Data(200, "image/png", std::move(png));
  return {};
}

errors::Result<schema::LoginToken> Login::GenUserToken(const util::Context& ctx,
                                                       const std::string& user_id) const {
  jwtx::TokenInfo ti;
  // The subject carries the system type beside the id. SubjectRoles relies on it to look the id up
  // among console users and not among customers.
  RETURN_IF_ERROR(auth_->GenerateToken(ctx, auth::SubjectText(user_id, auth::kSystemSubject), &ti));
  logging::Context(ctx)->Info("Generate user token");
  return schema::LoginToken{ti.access_token, ti.token_type, ti.expires_at};
}

errors::Result<schema::LoginToken> Login::SignInAsRoot(util::Context ctx,
                                                       const schema::LoginForm& form) const {
  const RootAccount& root = settings_->root;
  // An empty configured password closes the root account: without the second test, an empty typed
  // password would match it.
  if (!hash::ConstantTimeEqual(form.password, root.password) || root.password.empty())
    return ErrWrongCredentials();
  ctx = util::NewUserID(ctx, root.id);
  logging::Context(ctx)->Info("Login by root");
  return GenUserToken(ctx, root.id);
}

errors::Result<schema::LoginToken> Login::SignIn(const util::Context& parent,
                                                 const schema::LoginForm& form) const {
  // The captcha comes before any user lookup or password hashing, so a wrong code costs neither.
  if (!settings_->captcha.disable) {
    bool ok = false;
    RETURN_IF_ERROR(captcha_->Verify(form.captcha_id, form.captcha_code, &ok));
    if (!ok) return errors::Make(400, "com.invalid.captcha", "Incorrect captcha code");
  }
  util::Context ctx = util::NewTag(parent, "login");
  // The root name is taken before the users table is asked, so a stored user of the same name
  // cannot sign in here.
  if (form.username == settings_->root.username) return SignInAsRoot(ctx, form);

  ASSIGN_OR_RETURN(auto user, s_.t->users->GetBy(ctx, {{"username", form.username}},
                                                 {.select_fields = {"id", "password", "status"}}));
  if (!user) {
    // The same bcrypt work as for a known name, so that the answer time does not tell
    // which names exist.
    (void)hasher_->CompareDummy(form.password);
    return ErrWrongCredentials();
  }
  // The password first: only its holder learns that the account is frozen.
  RETURN_IF_ERROR(ComparePassword(*hasher_, user->password, form.password, ErrWrongCredentials()));
  if (user->status != schema::kUserActivated) return ErrNotActivated();

  const std::string& id = user->id;
  ctx = util::NewUserID(ctx, id);
  // Every linked role is cached, whatever its status.
  ASSIGN_OR_RETURN(auto rids, RoleIDs(ctx, *s_.t, id));
  auth::UserCache uc{std::move(rids)};
  // A failed write is only logged, because SubjectRoles reads the roles again when the entry is
  // missing.
  if (auto err = s_.cache->Set(ctx, auth::kUserCacheNS, id, uc.String(),
                               std::chrono::hours(settings_->user_cache_hours)))
    logging::Context(ctx)->Error("Failed to set cache", {logging::Error(err)});
  logging::Context(ctx)->Info("Login success", {logging::String("username", form.username)});
  return GenUserToken(ctx, id);
}

errors::Result<auth::UserCache> Login::SubjectRoles(const util::Context& ctx,
                                                    const auth::Subject& subject) const {
  std::string cached;
  bool found = false;
  if (auto err = s_.cache->Get(ctx, auth::kUserCacheNS, subject.id, &cached, &found)) return CheckFailed(err);
  // A hit ends the lookup without reading the user or customer, so a changed role or status shows
  // only once the entry is gone. Code that changes them has to drop the entry.
  if (found) return auth::ParseUserCache(cached);
  // Stays without roles for a customer, and is cached that way so that the next request is a hit.
  auth::UserCache uc;
  if (subject.type == auth::kSystemSubject) {
    // A frozen or deleted user is signed out here, once the cache entry is gone.
    auto user = s_.t->users->Get(ctx, subject.id, {.select_fields = {"status"}});
    if (!user.ok()) return CheckFailed(user.err());
    if (!*user || (*user)->status != schema::kUserActivated) return ErrInvalidToken();
    auto rids = RoleIDs(ctx, *s_.t, subject.id);
    if (!rids.ok()) return CheckFailed(rids.err());
    uc.role_ids = std::move(*rids);
  } else if (subject.type == auth::kAppSubject && customer_check_) {
    // A disabled or deleted customer is signed out here, once the cache entry is gone.
    auto active = customer_check_(ctx, subject.id);
    if (!active.ok()) return CheckFailed(active.err());
    if (!*active) return ErrInvalidToken();
  }
  // Unlike at sign-in, a failed write here fails the request as a server error.
  if (auto err = s_.cache->Set(ctx, auth::kUserCacheNS, subject.id, uc.String())) return CheckFailed(err);
  return uc;
}

errors::Err Login::ParseUserID(http::Ctx& c, std::string* subject) const {
  const std::string& root_id = settings_->root.id;
  if (settings_->auth_disable) {
    *subject = auth::SubjectText(root_id, auth::kSystemSubject);
    return {};
  }
  std::string token = util::GetToken(c);
  if (token.empty()) return ErrInvalidToken();
  // The token travels in the context because Logout reads it from there to revoke it.
  util::Context ctx = util::NewUserToken(c.ctx, token);

  std::string sub;
  if (auto err = auth_->ParseSubject(ctx, token, &sub)) {
    // Only a token found to be bad gives 401; a failing store becomes a server error through
    // CheckFailed.
    if (errors::Is(err, jwtx::ErrInvalidToken)) return ErrInvalidToken();
    return CheckFailed(err);
  }
  ASSIGN_OR_RETURN(auth::Subject resp, auth::ParseSubject(sub));
  if (resp.id == root_id) {
    // Root needs no roles and touches neither cache nor users table. This mark is what
    // Grants::Unlimited and the methods below test.
    ctx = auth::NewIsRootUser(ctx);
  } else {
    ASSIGN_OR_RETURN(auto roles, SubjectRoles(ctx, resp));
    ctx = auth::NewUserCache(ctx, std::move(roles));
  }
  // Replaced only after every check has passed, so a refused request keeps the context it came
  // with.
  c.ctx = std::move(ctx);
  *subject = std::move(sub);
  return {};
}

errors::Result<schema::LoginToken> Login::RefreshToken(const util::Context& ctx) const {
  const std::string& id = util::FromUserID(ctx);
  // The status is read from the table and not inferred from the cached roles, so a user frozen
  // since the last check gets no new token.
  ASSIGN_OR_RETURN(auto user, s_.t->users->Get(ctx, id, {.select_fields = {"status"}}));
  if (!user) return errors::BadRequest("Incorrect user");
  if (user->status != schema::kUserActivated) return ErrNotActivated();
  return GenUserToken(ctx, id);
}

errors::Err Login::Logout(const util::Context& parent) const {
  const std::string& token = util::FromUserToken(parent);
  // Without a token there is nothing to revoke, and the sign-out counts as done.
  if (token.empty()) return {};
  util::Context ctx = util::NewTag(parent, "logout");
  // The token goes first: if it cannot be revoked, the caller gets the error and the cached roles
  // stay. Once it is revoked, a failure to drop the roles is only logged.
  RETURN_IF_ERROR(auth_->DestroyToken(ctx, token));
  if (auto err = s_.cache->Delete(ctx, auth::kUserCacheNS, util::FromUserID(ctx))) {
    logging::Context(ctx)->Error("Failed to delete user cache", {logging::Error(err)});
  }
  logging::Context(ctx)->Info("Logout success");
  return {};
}

errors::Result<std::shared_ptr<schema::User>> Login::GetUserInfo(const util::Context& ctx) const {
  if (auth::FromIsRootUser(ctx)) {
    const RootAccount& root = settings_->root;
    // Built from the settings, without reading the users table, and with no roles filled in.
    auto u = std::make_shared<schema::User>();
    u->id = root.id;
    u->username = root.username;
    u->name = root.name;
    u->status = schema::kUserActivated;
    return u;
  }
  const std::string& id = util::FromUserID(ctx);
  // The stored hash is left out of the read, so it cannot reach the answer.
  ASSIGN_OR_RETURN(auto user, s_.t->users->Get(ctx, id, {.omit_fields = {"password"}}));
  if (!user) return errors::NotFound("User not found");
  ASSIGN_OR_RETURN(user->roles, s_.t->user_roles->OfAll(ctx, {id}));
  return user;
}

errors::Err Login::UpdatePassword(const util::Context& ctx, const schema::UpdateLoginPassword& form) const {
  if (auth::FromIsRootUser(ctx)) return errors::BadRequest("Root user cannot change password");
  const std::string& id = util::FromUserID(ctx);
  ASSIGN_OR_RETURN(auto user, s_.t->users->Get(ctx, id, {.select_fields = {"password"}}));
  if (!user) return errors::NotFound("User not found");
  // The old password is proved before the new one is hashed. A busy pool answers with its own
  // error and not with "Incorrect old password".
  RETURN_IF_ERROR(ComparePassword(*hasher_, user->password, form.old_password,
                                  errors::BadRequest("Incorrect old password")));
  std::string h;
  RETURN_IF_ERROR(hasher_->GeneratePassword(form.new_password, &h));
  // Writes the password column alone, so no other field has to be loaded above.
  return s_.t->users->SetBy(ctx, {{"id", id}}, {{"password", h}});
}

errors::Result<schema::Menus> Login::QueryMenus(const util::Context& ctx) const {
  schema::MenuQueryParam p;
  p.status = schema::kEnabled;
  const bool root = auth::FromIsRootUser(ctx);
  // Root leaves the user filter unset and gets all enabled menus; others get those tied to their
  // id.
  if (!root) p.user_id = util::FromUserID(ctx);
  ASSIGN_OR_RETURN(auto found, s_.t->menus->Query(ctx, p, {.order_fields = dal::BySequence()}));
  schema::Menus list = std::move(found.data);
  if (!root) {
    // A role may be linked to a menu but not to its parent. The ancestors are added so that such a
    // menu still has a place in the tree.
    ASSIGN_OR_RETURN(list, s_.t->menus->WithAncestors(ctx, std::move(list)));
  }
  return schema::ToTree(list);
}

errors::Err Login::UpdateUser(const util::Context& ctx, const schema::UpdateCurrentUser& form) const {
  if (auth::FromIsRootUser(ctx)) return errors::BadRequest("Root user cannot update");
  ASSIGN_OR_RETURN(auto user, s_.t->users->Get(ctx, util::FromUserID(ctx)));
  if (!user) return errors::NotFound("User not found");
  auto& u = *user;
  // Only these four fields are taken from the form, and UpdateColumns names the same four. A new
  // editable field has to be added in both places, or it is not saved.
  u.name = form.name;
  u.phone = form.phone;
  u.email = form.email;
  u.remark = form.remark;
  return s_.t->users->UpdateColumns(ctx, &u, {"name", "phone", "email", "remark"});
}

}  // namespace biz
}  // namespace rbac
