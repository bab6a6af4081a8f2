// The customer service: the resource pattern, over the customer data access, with the
// cache and the token authority that the mini-program sign-in works with.
#pragma once

#include <memory>
#include <utility>

#include "internal/mods/customer/dal/customer.h"

namespace cachex {
class Cacher;
}
namespace jwtx {
class Auther;
}

namespace customer::biz {

class Customer : public resource::Biz<schema::Customer> {
 public:
  Customer(dbx::Trans trans, std::shared_ptr<dal::Customer> dal, std::shared_ptr<cachex::Cacher> cache,
           std::shared_ptr<jwtx::Auther> auth)
      : Biz(std::move(trans), dal),
        customers_(std::move(dal)),
        cache_(std::move(cache)),
        auth_(std::move(auth)) {}

 protected:
  std::shared_ptr<dal::Customer> customers_;
  std::shared_ptr<cachex::Cacher> cache_;
  std::shared_ptr<jwtx::Auther> auth_;
};

}  // namespace customer::biz
