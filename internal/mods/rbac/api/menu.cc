/*
 * Serves menu records over HTTP: list as a tree, read, create, update and delete. RegisterRoutes
 * binds the methods to paths under menus. A method decodes the request, calls the service and
 * answers with its data or a plain OK, and a failure leaves through Must before that answer is
 * written.
 */
#include "internal/mods/rbac/api/api.h"
#include "pkg/answer/handle.h"
#include "pkg/apidoc/apidoc.h"

namespace rbac::api {

using util::Must;

void Menu::Query(http::Ctx& c) const {
  schema::MenuQueryParam p;
  Must(util::ParseQuery(c, &p));
  auto tree = Must(biz_->Query(c.ctx, std::move(p)));
  // The tree goes out in the page form that the route documents, with a typed null because there
  // is no page information.
  util::ResPage(c, &tree, static_cast<const dbx::PaginationResult*>(nullptr));
}

void Menu::Get(http::Ctx& c) const {
  util::ResSuccess(c, Must(biz_->Get(c.ctx, std::string(c.Param("id")))));
}

void Menu::Create(http::Ctx& c) const {
  schema::MenuForm form;
  Must(util::ParseJSON(c, &form));
  // Runs after parsing and before the service, so a form it refuses is never stored; Update keeps
  // the same order.
  Must(form.Validate());
  util::ResSuccess(c, Must(biz_->Create(c.ctx, form)));
}

void Menu::Update(http::Ctx& c) const {
  schema::MenuForm form;
  Must(util::ParseJSON(c, &form));
  Must(form.Validate());
  Must(biz_->Update(c.ctx, std::string(c.Param("id")), form));
  util::ResOK(c);
}

void Menu::Delete(http::Ctx& c) const {
  Must(biz_->Delete(c.ctx, std::string(c.Param("id"))));
  util::ResOK(c);
}

void Menu::RegisterRoutes(http::RouterGroup& v1) const {
  using apidoc::Shape;
  // The handlers keep this as a plain pointer, so the Menu object has to outlive the routes.
  auto h = [this](void (Menu::*fn)(http::Ctx&) const) {
    return util::Handle([this, fn](http::Ctx& c) { (this->*fn)(c); });
  };
  const auto& rec = schema::Menu::Describe();
  const auto body = Shape::Record(schema::MenuForm::Describe());
  apidoc::Group g(v1, "menus", "MenuAPI");
  g.GET("", h(&Menu::Query),
        {.summary = "Query menu tree data",
         .query = &schema::MenuQueryParam::Describe(),
         .answer = Shape::Page(rec)});
  g.GET(":id", h(&Menu::Get), {.summary = "Get menu record by ID", .answer = Shape::Record(rec)});
  g.POST("", h(&Menu::Create), {.summary = "Create menu record", .body = body, .answer = Shape::Record(rec)});
  g.PUT(":id", h(&Menu::Update), {.summary = "Update menu record by ID", .body = body});
  g.DELETE(":id", h(&Menu::Delete), {.summary = "Delete menu record by ID"});
}

}  // namespace rbac::api
