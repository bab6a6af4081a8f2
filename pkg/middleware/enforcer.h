// The policy engine as the policy step sees it.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"

namespace middleware {

class Enforcer {
 public:
  virtual ~Enforcer() = default;
  // Whether subject may perform action on object; sets *allowed or returns an error.
  virtual errors::Err Enforce(std::string_view subject, std::string_view object, std::string_view action,
                              bool* allowed) const = 0;
};

}  // namespace middleware
