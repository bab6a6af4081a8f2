// Customer data access: the pattern plus the lookup of the mini-program sign-in.
#pragma once

#include <memory>
#include <string_view>

#include "internal/mods/customer/schema/customer.h"
#include "pkg/resource/resource.h"

namespace customer::dal {

class Customer : public resource::Dal<schema::Customer> {
 public:
  using Dal::Dal;
  // The live customer whose sign is exactly wx_sign (the lowest id when several are),
  // or none.
  errors::Result<std::shared_ptr<schema::Customer>> GetByWxSign(const util::Context& ctx,
                                                                std::string_view wx_sign) const;
};

}  // namespace customer::dal
