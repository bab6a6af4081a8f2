// What the mini program's sign-in and code requests are built with, handed in at
// construction (from Util.Messenger, Util.SMS and Dictionary).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace messenger {
class Client;
}

namespace customer::biz {

struct AppOptions {
  // When set, the sign-in form's sign is a one-time code that this exchanges for the
  // customer's identifier.
  std::shared_ptr<messenger::Client> messenger;
  // Without a messenger: believe the identifier the client sends (development and tests
  // only). With neither, sign-in is refused.
  bool trust_client_sign = false;
  // Code requests per client address and hour (0: no limit).
  int64_t sms_per_address_per_hour = 20;
  // How long a signed-in customer's role record stays cached (Dictionary.UserCacheExp).
  std::chrono::hours user_cache_exp{4};
};

}  // namespace customer::biz
