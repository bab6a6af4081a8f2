/*
 * Describes the two request bodies and the token answer of the mini program's sign-in. The bodies
 * use camel-case keys and require every field, while the answer uses snake-case keys and carries
 * no rules.
 */
#include "internal/mods/customer/schema/customer_login.h"

namespace customer::schema {

// The static is initialised once even when several threads make the first call.
const record::Schema& CustomerLoginForm::Describe() {
  static const record::Schema s = record::Of<CustomerLoginForm>("CustomerLoginForm")
                                      .Keys(record::KeyStyle::kCamel)
                                      .Add("WxSign", &CustomerLoginForm::wx_sign, {.rules = "required"});
  return s;
}

// The avatar is as mandatory as the phone and the code.
const record::Schema& CustomerBindPhoneForm::Describe() {
  static const record::Schema s = record::Of<CustomerBindPhoneForm>("CustomerBindPhoneForm")
                                      .Keys(record::KeyStyle::kCamel)
                                      .Add("Phone", &CustomerBindPhoneForm::phone, {.rules = "required"})
                                      .Add("Code", &CustomerBindPhoneForm::code, {.rules = "required"})
                                      .Add("Avatar", &CustomerBindPhoneForm::avatar, {.rules = "required"});
  return s;
}

// Snake style turns AccessToken into access_token and ExpiresAt into expires_at. Phone has no rule
// because it may be empty.
const record::Schema& CustomerLoginToken::Describe() {
  static const record::Schema s = record::Of<CustomerLoginToken>("CustomerLoginToken")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("AccessToken", &CustomerLoginToken::access_token)
                                      .Add("Phone", &CustomerLoginToken::phone)
                                      .Add("TokenType", &CustomerLoginToken::token_type)
                                      .Add("ExpiresAt", &CustomerLoginToken::expires_at);
  return s;
}

}  // namespace customer::schema
