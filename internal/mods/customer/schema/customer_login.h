// What the mini program's sign-in, code request and phone binding read and answer.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/record/record.h"

namespace customer::schema {

struct CustomerLoginForm {
  // The one-time login code of the messenger platform (its identifier itself only where
  // Util.Messenger.TrustClientSign is on).
  std::string wx_sign;
  static const record::Schema& Describe();
};

struct CustomerBindPhoneForm {
  std::string phone;
  std::string code;
  std::string avatar;
  static const record::Schema& Describe();
};

struct CustomerLoginToken {
  std::string access_token;
  std::string phone;  // empty until a phone is bound
  std::string token_type;
  int64_t expires_at = 0;  // Unix seconds
  static const record::Schema& Describe();
};

}  // namespace customer::schema
