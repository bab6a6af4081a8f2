/*
 * Binds the sign-in service to its HTTP routes under v1 and describes each one for the API docs.
 * Handlers that only pass a context or a parsed body go through Answer and WithBody; the captcha
 * image, login and logout are written out because they parse, write or answer in their own way.
 * The captcha and login routes are marked open, while those under "current" act on the signed-in
 * user. Handlers hold b by shared pointer, so the service lives as long as its routes.
 */
#include "internal/mods/rbac/api/api.h"
#include "pkg/answer/handle.h"
#include "pkg/apidoc/apidoc.h"

namespace rbac::api {

using util::Must;

using resource::Answer, resource::WithBody;

void RegisterLoginRoutes(http::RouterGroup& v1, const std::shared_ptr<biz::Login>& b) {
  using apidoc::Shape;
  apidoc::Group captcha(v1, "captcha", "LoginAPI");
  captcha.GET(
      "id", Answer(b, &biz::Login::GetCaptcha),
      {.summary = "Get captcha ID", .answer = Shape::Record(schema::Captcha::Describe()), .open = true});
  captcha.GET("image", util::Handle([b](http::Ctx& c) {
                schema::CaptchaImageParam p;
                Must(util::ParseQuery(c, &p));
                // Only the exact text "1" asks for new digits; "true" or no value draws the
                // captcha as it stands. ResponseCaptcha writes the PNG into c itself, so no
                // success answer follows.
                Must(b->ResponseCaptcha(c.ctx, c, p.id, p.reload == "1"));
              }),
              {.summary = "Response captcha image",
               .query = &schema::CaptchaImageParam::Describe(),
               .open = true,
               .produces = "image/png"});
  apidoc::Group login(v1, "", "LoginAPI");
  login.POST("login", util::Handle([b](http::Ctx& c) {
               schema::LoginForm form;
               Must(util::ParseJSON(c, &form));
               // Trimmed before SignIn, which compares the user name as it stands with the root
               // name and the stored ones.
               form.Trim();
               util::ResSuccess(c, Must(b->SignIn(c.ctx, form)));
             }),
             {.summary = "Login system with username and password",
              .body = Shape::Record(schema::LoginForm::Describe()),
              .answer = Shape::Record(schema::LoginToken::Describe()),
              .open = true});
  apidoc::Group current(v1, "current", "LoginAPI");
  current.POST(
      "refresh-token", Answer(b, &biz::Login::RefreshToken),
      {.summary = "Refresh current access token", .answer = Shape::Record(schema::LoginToken::Describe())});
  current.GET("user", Answer(b, &biz::Login::GetUserInfo),
              {.summary = "Get current user info", .answer = Shape::Record(schema::User::Describe())});
  current.GET("menus", Answer(b, &biz::Login::QueryMenus),
              {.summary = "Query current user menus based on the current user role",
               .answer = Shape::List(schema::Menu::Describe())});
  current.PUT("password", WithBody(b, &biz::Login::UpdatePassword),
              {.summary = "Change current user password",
               .body = Shape::Record(schema::UpdateLoginPassword::Describe())});
  current.PUT(
      "user", WithBody(b, &biz::Login::UpdateUser),
      {.summary = "Update current user info", .body = Shape::Record(schema::UpdateCurrentUser::Describe())});
  current.POST("logout", util::Handle([b](http::Ctx& c) {
                 // Logout yields no value, so the plain OK answer is sent separately.
                 Must(b->Logout(c.ctx));
                 util::ResOK(c);
               }),
               {.summary = "Logout system"});
}

}  // namespace rbac::api
