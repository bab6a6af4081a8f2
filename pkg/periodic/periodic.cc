/*
 * Start launches one thread that alternates between waiting on cv_ and running the function; Stop
 * sets stop_ under mu_, wakes the wait and joins.
 */
#include "pkg/periodic/periodic.h"

namespace periodic {

void Runner::Start(std::chrono::steady_clock::duration interval, std::function<void()> run, First first) {
  std::lock_guard lock(mu_);
  if (stop_ || thread_.joinable()) return;
  thread_ = std::thread([this, interval, run = std::move(run), first] { Loop(interval, run, first); });
}

void Runner::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joining needs its own mutex: Loop must retake mu_ before it can finish, so holding mu_ here
  // would deadlock.
  std::lock_guard j(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void Runner::Loop(std::chrono::steady_clock::duration interval, const std::function<void()>& run,
                  First first) {
  std::unique_lock lock(mu_);
  if (first == First::kAtOnce && !stop_) {
    lock.unlock();
    run();
    lock.lock();
  }
  while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
    lock.unlock();
    run();
    lock.lock();
  }
}

}  // namespace periodic
