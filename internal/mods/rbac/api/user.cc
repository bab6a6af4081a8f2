/*
 * Registers the user routes through the shared Api base and adds one that resets a password by
 * user id.
 */
#include "internal/mods/rbac/api/api.h"
#include "pkg/answer/handle.h"
#include "pkg/apidoc/apidoc.h"

namespace rbac::api {

void User::RegisterRoutes(http::RouterGroup& v1) const {
  auto reset = [this](http::Ctx& c) {
    util::Must(users_->ResetPassword(c.ctx, std::string(c.Param("id"))));
    util::ResOK(c);
  };
  // The reset route joins the same group as the base's routes, which gives users/:id/reset-pwd.
  Api::RegisterRoutes(v1, "users", "UserAPI", Routes{.export_list = false, .after = [&](apidoc::Group& g) {
                                                       g.PATCH(":id/reset-pwd", util::Handle(reset),
                                                               {.summary = "Reset user password by ID"});
                                                     }});
}

}  // namespace rbac::api
