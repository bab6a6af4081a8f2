// What the customer module is built with, filled from the configuration at assembly.
#pragma once

#include "internal/mods/customer/biz/app_options.h"

namespace customer {

struct Settings {
  biz::AppOptions app;  // the mini program's sign-in and code requests
};

}  // namespace customer
