#include "internal/mods/customer/biz/customer.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdio>
#include <random>

#include "pkg/auth/auth.h"
#include "pkg/cachex/cachex.h"
#include "pkg/crypto/hash/hash.h"
#include "pkg/jwtx/jwtx.h"
#include "pkg/logging/logging.h"
#include "pkg/messenger/messenger.h"

namespace customer::biz {
namespace {

class StdoutSender : public SmsSender {
 public:
  errors::Err Send(const util::Context&, std::string_view phone, std::string_view code) override {
    std::string line = fmt::format("向手机号 {} 发送验证码: {}\n", phone, code);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
};

// A uniformly drawn code of six digits, leading zeros kept.
std::string DrawCode() {
  thread_local std::random_device rd;
  std::uniform_int_distribution<int> dist(0, 999999);
  return fmt::format("{:06d}", dist(rd));
}

// The count kept in the cache under ns and key; 0 when there is none.
errors::Result<int64_t> ReadCount(cachex::Cacher& cache, const util::Context& ctx, std::string_view ns,
                                  std::string_view key) {
  std::string text;
  bool found = false;
  RETURN_IF_ERROR(cache.Get(ctx, ns, key, &text, &found));
  int64_t n = 0;
  if (found) std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

std::shared_ptr<SmsSender> NewStdoutSender() { return std::make_shared<StdoutSender>(); }

errors::Result<uint64_t> ParseLoginUid(const util::Context& ctx) {
  const std::string& text = util::FromUserID(ctx);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  std::string_view reason;
  if (ec == std::errc::result_out_of_range)
    reason = "value out of range";
  else if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    reason = "invalid syntax";
  if (!reason.empty()) {
    std::string msg = fmt::format("strconv.ParseUint: parsing \"{}\": {}", text, reason);
    std::string line = "转换错误: " + msg + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return errors::Errorf(std::move(msg));
  }
  return v;
}

errors::Result<schema::CustomerLoginToken> Customer::Login(const util::Context& parent,
                                                           const schema::CustomerLoginForm& form) const {
  util::Context ctx = util::NewTag(parent, "applogin");
  // Who the customer is: the platform's word for the one-time code, never what the
  // client merely asserts, unless trusting the client was asked for.
  std::string sign;
  if (opts_.messenger) {
    if (form.wx_sign.empty()) return errors::Unauthorized("Invalid sign-in code");
    auto session = opts_.messenger->CodeToSession(form.wx_sign);
    if (!session.ok()) {
      // The error texts name neither the code nor the secret.
      if (errors::Is(session.err(), messenger::ErrRejected)) {
        logging::Context(ctx)->Warn("Sign-in code refused", {logging::Error(session.err())});
        return errors::Unauthorized("Invalid sign-in code");
      }
      logging::Context(ctx)->Error("Sign-in code exchange failed", {logging::Error(session.err())});
      return errors::Make(502, "bad_gateway", "The messenger platform could not be reached");
    }
    sign = std::move(session->openid);
  } else if (opts_.trust_client_sign) {
    sign = form.wx_sign;
  } else {
    return errors::ServiceUnavailable("Mini-program sign-in is not configured");
  }

  ASSIGN_OR_RETURN(std::shared_ptr<schema::Customer> c, customers_->GetByWxSign(ctx, sign));
  if (!c) {
    c = std::make_shared<schema::Customer>();
    c->wx_sign = sign;
    RETURN_IF_ERROR(
        trans_.Exec(ctx, [&](const util::Context& tc) { return customers_->Create(tc, c.get()); }));
  }
  if (c->status == kCustomerDisabled) return errors::Forbidden("Customer is disabled");
  const std::string id = std::to_string(c->id);
  ctx = util::NewUserID(ctx, id);
  if (auto err = cache_->Set(ctx, auth::kUserCacheNS, id, auth::UserCache{}.String(), opts_.user_cache_exp)) {
    logging::Context(ctx)->Error("Failed to set cache", {logging::Error(err)});
  }
  logging::Context(ctx)->Info("Login success");
  jwtx::TokenInfo ti;
  RETURN_IF_ERROR(auth_->GenerateToken(ctx, auth::SubjectText(id, auth::kAppSubject), &ti));
  logging::Context(ctx)->Info("Generate user token");
  return schema::CustomerLoginToken{ti.access_token, c->phone, ti.token_type, ti.expires_at};
}

errors::Result<bool> Customer::Active(const util::Context& ctx, const std::string& id) const {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return false;
  ASSIGN_OR_RETURN(auto c, customers_->Get(ctx, n, {.select_fields = {"id", "status"}}));
  return c && c->status != kCustomerDisabled;
}

errors::Err Customer::Update(const util::Context& ctx, const Id& id, const FormType& form,
                             std::string_view if_match) const {
  RETURN_IF_ERROR(Biz::Update(ctx, id, form, if_match));
  // After the commit, so that no request can put back an entry read before it.
  return cache_->Delete(ctx, auth::kUserCacheNS, std::to_string(id));
}

errors::Err Customer::Delete(const util::Context& ctx, const Id& id) const {
  RETURN_IF_ERROR(Biz::Delete(ctx, id));
  return cache_->Delete(ctx, auth::kUserCacheNS, std::to_string(id));
}

errors::Err Customer::SendSms(const util::Context& ctx, std::string_view phone,
                              std::string_view client_addr) const {
  if (phone.size() > kSmsMaxPhoneBytes)
    return errors::BadRequest("The phone number is longer than {} bytes", kSmsMaxPhoneBytes);
  RETURN_IF_ERROR(CountAddress(ctx, client_addr));
  bool exists = false;
  RETURN_IF_ERROR(cache_->Exists(ctx, kSmsIssuedNS, phone, &exists));
  if (!exists) RETURN_IF_ERROR(cache_->Exists(ctx, kSmsCodeNS, phone, &exists));
  if (exists) return errors::NotFound("验证码不能重复获取 等待90秒");
  const std::string code = DrawCode();
  RETURN_IF_ERROR(sms_->Send(ctx, phone, code));
  RETURN_IF_ERROR(cache_->Set(ctx, kSmsCodeNS, phone, code, kSmsCodeTTL));
  RETURN_IF_ERROR(cache_->Set(ctx, kSmsIssuedNS, phone, "1", kSmsCodeTTL));
  // A new code starts a new count of wrong guesses.
  return cache_->Delete(ctx, kSmsFailNS, phone);
}

errors::Err Customer::CountAddress(const util::Context& ctx, std::string_view addr) const {
  if (opts_.sms_per_address_per_hour <= 0) return {};
  // One counter per address and clock hour. The read-count-write is serialised in this
  // process; instances sharing a Redis cache may each lose a concurrent count, which
  // bounds the requests at the limit times the instances.
  const auto hour =
      std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string key = fmt::format("{}|{}", addr, hour);
  std::lock_guard lock(addr_mu_);
  ASSIGN_OR_RETURN(const int64_t n, ReadCount(*cache_, ctx, kSmsAddrNS, key));
  if (n >= opts_.sms_per_address_per_hour)
    return errors::TooManyRequests("Too many code requests from this address, try again later");
  return cache_->Set(ctx, kSmsAddrNS, key, std::to_string(n + 1), std::chrono::hours(1));
}

errors::Err Customer::CountFailure(const util::Context& ctx, std::string_view phone) const {
  std::lock_guard lock(fail_mu_);
  ASSIGN_OR_RETURN(int64_t n, ReadCount(*cache_, ctx, kSmsFailNS, phone));
  if (++n >= kSmsMaxFailures) {
    // The issued mark stays: no new code (and no five new guesses) until the dropped
    // code's time is up.
    RETURN_IF_ERROR(cache_->Delete(ctx, kSmsCodeNS, phone));
    return cache_->Delete(ctx, kSmsFailNS, phone);
  }
  // The count never outlives the code it counts against.
  return cache_->Set(ctx, kSmsFailNS, phone, std::to_string(n), kSmsCodeTTL);
}

errors::Result<bool> Customer::BindPhone(const util::Context& ctx,
                                         const schema::CustomerBindPhoneForm& form) const {
  ASSIGN_OR_RETURN(const uint64_t id, ParseLoginUid(ctx));
  std::string stored;
  bool found = false;
  RETURN_IF_ERROR(cache_->Get(ctx, kSmsCodeNS, form.phone, &stored, &found));
  if (!found) return errors::NotFound("验证码过期！");
  if (!hash::ConstantTimeEqual(stored, form.code)) {
    RETURN_IF_ERROR(CountFailure(ctx, form.phone));
    return errors::NotFound("验证码失败！");
  }
  // Only the two columns, on the locked row: the balance is not this writer's to put back.
  bool bound = false;
  RETURN_IF_ERROR(trans_.Exec(ctx, [&](const util::Context& tc) -> errors::Err {
    ASSIGN_OR_RETURN(auto c, customers_->Get(util::NewRowLock(tc), id));
    if (!c) return {};
    c->phone = form.phone;
    c->avatar = form.avatar;
    bound = true;
    return customers_->UpdateColumns(tc, c.get(), {"phone", "avatar"});
  }));
  return bound;
}

}  // namespace customer::biz
