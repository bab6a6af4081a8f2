// The access-control module's route handlers: bind the request, call the service,
// answer with the envelope (failures through util::Handle).
#pragma once

#include <memory>

#include "internal/mods/rbac/biz/logger.h"
#include "internal/mods/rbac/biz/login.h"
#include "internal/mods/rbac/biz/menu.h"
#include "internal/mods/rbac/biz/role.h"
#include "internal/mods/rbac/biz/user.h"
#include "pkg/http/context.h"

namespace http {
class RouterGroup;
}

namespace rbac::api {

class Login {
 public:
  explicit Login(std::shared_ptr<biz::Login> biz) : biz_(std::move(biz)) {}
  void GetCaptcha(http::Ctx& c) const;
  void ResponseCaptcha(http::Ctx& c) const;
  void SignIn(http::Ctx& c) const;
  void RefreshToken(http::Ctx& c) const;
  void GetUserInfo(http::Ctx& c) const;
  void QueryMenus(http::Ctx& c) const;
  void UpdatePassword(http::Ctx& c) const;
  void UpdateUser(http::Ctx& c) const;
  void Logout(http::Ctx& c) const;
  // captcha/id, captcha/image, login, then the current-user routes.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  std::shared_ptr<biz::Login> biz_;
};

class Menu {
 public:
  explicit Menu(std::shared_ptr<biz::Menu> biz) : biz_(std::move(biz)) {}
  void Query(http::Ctx& c) const;
  void Get(http::Ctx& c) const;
  void Create(http::Ctx& c) const;
  void Update(http::Ctx& c) const;
  void Delete(http::Ctx& c) const;
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  std::shared_ptr<biz::Menu> biz_;
};

class Role {
 public:
  explicit Role(std::shared_ptr<biz::Role> biz) : biz_(std::move(biz)) {}
  void Query(http::Ctx& c) const;
  void Get(http::Ctx& c) const;
  void Create(http::Ctx& c) const;
  void Update(http::Ctx& c) const;
  void Delete(http::Ctx& c) const;
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  std::shared_ptr<biz::Role> biz_;
};

class User {
 public:
  explicit User(std::shared_ptr<biz::User> biz) : biz_(std::move(biz)) {}
  void Query(http::Ctx& c) const;
  void Get(http::Ctx& c) const;
  void Create(http::Ctx& c) const;
  void Update(http::Ctx& c) const;
  void Delete(http::Ctx& c) const;
  void ResetPassword(http::Ctx& c) const;
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  std::shared_ptr<biz::User> biz_;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<biz::Logger> biz) : biz_(std::move(biz)) {}
  void Query(http::Ctx& c) const;
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  std::shared_ptr<biz::Logger> biz_;
};

}  // namespace rbac::api
