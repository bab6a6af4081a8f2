// A small pool of Redis connections over hiredis, used by the cache's Redis store and
// the rate limiter's. Arguments always travel binary-safe, never inside the command
// text. Connections are opened on demand, so an unreachable server fails the commands,
// not the construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redisx/address.h"

struct redisReply;
struct redisContext;

namespace redisx {

struct Options {
  Address server;
  size_t max_idle = 16;  // idle connections kept for reuse
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds io_timeout{3000};
};

struct ReplyDeleter {
  void operator()(redisReply* r) const;
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

class Pool {
 public:
  explicit Pool(Options opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one command on a pooled connection and gives its reply. An error reply becomes
  // the error "redis: <text>" (the reply is still given); a connection that failed is
  // closed instead of going back to the pool.
  errors::Err Do(std::initializer_list<std::string_view> args, Reply* out);
  errors::Err Do(const std::vector<std::string_view>& args, Reply* out);
  // Closes the idle connections; later commands fail with "redis: client is closed".
  void Close();
  const Options& options() const { return opts_; }

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using Conn = std::unique_ptr<redisContext, ContextDeleter>;

  errors::Err Run(size_t argc, const char** argv, const size_t* lens, Reply* out);
  errors::Err Acquire(Conn* out);
  void Release(Conn c);

  Options opts_;
  std::string host_;
  int port_ = 6379;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Conn> idle_;
};

// A Lua script run by its SHA-1 digest; the source travels only when the server does not
// know the script yet (EVALSHA answered NOSCRIPT), and EVAL then also loads it.
class Script {
 public:
  explicit Script(std::string source);
  errors::Err Run(Pool& pool, const std::vector<std::string_view>& keys,
                  const std::vector<std::string_view>& args, Reply* out) const;
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;  // lower-case hex, fixed at construction
};

}  // namespace redisx
