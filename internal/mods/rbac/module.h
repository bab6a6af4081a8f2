// The access-control module: console users, roles, menus, sign-in and the policy.
#pragma once

#include <memory>

#include "internal/mods/module.h"

namespace rbac {

class Login;

class RBAC final : public mods::Module {
 public:
  explicit RBAC(std::shared_ptr<Login> login) : login_(std::move(login)) {}

  errors::Err Init(const util::Context& ctx) override;
  errors::Err AutoMigrate(const util::Context& ctx) override;
  errors::Err RegisterV1Routers(const util::Context& ctx, http::RouterGroup& v1) override;
  errors::Err Release(const util::Context& ctx) override;

  const std::shared_ptr<Login>& login() const { return login_; }

 private:
  std::shared_ptr<Login> login_;
};

}  // namespace rbac
