/*
 * Serves the log list: the query string is parsed into LoggerQueryParam, the service runs the
 * query, and the page is written out. Failures leave through util::Must and are answered by
 * util::Handle.
 */
#include "internal/mods/rbac/api/api.h"
#include "pkg/answer/handle.h"
#include "pkg/apidoc/apidoc.h"

namespace rbac::api {

void Logger::Query(http::Ctx& c) const {
  schema::LoggerQueryParam p;
  util::Must(util::ParseQuery(c, &p));
  auto result = util::Must(biz_->Query(c.ctx, std::move(p)));
  // Without a page result a null pointer is passed, since there is no paging data to report.
  util::ResPage(c, &result.data, result.page_result ? &*result.page_result : nullptr);
}

void Logger::RegisterRoutes(http::RouterGroup& v1) const {
  apidoc::Group g(v1, "loggers", "LoggerAPI");
  g.GET("", util::Handle([this](http::Ctx& c) { Query(c); }),
        {.summary = "Query logger list",
         .query = &schema::LoggerQueryParam::Describe(),
         .answer = apidoc::Shape::Page(schema::Logger::Describe())});
}

}  // namespace rbac::api
