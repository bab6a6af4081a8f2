// The messenger platform's code-to-session exchange: the one-time login code of a mini
// program becomes the platform's identifier of the person who holds it. Calls go out
// through libcurl with the certificate checked, the time bounded and the answer's size
// bounded; easy handles are pooled so that connections are reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace messenger {

struct Options {
  std::string app_id;
  std::string app_secret;
  // The exchange endpoint; http:// or https:// only.
  std::string session_url = "https://api.weixin.qq.com/sns/jscode2session";
  // Connection and answer together.
  std::chrono::milliseconds timeout{5000};
  // Larger answers are nonsense for this endpoint and are cut off.
  size_t max_answer_bytes = 64 << 10;
  // Idle easy handles kept for reuse.
  size_t pool_size = 8;
};

// What the platform vouches for. session_key is a secret of the platform session: it
// never reaches a log or an answer.
struct Session {
  std::string openid;
  std::string unionid;
  std::string session_key;
};

// The platform turned the code down (errcode not 0, or no openid): the code is wrong,
// used or expired. Every other failure means the platform could not be asked.
extern const errors::Err ErrRejected;
// The platform was unreachable, too slow, answered other than 200 or answered nonsense.
extern const errors::Err ErrUnavailable;

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Exchanges code. Errors wrap ErrRejected or ErrUnavailable; their texts never carry
  // the code, the secret or the session key.
  errors::Result<Session> CodeToSession(std::string_view code) const;

  const Options& options() const { return opts_; }

  struct Pool;  // private to messenger.cc

 private:
  Options opts_;
  std::unique_ptr<Pool> pool_;
};

// The session answer's JSON read: ErrRejected for an errcode other than 0 or a missing
// openid, ErrUnavailable for text that is not such an object.
errors::Result<Session> ParseSession(std::string_view body);

}  // namespace messenger
