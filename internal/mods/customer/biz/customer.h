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

#include "internal/mods/customer/biz/app_options.h"
#include "internal/mods/customer/biz/sms.h"
#include "internal/mods/customer/dal/customer.h"
#include "internal/mods/customer/schema/customer_login.h"
#include "pkg/resource/resource.h"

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
// Cache namespace of the marks of issued codes (key: the phone text). A mark lives as
// long as its code would have, even when the code is dropped after wrong guesses, and no
// new code is issued for the phone meanwhile.
inline constexpr std::string_view kSmsIssuedNS = "REGISTER_SMS_ISSUED";
// Cache namespace of the code requests per client address and hour.
inline constexpr std::string_view kSmsAddrNS = "REGISTER_SMS_ADDR";
// Longest phone text a code is sent to.
inline constexpr size_t kSmsMaxPhoneBytes = 32;
// The status of a customer who may no longer use the mini program.
inline constexpr std::string_view kCustomerDisabled = "disabled";

// The caller's customer id: the context's user id as an unsigned decimal number. When
// it is not one, writes "转换错误: <reason>" to standard output and returns the reason.
errors::Result<uint64_t> ParseLoginUid(const util::Context& ctx);

class Customer : public resource::Biz<schema::Customer> {
 public:
  Customer(dbx::Trans trans, std::shared_ptr<dal::Customer> dal, std::shared_ptr<cachex::Cacher> cache,
           std::shared_ptr<jwtx::Auther> auth, AppOptions opts = {},
           std::shared_ptr<SmsSender> sms = NewStdoutSender())
      : Biz(std::move(trans), dal),
        customers_(std::move(dal)),
        cache_(std::move(cache)),
        auth_(std::move(auth)),
        opts_(std::move(opts)),
        sms_(std::move(sms)) {}

  // Signs the customer in by the identifier the messenger platform gives for the form's
  // one-time code (or, when trusted, by the form's sign itself), creating the customer
  // on first use. 401 for a code the platform refuses, 502 when it cannot be asked, 503
  // when neither way is configured, 403 for a disabled customer.
  errors::Result<schema::CustomerLoginToken> Login(const util::Context& ctx,
                                                   const schema::CustomerLoginForm& form) const;
  // Whether sign-in has a way to learn who the customer is (a messenger platform, or
  // trust in the client's sign).
  bool SignInConfigured() const { return opts_.messenger || opts_.trust_client_sign; }
  // Draws a six-digit code for the phone and hands it to the SMS sender only: the answer
  // never carries it. 400 for a phone text over kSmsMaxPhoneBytes, 429 past the client
  // address's hourly requests, 404 while the phone's last code would still be live.
  errors::Err SendSms(const util::Context& ctx, std::string_view phone, std::string_view client_addr) const;
  // Whether the customer (the token subject's id) may use the mini program: it exists
  // and is not disabled.
  errors::Result<bool> Active(const util::Context& ctx, const std::string& id) const;
  // The console's writes, which also forget the customer's sign-in cache entry, so that
  // the next request of a disabled or deleted customer is checked against the table.
  errors::Err Update(const util::Context& ctx, const Id& id, const FormType& form,
                     std::string_view if_match = {}) const override;
  errors::Err Delete(const util::Context& ctx, const Id& id) const override;
  // Checks the phone's code and writes phone and avatar into the caller's record; false
  // when the record is gone.
  errors::Result<bool> BindPhone(const util::Context& ctx, const schema::CustomerBindPhoneForm& form) const;

 protected:
  // Counts a wrong code for the phone; the fifth drops the phone's code.
  errors::Err CountFailure(const util::Context& ctx, std::string_view phone) const;
  // Counts a code request of the client address; 429 past the hourly limit.
  errors::Err CountAddress(const util::Context& ctx, std::string_view addr) const;

  std::shared_ptr<dal::Customer> customers_;
  std::shared_ptr<cachex::Cacher> cache_;
  std::shared_ptr<jwtx::Auther> auth_;
  AppOptions opts_;
  std::shared_ptr<SmsSender> sms_;
  // Serialises the read-count-write of wrong codes, so parallel guesses all count.
  mutable std::mutex fail_mu_;
  // The same for the requests per client address.
  mutable std::mutex addr_mu_;
};

}  // namespace customer::biz
