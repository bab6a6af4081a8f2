// The SMS sender of the mini program's verification codes: one operation, so that a
// real SMS service can take the place of the built-in sender.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/util/context.h"

namespace customer::biz {

class SmsSender {
 public:
  virtual ~SmsSender() = default;
  // Delivers the code to the phone.
  virtual errors::Err Send(const util::Context& ctx, std::string_view phone, std::string_view code) = 0;
};

// The built-in sender: one line on standard output per code, "向手机号 <phone> 发送验证码: <code>".
// It never fails.
std::shared_ptr<SmsSender> NewStdoutSender();

}  // namespace customer::biz
