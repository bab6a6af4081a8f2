#include "internal/mods/rbac/api/api.h"
#include "pkg/answer/handle.h"
#include "pkg/apidoc/apidoc.h"

namespace rbac::api {

using util::Must;

void User::Query(http::Ctx& c) const {
  schema::UserQueryParam p;
  Must(util::ParseQuery(c, &p));
  auto result = Must(biz_->Query(c.ctx, std::move(p)));
  util::ResPage(c, &result.data, result.page_result ? &*result.page_result : nullptr);
}

void User::Get(http::Ctx& c) const {
  util::ResSuccess(c, Must(biz_->Get(c.ctx, std::string(c.Param("id")))));
}

void User::Create(http::Ctx& c) const {
  schema::UserForm form;
  Must(util::ParseJSON(c, &form));
  Must(form.Validate());
  util::ResSuccess(c, Must(biz_->Create(c.ctx, std::move(form))));
}

void User::Update(http::Ctx& c) const {
  schema::UserForm form;
  Must(util::ParseJSON(c, &form));
  Must(form.Validate());
  Must(biz_->Update(c.ctx, std::string(c.Param("id")), form));
  util::ResOK(c);
}

void User::Delete(http::Ctx& c) const {
  Must(biz_->Delete(c.ctx, std::string(c.Param("id"))));
  util::ResOK(c);
}

void User::ResetPassword(http::Ctx& c) const {
  Must(biz_->ResetPassword(c.ctx, std::string(c.Param("id"))));
  util::ResOK(c);
}

void User::RegisterRoutes(http::RouterGroup& v1) const {
  using apidoc::Shape;
  auto h = [this](void (User::*fn)(http::Ctx&) const) {
    return util::Handle([this, fn](http::Ctx& c) { (this->*fn)(c); });
  };
  const auto& rec = schema::User::Describe();
  const auto body = Shape::Record(schema::UserForm::Describe());
  apidoc::Group g(v1, "users", "UserAPI");
  g.GET("", h(&User::Query),
        {.summary = "Query user list",
         .query = &schema::UserQueryParam::Describe(),
         .answer = Shape::Page(rec)});
  g.GET(":id", h(&User::Get), {.summary = "Get user record by ID", .answer = Shape::Record(rec)});
  g.POST("", h(&User::Create), {.summary = "Create user record", .body = body, .answer = Shape::Record(rec)});
  g.PUT(":id", h(&User::Update), {.summary = "Update user record by ID", .body = body});
  g.DELETE(":id", h(&User::Delete), {.summary = "Delete user record by ID"});
  g.PATCH(":id/reset-pwd", h(&User::ResetPassword), {.summary = "Reset user password by ID"});
}

}  // namespace rbac::api
