/*
 * Posts each batch to one lazily created thread pool under a lock, then blocks on that batch's own
 * latch.
 */
#include "pkg/workers/workers.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <latch>

namespace workers {

Pool::Pool(size_t threads) : threads_(std::max<size_t>(1, threads)) {}

Pool::~Pool() {
  if (pool_) pool_->join();
}

void Pool::Run(size_t n, const std::function<void(size_t)>& job) {
  std::latch done(static_cast<std::ptrdiff_t>(n));
  {
    std::lock_guard lock(mu_);
    if (!pool_) pool_ = std::make_unique<boost::asio::thread_pool>(threads_);
    for (size_t i = 0; i < n; ++i)
      boost::asio::post(*pool_, [&job, &done, i] {
        job(i);
        done.count_down();
      });
  }
  // Posted handlers hold references to job and done, so returning before this wait would leave
  // them dangling.
  done.wait();
}

}  // namespace workers
