// The customer service: the resource pattern, over the customer data access, plus the
// mini program's sign-in, code request and phone binding, which work with the cache,
// the token authority and the SMS sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/mods/customer/biz/sms.h"
#include "internal/mods/customer/dal/customer.h"
#include "internal/mods/customer/schema/customer_login.h"

namespace cachex {
class Cacher;
}
namespace jwtx {
class Auther;
}

namespace customer::biz {

// Cache namespace of the verification codes (key: the phone text as requested).
inline constexpr std::string_view kSmsCodeNS = "REGISTER_SMS_CODE";
// Cache namespace of the wrong codes given for a phone since its code was issued.
inline constexpr std::string_view kSmsFailNS = "REGISTER_SMS_FAIL";
// A code lives this long, and no new one is issued for the phone meanwhile.
inline constexpr std::chrono::seconds kSmsCodeTTL{90};
// After this many wrong codes the phone's code is dropped.
inline constexpr int kSmsMaxFailures = 5;

// The caller's customer id: the context's user id as an unsigned decimal number. When
// it is not one, writes "转换错误: <reason>" to standard output and returns the reason.
errors::Err ParseLoginUid(const util::Context& ctx, uint64_t* id);

class Customer : public resource::Biz<schema::Customer> {
 public:
  Customer(dbx::Trans trans, std::shared_ptr<dal::Customer> dal, std::shared_ptr<cachex::Cacher> cache,
           std::shared_ptr<jwtx::Auther> auth, std::shared_ptr<SmsSender> sms = NewStdoutSender())
      : Biz(std::move(trans), dal),
        customers_(std::move(dal)),
        cache_(std::move(cache)),
        auth_(std::move(auth)),
        sms_(std::move(sms)) {}

  // Signs the customer in by the messenger sign, creating the customer on first use.
  errors::Result<schema::CustomerLoginToken> Login(const util::Context& ctx,
                                                   const schema::CustomerLoginForm& form) const;
  // Draws a six-digit code for the phone and hands it to the SMS sender only: the answer
  // never carries it. 404 while the phone's last code is still live.
  errors::Err SendSms(const util::Context& ctx, std::string_view phone) const;
  // Checks the phone's code and writes phone and avatar into the caller's record; false
  // when the record is gone.
  errors::Result<bool> BindPhone(const util::Context& ctx, const schema::CustomerBindPhoneForm& form) const;

 protected:
  // Counts a wrong code for the phone; the fifth drops the phone's code.
  errors::Err CountFailure(const util::Context& ctx, std::string_view phone) const;

  std::shared_ptr<dal::Customer> customers_;
  std::shared_ptr<cachex::Cacher> cache_;
  std::shared_ptr<jwtx::Auther> auth_;
  std::shared_ptr<SmsSender> sms_;
  // Serialises the read-count-write of wrong codes, so parallel guesses all count.
  mutable std::mutex fail_mu_;
};

}  // namespace customer::biz
