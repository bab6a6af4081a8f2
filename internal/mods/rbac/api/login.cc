#include "internal/mods/rbac/api/api.h"
#include "pkg/answer/handle.h"
#include "pkg/apidoc/apidoc.h"

namespace rbac::api {

using util::Must;

void Login::GetCaptcha(http::Ctx& c) const { util::ResSuccess(c, Must(biz_->GetCaptcha(c.ctx))); }

void Login::ResponseCaptcha(http::Ctx& c) const {
  schema::CaptchaImageParam p;
  Must(util::ParseQuery(c, &p));
  Must(biz_->ResponseCaptcha(c.ctx, c, p.id, p.reload == "1"));
}

void Login::SignIn(http::Ctx& c) const {
  schema::LoginForm form;
  Must(util::ParseJSON(c, &form));
  form.Trim();
  util::ResSuccess(c, Must(biz_->SignIn(c.ctx, form)));
}

void Login::RefreshToken(http::Ctx& c) const { util::ResSuccess(c, Must(biz_->RefreshToken(c.ctx))); }

void Login::GetUserInfo(http::Ctx& c) const { util::ResSuccess(c, Must(biz_->GetUserInfo(c.ctx))); }

void Login::QueryMenus(http::Ctx& c) const { util::ResSuccess(c, Must(biz_->QueryMenus(c.ctx))); }

void Login::UpdatePassword(http::Ctx& c) const {
  schema::UpdateLoginPassword form;
  Must(util::ParseJSON(c, &form));
  Must(biz_->UpdatePassword(c.ctx, form));
  util::ResOK(c);
}

void Login::UpdateUser(http::Ctx& c) const {
  schema::UpdateCurrentUser form;
  Must(util::ParseJSON(c, &form));
  Must(biz_->UpdateUser(c.ctx, form));
  util::ResOK(c);
}

void Login::Logout(http::Ctx& c) const {
  Must(biz_->Logout(c.ctx));
  util::ResOK(c);
}

void Login::RegisterRoutes(http::RouterGroup& v1) const {
  using apidoc::Shape;
  auto h = [this](void (Login::*fn)(http::Ctx&) const) {
    return util::Handle([this, fn](http::Ctx& c) { (this->*fn)(c); });
  };
  apidoc::Group captcha(v1, "captcha", "LoginAPI");
  captcha.GET(
      "id", h(&Login::GetCaptcha),
      {.summary = "Get captcha ID", .answer = Shape::Record(schema::Captcha::Describe()), .open = true});
  captcha.GET("image", h(&Login::ResponseCaptcha),
              {.summary = "Response captcha image",
               .query = &schema::CaptchaImageParam::Describe(),
               .open = true,
               .produces = "image/png"});
  apidoc::Group login(v1, "", "LoginAPI");
  login.POST("login", h(&Login::SignIn),
             {.summary = "Login system with username and password",
              .body = Shape::Record(schema::LoginForm::Describe()),
              .answer = Shape::Record(schema::LoginToken::Describe()),
              .open = true});
  apidoc::Group current(v1, "current", "LoginAPI");
  current.POST(
      "refresh-token", h(&Login::RefreshToken),
      {.summary = "Refresh current access token", .answer = Shape::Record(schema::LoginToken::Describe())});
  current.GET("user", h(&Login::GetUserInfo),
              {.summary = "Get current user info", .answer = Shape::Record(schema::User::Describe())});
  current.GET("menus", h(&Login::QueryMenus),
              {.summary = "Query current user menus based on the current user role",
               .answer = Shape::List(schema::Menu::Describe())});
  current.PUT("password", h(&Login::UpdatePassword),
              {.summary = "Change current user password",
               .body = Shape::Record(schema::UpdateLoginPassword::Describe())});
  current.PUT(
      "user", h(&Login::UpdateUser),
      {.summary = "Update current user info", .body = Shape::Record(schema::UpdateCurrentUser::Describe())});
  current.POST("logout", h(&Login::Logout), {.summary = "Logout system"});
}

}  // namespace rbac::api
