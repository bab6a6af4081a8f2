// The access-control module's route handlers: bind the request, call the service,
// answer with the envelope (failures through util::Handle). Users (with their password
// reset), roles, menus and the log view are the generic resource handlers.
#pragma once

#include <memory>

#include "internal/mods/rbac/biz/logger.h"
#include "internal/mods/rbac/biz/login.h"
#include "internal/mods/rbac/biz/menu.h"
#include "internal/mods/rbac/biz/role.h"
#include "internal/mods/rbac/biz/user.h"
#include "pkg/resource/resource.h"

namespace http {
class RouterGroup;
}

namespace rbac::api {

// Captchas, sign-in and the signed-in user's own routes: captcha/id, captcha/image,
// login, then the current-user routes.
void RegisterLoginRoutes(http::RouterGroup& v1, const std::shared_ptr<biz::Login>& b);

// Menus, roles, users and the log view: the generic handlers.
using Menu = resource::Api<schema::Menu>;
using Role = resource::Api<schema::Role>;
using User = resource::Api<schema::User>;
using Logger = resource::Api<schema::Logger>;

}  // namespace rbac::api
