// Console users: the generic service, the password stored hashed, the cache entry (the
// user's roles and status) dropped on every change; writes, deletes and resets follow
// the user-management rules of Grants.
#pragma once

#include <memory>

#include "internal/mods/rbac/biz/grant.h"
#include "internal/mods/rbac/settings.h"

namespace hash {
class Pool;
}

namespace rbac::biz {

using UserForm = resource::Form<schema::User>;

class User : public resource::Biz<schema::User> {
 public:
  User(const Shared& shared, std::shared_ptr<const UserSettings> settings,
       std::shared_ptr<hash::Pool> hasher);

 protected:
  errors::Err Check(const util::Context& ctx, const FormType& form,
                    const schema::User* stored) const override;
  errors::Err CheckDelete(const util::Context& ctx, const std::string& id) const override;
  errors::Err CheckReset(const util::Context& ctx, const std::string& id) const override;

 private:
  std::shared_ptr<Grants> grants_;
};

}  // namespace rbac::biz
