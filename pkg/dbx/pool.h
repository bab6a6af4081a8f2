// Connection pool: at most max_open connections (callers wait at the limit, at most
// acquire_timeout), at most max_idle kept idle, connections retired after their lifetime
// or idle time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/dbx/engine.h"
#include "pkg/util/context.h"

namespace dbx {

struct PoolLimits {
  int64_t max_open = 0;   // <= 0: no limit
  int64_t max_idle = 2;   // <= 0: none kept
  std::chrono::seconds lifetime{0};   // 0: forever
  std::chrono::seconds idle_time{0};  // 0: forever
  std::chrono::milliseconds acquire_timeout{0};  // longest wait at the limit; 0: none
};

class Pool {
 public:
  Pool(Engine e, std::string dsn, PoolLimits limits, ConnOptions o)
      : engine_(e), dsn_(std::move(dsn)), limits_(limits), opts_(o) {}
  ~Pool() { Close(); }

  Engine engine() const { return engine_; }
  const std::string& dsn() const { return dsn_; }
  errors::Result<std::unique_ptr<Conn>> Acquire(const util::Context& ctx);
  void Release(std::unique_ptr<Conn> c);
  // Forgets a connection that was closed instead of given back.
  void Discard();
  void Close();
  int64_t open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  // SQLite allows one writer: writers of this process queue here instead of spinning
  // on the busy handler.
  std::timed_mutex& write_lock() { return write_lock_; }

 private:
  errors::Result<std::unique_ptr<Conn>> Connect();
  bool Expired(const Conn& c, std::chrono::steady_clock::time_point now) const;

  Engine engine_;
  std::string dsn_;
  PoolLimits limits_;
  ConnOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int64_t open_ = 0;
  bool closed_ = false;
  std::timed_mutex write_lock_;
};

// A pooled connection given back on scope exit.
struct Lease {
  Pool* pool = nullptr;
  std::unique_ptr<Conn> conn;
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
};

}  // namespace dbx
