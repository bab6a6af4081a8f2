// A fixed set of threads that runs batches of jobs, each caller waiting for its own batch.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace boost::asio {
class thread_pool;
}

namespace workers {

// The threads are made by the first batch and kept until destruction, which waits for
// the jobs in flight. Batches of several callers share them.
class Pool {
 public:
  // threads below 1: 1.
  explicit Pool(size_t threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs job(0) … job(n - 1) on the threads and returns once every one has returned.
  void Run(size_t n, const std::function<void(size_t)>& job);

 private:
  size_t threads_;
  std::mutex mu_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace workers
