/*
 * Tells the generic record code which members of the sign-in structs to read or write, under which
 * keys and with which rules. Each Describe builds its schema on the first call and returns that
 * same object afterwards, so a reference to it stays good. Trim stands apart from the schemas:
 * whoever fills a LoginForm has to call it as a step of its own.
 */
#include "internal/mods/rbac/schema/login.h"

#include "pkg/policy/text.h"

namespace rbac::schema {

const record::Schema& LoginForm::Describe() {
  static const record::Schema s = record::Of<LoginForm>("LoginForm")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("Username", &LoginForm::username, {.rules = "required"})
                                      .Add("Password", &LoginForm::password, {.rules = "required"})
                                      .Add("CaptchaID", &LoginForm::captcha_id, {.rules = "required"})
                                      .Add("CaptchaCode", &LoginForm::captcha_code, {.rules = "required"});
  return s;
}

// Only the two ends lose characters: " ab c\n" becomes "ab c". The password is left alone because
// it holds a digest, in which no character is padding.
void LoginForm::Trim() {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  username = std::string(policy::Trim(username, kSpace));
  captcha_code = std::string(policy::Trim(captcha_code, kSpace));
}

const record::Schema& LoginToken::Describe() {
  static const record::Schema s = record::Of<LoginToken>("LoginToken")
                                      .Keys(record::KeyStyle::kSnake)
                                      .Add("AccessToken", &LoginToken::access_token)
                                      .Add("TokenType", &LoginToken::token_type)
                                      .Add("ExpiresAt", &LoginToken::expires_at);
  return s;
}

const record::Schema& Captcha::Describe() {
  static const record::Schema s =
      record::Of<Captcha>("Captcha").Keys(record::KeyStyle::kSnake).Add("CaptchaID", &Captcha::captcha_id);
  return s;
}

const record::Schema& CaptchaImageParam::Describe() {
  static const record::Schema s = record::Of<CaptchaImageParam>("CaptchaImageParam")
                                      .Add("ID", &CaptchaImageParam::id, {.query = "id"})
                                      .Add("Reload", &CaptchaImageParam::reload, {.query = "reload"});
  return s;
}

const record::Schema& UpdateCurrentUser::Describe() {
  // The four names must be spelled as in User::Describe, where their rules come from, so Name
  // stays required with max=64 here too. Username, Status and Roles are not in this schema, so a
  // profile update does not read them.
  static const record::Schema s =
      record::Of<UpdateCurrentUser>("UpdateCurrentUser")
          .Base<User>(User::Describe().Only({"Name", "Phone", "Email", "Remark"}));
  return s;
}

const record::Schema& UpdateLoginPassword::Describe() {
  static const record::Schema s =
      record::Of<UpdateLoginPassword>("UpdateLoginPassword")
          .Keys(record::KeyStyle::kSnake)
          .Add("OldPassword", &UpdateLoginPassword::old_password, {.rules = "required"})
          .Add("NewPassword", &UpdateLoginPassword::new_password, {.rules = "required"});
  return s;
}

}  // namespace rbac::schema
