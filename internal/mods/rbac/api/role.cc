/*
 * Serves role records over HTTP, with one method each for list, read, create, update and delete.
 * RegisterRoutes wraps the methods in handlers under roles; a request then goes from decoding to
 * the service to the answer, and the first failed Must ends it.
 */
#include "internal/mods/rbac/api/api.h"
#include "pkg/answer/handle.h"
#include "pkg/apidoc/apidoc.h"

namespace rbac::api {

using util::Must;

void Role::Query(http::Ctx& c) const {
  schema::RoleQueryParam p;
  Must(util::ParseQuery(c, &p));
  auto result = Must(biz_->Query(c.ctx, std::move(p)));
  // page_result is optional, and a list without it passes null. Both pointers refer into result,
  // which has to live until the answer is written.
  util::ResPage(c, &result.data, result.page_result ? &*result.page_result : nullptr);
}

void Role::Get(http::Ctx& c) const {
  util::ResSuccess(c, Must(biz_->Get(c.ctx, std::string(c.Param("id")))));
}

void Role::Create(http::Ctx& c) const {
  schema::RoleForm form;
  Must(util::ParseJSON(c, &form));
  util::ResSuccess(c, Must(biz_->Create(c.ctx, form)));
}

void Role::Update(http::Ctx& c) const {
  schema::RoleForm form;
  Must(util::ParseJSON(c, &form));
  // The id comes from the path, and the answer is a plain OK, so a client that wants the stored
  // record has to read it again.
  Must(biz_->Update(c.ctx, std::string(c.Param("id")), form));
  util::ResOK(c);
}

void Role::Delete(http::Ctx& c) const {
  Must(biz_->Delete(c.ctx, std::string(c.Param("id"))));
  util::ResOK(c);
}

void Role::RegisterRoutes(http::RouterGroup& v1) const {
  using apidoc::Shape;
  // Turns a member function into a handler that calls it on this object, which therefore has to
  // outlive the routes.
  auto h = [this](void (Role::*fn)(http::Ctx&) const) {
    return util::Handle([this, fn](http::Ctx& c) { (this->*fn)(c); });
  };
  const auto& rec = schema::Role::Describe();
  const auto body = Shape::Record(schema::RoleForm::Describe());
  apidoc::Group g(v1, "roles", "RoleAPI");
  g.GET("", h(&Role::Query),
        {.summary = "Query role list",
         .query = &schema::RoleQueryParam::Describe(),
         .answer = Shape::Page(rec)});
  g.GET(":id", h(&Role::Get), {.summary = "Get role record by ID", .answer = Shape::Record(rec)});
  g.POST("", h(&Role::Create), {.summary = "Create role record", .body = body, .answer = Shape::Record(rec)});
  g.PUT(":id", h(&Role::Update), {.summary = "Update role record by ID", .body = body});
  g.DELETE(":id", h(&Role::Delete), {.summary = "Delete role record by ID"});
}

}  // namespace rbac::api
