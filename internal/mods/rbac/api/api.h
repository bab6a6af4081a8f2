// The access-control module's route handlers: bind the request, call the service,
// answer with the envelope (failures through util::Handle). Users, roles, menus and
// the log view are the generic resource handlers (the user password reset is the
// module's own route).
#pragma once

#include <memory>

#include "internal/mods/rbac/biz/logger.h"
#include "internal/mods/rbac/biz/login.h"
#include "internal/mods/rbac/biz/menu.h"
#include "internal/mods/rbac/biz/role.h"
#include "internal/mods/rbac/biz/user.h"
#include "pkg/http/context.h"
#include "pkg/resource/resource.h"

namespace http {
class RouterGroup;
}

namespace rbac::api {

// Captchas, sign-in and the signed-in user's own routes.
class Login {
 public:
  explicit Login(std::shared_ptr<biz::Login> biz) : biz_(std::move(biz)) {}
  // captcha/id, captcha/image, login, then the current-user routes.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  std::shared_ptr<biz::Login> biz_;
};

// Menus, roles, users and the log view: the generic handlers.
using Menu = resource::Api<schema::Menu>;
using Role = resource::Api<schema::Role>;
using User = resource::Api<schema::User>;
using Logger = resource::Api<schema::Logger>;

}  // namespace rbac::api
