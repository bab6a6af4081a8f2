// A function run every interval on a thread of its own until stopped: the background
// sweeps and checks of the caches, stores and loaders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace periodic {

// When the first run comes: one interval after the start, or at once.
enum class First { kAfterInterval, kAtOnce };

// Runs a function every interval (the wait counted from the end of a run) until Stop or
// destruction. Stop wakes the wait at once, waits for a run in progress to end and joins
// the thread; runs are never concurrent with one another.
class Runner {
 public:
  Runner() = default;
  Runner(std::chrono::steady_clock::duration interval, std::function<void()> run,
         First first = First::kAfterInterval) {
    Start(interval, std::move(run), first);
  }
  ~Runner() { Stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Begins the runs, unless they have begun already or the runner was stopped.
  void Start(std::chrono::steady_clock::duration interval, std::function<void()> run,
             First first = First::kAfterInterval);
  // Ends the runs; safe to call more than once and from several threads (each returns
  // once the thread is joined). A stopped runner does not start again.
  void Stop();

 private:
  void Loop(std::chrono::steady_clock::duration interval, const std::function<void()>& run, First first);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::mutex join_mu_;  // held while joining, so that every Stop returns after the join
  std::thread thread_;
};

}  // namespace periodic
