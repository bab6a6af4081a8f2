// What the sign-in routes read and answer.
#pragma once

#include <cstdint>
#include <string>

#include "internal/mods/rbac/schema/user.h"
#include "pkg/record/record.h"

namespace rbac::schema {

// Passwords travel as the MD5 text of what the user typed.
struct LoginForm {
  std::string username;
  std::string password;
  std::string captcha_id;
  std::string captcha_code;
  static const record::Schema& Describe();
  // Leading and trailing white space off the user name and the captcha code (not the
  // password).
  void Trim();
};

// The answer of sign-in and refresh; clients send "<token_type> <access_token>".
struct LoginToken {
  std::string access_token;
  std::string token_type;
  int64_t expires_at = 0;  // Unix seconds
  static const record::Schema& Describe();
};

struct Captcha {
  std::string captcha_id;
  static const record::Schema& Describe();
};

// The query of the captcha image: the id, and "reload=1" for new digits first.
struct CaptchaImageParam {
  std::string id;
  std::string reload;
  static const record::Schema& Describe();
};

// The signed-in user's own profile: these fields of the user, with its rules.
struct UpdateCurrentUser : User {
  static const record::Schema& Describe();
};

struct UpdateLoginPassword {
  std::string old_password;
  std::string new_password;
  static const record::Schema& Describe();
};

}  // namespace rbac::schema
