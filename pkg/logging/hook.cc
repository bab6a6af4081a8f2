// The asynchronous hook: a bounded queue drained by a few writer threads, so that a
// slow store never slows down the code that logs.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "pkg/logging/logging.h"

namespace logging {

HookOption SetHookMaxJobs(int64_t n) {
  return [n](HookOptions& o) { o.max_jobs = n; };
}
HookOption SetHookMaxWorkers(int64_t n) {
  return [n](HookOptions& o) { o.max_workers = n; };
}
HookOption SetHookExtra(std::map<std::string, std::string> extra) {
  return [extra = std::move(extra)](HookOptions& o) { o.extra = extra; };
}

namespace {
// Hook messages go to standard output, one line each, never interleaved.
void PrintLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}
}  // namespace

struct Hook::Impl {
  HookOptions opts;
  std::shared_ptr<HookExecuter> exec;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool queue_closed = false;
  std::atomic<bool> closed{false};
  std::atomic<int64_t> running{0};
  std::vector<std::thread> workers;

  void Work() {
    for (;;) {
      std::string entry;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || queue_closed; });
        if (queue.empty()) break;
        entry = std::move(queue.front());
        queue.pop_front();
      }
      // A failure costs this entry only: the writer reports it and takes the next one,
      // so that one bad entry cannot stop the hook for the rest of the process.
      try {
        if (auto err = exec->Exec(opts.extra, entry)) PrintLine("Failed to write entry: " + err.Message());
      } catch (const std::exception& e) {
        PrintLine(std::string("Recovered from panic in logger hook: ") + e.what());
      } catch (...) {
        PrintLine("Recovered from panic in logger hook: unknown failure");
      }
    }
    running.fetch_sub(1);
  }
};

Hook::Hook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Hook::~Hook() { Flush(); }

std::shared_ptr<Hook> NewHook(std::shared_ptr<HookExecuter> exec, std::vector<HookOption> options) {
  auto impl = std::make_unique<Hook::Impl>();
  for (const auto& o : options) o(impl->opts);
  impl->exec = std::move(exec);
  auto* raw = impl.get();
  std::shared_ptr<Hook> hook(new Hook(std::move(impl)));
  for (int64_t i = 0; i < raw->opts.max_workers; ++i) {
    raw->running.fetch_add(1);
    raw->workers.emplace_back([raw] { raw->Work(); });
  }
  return hook;
}

size_t Hook::Write(std::string_view entry) {
  auto& d = *impl_;
  if (d.closed.load()) return entry.size();
  {
    std::lock_guard lock(d.mu);
    if (d.queue_closed) return entry.size();
    if (static_cast<int64_t>(d.queue.size()) >= d.opts.max_jobs) {
      PrintLine("Too many jobs, waiting for queue to be empty, discard");
      return entry.size();
    }
    d.queue.emplace_back(entry);
  }
  d.cv.notify_one();
  return entry.size();
}

void Hook::Flush() {
  auto& d = *impl_;
  if (d.closed.exchange(true)) return;
  {
    std::lock_guard lock(d.mu);
    d.queue_closed = true;
  }
  d.cv.notify_all();
  for (auto& t : d.workers) {
    if (t.joinable()) t.join();
  }
  if (d.exec) {
    if (auto err = d.exec->Close()) PrintLine("Failed to close logger hook: " + err.Message());
  }
}

bool Hook::closed() const { return impl_->closed.load(); }

size_t Hook::queued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

}  // namespace logging
