/*
 * Lends out database connections and takes them back, counting in open_ those that are idle, on
 * loan or being opened. Acquire tries idle connections first, opens a new one while the count is
 * below the limit, and otherwise waits on cv_ until another call returns a connection or frees a
 * slot. One mutex guards the idle list, the count and the closed flag. Opening, probing and
 * closing connections happen with it released, so one slow server call does not hold up the other
 * callers.
 */
#include "pkg/dbx/pool.h"

#include <poll.h>

#include <string>
#include <vector>

namespace dbx {

namespace {
// "30s" for whole seconds, "250ms" otherwise.
std::string FormatWait(std::chrono::milliseconds d) {
  // 1500 leaves a remainder of 500 and prints as "1500ms", not as a truncated "1s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}
// The wait at the limit ends at the context's deadline or after acquire_timeout,
// whichever comes first (*timeout_first: acquire_timeout); the zero time point: never.
std::chrono::steady_clock::time_point WaitDeadline(const util::Context& ctx,
                                                   std::chrono::milliseconds acquire_timeout,
                                                   bool* timeout_first) {
  auto ctx_deadline = ctx.state().deadline;
  bool has_ctx_deadline = ctx_deadline.time_since_epoch().count() != 0;
  if (acquire_timeout.count() > 0) {
    auto own = std::chrono::steady_clock::now() + acquire_timeout;
    // With 5 s left on the context and an acquire_timeout of 2 s, the timeout wins; a tie goes to
    // the context.
    if (!has_ctx_deadline || own < ctx_deadline) {
      *timeout_first = true;
      return own;
    }
  }
  return ctx_deadline;
}

}  // namespace

bool ReadableNow(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 makes poll return at once. It reports hang-ups and errors unasked, so those
  // count as readable too.
  return ::poll(&p, 1, 0) > 0;
}

bool Pool::Expired(const Conn& c, std::chrono::steady_clock::time_point now) const {
  if (limits_.lifetime.count() > 0 && now - c.created >= limits_.lifetime) return true;
  // A zero idle_since gives no idle age to measure, so only the lifetime applies then.
  if (limits_.idle_time.count() > 0 && c.idle_since.time_since_epoch().count() != 0 &&
      now - c.idle_since >= limits_.idle_time)
    return true;
  return false;
}

errors::Result<std::unique_ptr<Conn>> Pool::Connect() {
  switch (engine_) {
    case Engine::kSQLite:
      return OpenSQLite(dsn_, opts_);
    case Engine::kPostgres:
      return OpenPostgres(dsn_, opts_);
    case Engine::kMySQL:
      return OpenMySQL(dsn_, opts_);
  }
  return errors::New("unknown engine");
}

errors::Result<std::unique_ptr<Conn>> Pool::Acquire(const util::Context& ctx) {
  bool timeout_first = false;
  auto deadline = WaitDeadline(ctx, limits_.acquire_timeout, &timeout_first);
  std::vector<std::unique_ptr<Conn>> retired;  // closed outside the lock
  // Declared after retired, so every return unlocks first and only then closes the retired
  // connections.
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errors::New("sql: database is closed");
    auto now = std::chrono::steady_clock::now();
    bool looked = false;
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*c, now) || c->Broken()) {
        --open_;
        retired.push_back(std::move(c));
        continue;
      }
      // The look at the socket is a system call: made outside the lock.
      lock.unlock();
      // c is still counted in open_ while the lock is off, so other callers cannot go past
      // max_open meanwhile.
      if (!c->PeerClosed()) return c;
      c.reset();
      lock.lock();
      --open_;
      cv_.notify_one();
      looked = true;
      break;
    }
    if (looked) continue;  // the pool may have changed meanwhile
    if (limits_.max_open <= 0 || open_ < limits_.max_open) {
      // The slot is taken before unlocking: with max_open 2 and one open, a second caller arriving
      // during Connect sees 2 and waits. A failed Connect gives it back.
      ++open_;
      lock.unlock();
      retired.clear();
      auto c = Connect();
      if (!c.ok()) {
        lock.lock();
        --open_;
        cv_.notify_one();
      }
      return c;
    }
    if (deadline.time_since_epoch().count() != 0) {
      // Any other wake-up, even a spurious one, just restarts the loop, which checks closed_,
      // idle_ and the limit afresh.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        if (!timeout_first) return errors::New("context deadline exceeded");
        return errors::Errorf("sql: timed out after {} waiting for a database connection ({} open)",
                              FormatWait(limits_.acquire_timeout), open_);
      }
    } else {
      cv_.wait(lock);
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  std::unique_lock lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (closed_ || c->Broken() || Expired(*c, now) || static_cast<int64_t>(idle_.size()) >= limits_.max_idle) {
    --open_;
    cv_.notify_one();
    lock.unlock();
    c.reset();
    return;
  }
  c->idle_since = now;
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

void Pool::Discard() {
  std::lock_guard lock(mu_);
  --open_;
  cv_.notify_one();
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Connections on loan stay counted until Release sees closed_ and drops them.
    open_ -= static_cast<int64_t>(idle_.size());
    idle.swap(idle_);
    cv_.notify_all();
  }
}

}  // namespace dbx
