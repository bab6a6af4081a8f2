// The console's front door: image captchas, sign-in with user name and password,
// tokens (issue, refresh, sign-out), the current user's own profile, password and menu
// tree, and the sign-in check that the authentication step runs on every protected
// request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/mods/rbac/biz/user.h"
#include "internal/mods/rbac/schema/login.h"
#include "internal/mods/rbac/settings.h"
#include "pkg/auth/auth.h"
#include "pkg/errors/errors.h"

namespace captcha {
class Captcha;
}
namespace http {
class Ctx;
}
namespace jwtx {
class Auther;
}

namespace rbac {

// The unauthorized answer of every token failure of the sign-in check.
errors::Err ErrInvalidToken();

namespace biz {

class Login {
 public:
  // settings is read on every request.
  Login(const Shared& shared, std::shared_ptr<const LoginSettings> settings,
        std::shared_ptr<jwtx::Auther> auth, std::shared_ptr<captcha::Captcha> captcha,
        std::shared_ptr<hash::Pool> hasher);

  // A new captcha of the configured length.
  errors::Result<schema::Captcha> GetCaptcha(const util::Context& ctx) const;
  // Answers the captcha's PNG (after new digits when reload); 404 "Captcha id not
  // found" for an id that is not held, with nothing written.
  errors::Err ResponseCaptcha(const util::Context& ctx, http::Ctx& w, const std::string& id,
                              bool reload) const;
  // Checks the captcha (unless it is disabled), then the root account or the
  // stored user, and issues a token. (The operation the console calls "login".)
  errors::Result<schema::LoginToken> SignIn(const util::Context& ctx, const schema::LoginForm& form) const;
  // The sign-in check of protected requests: the token's subject text, with the
  // request's context now carrying the token and the root mark or the user's roles.
  errors::Err ParseUserID(http::Ctx& c, std::string* subject) const;
  // A new token for a signed-in, activated user (the old one stays valid).
  errors::Result<schema::LoginToken> RefreshToken(const util::Context& ctx) const;
  // Revokes the request's token and forgets the user's cached roles.
  errors::Err Logout(const util::Context& ctx) const;
  errors::Result<std::shared_ptr<schema::User>> GetUserInfo(const util::Context& ctx) const;
  errors::Err UpdatePassword(const util::Context& ctx, const schema::UpdateLoginPassword& form) const;
  // The enabled menus the user may see, with their ancestors, as a tree.
  errors::Result<schema::Menus> QueryMenus(const util::Context& ctx) const;
  errors::Err UpdateUser(const util::Context& ctx, const schema::UpdateCurrentUser& form) const;

  // Whether a customer (a token subject of type "APP") may still use the mini program.
  using CustomerCheck = std::function<errors::Result<bool>(const util::Context&, const std::string& id)>;
  // Set once while the graph is built: the sign-in check asks it whenever a customer's
  // cache entry is missing (the console drops the entry when it edits or deletes the
  // customer). Unset, every customer may.
  void SetCustomerCheck(CustomerCheck check) { customer_check_ = std::move(check); }

 private:
  errors::Result<schema::LoginToken> GenUserToken(const util::Context& ctx, const std::string& user_id) const;
  errors::Result<schema::LoginToken> SignInAsRoot(util::Context ctx, const schema::LoginForm& form) const;
  // The roles of a subject other than root: from the cache, else read (a console user)
  // or none (a customer), then cached. A subject no longer let in gets ErrInvalidToken.
  errors::Result<auth::UserCache> SubjectRoles(const util::Context& ctx, const auth::Subject& subject) const;

  Shared s_;
  std::shared_ptr<const LoginSettings> settings_;
  std::shared_ptr<jwtx::Auther> auth_;
  std::shared_ptr<captcha::Captcha> captcha_;
  std::shared_ptr<hash::Pool> hasher_;
  CustomerCheck customer_check_;
};

}  // namespace biz
}  // namespace rbac
