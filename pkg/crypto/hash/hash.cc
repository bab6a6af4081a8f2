#include "pkg/crypto/hash/hash.h"

#include <crypt.h>
#include <sys/random.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace hash {

namespace {

errors::Err CheckPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return ErrPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) return ErrPasswordHasNul;
  return {};
}

bool IsBcrypt(std::string_view h) {
  constexpr std::string_view kAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') ||
      h[3] != '$' || h[6] != '$') {
    return false;
  }
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  return h.substr(7).find_first_not_of(kAlphabet) == std::string_view::npos;
}

}  // namespace

errors::Err GeneratePassword(std::string_view password, std::string* out, int cost) {
  RETURN_IF_ERROR(CheckPassword(password));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws them from the kernel.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting)) {
    return errors::Errorf("bcrypt salt for cost {}: {}", cost, std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* h = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!h || h[0] == '*') return errors::Errorf("bcrypt: {}", std::strerror(errno));
  out->assign(h);
  return {};
}

errors::Err CompareHashAndPassword(std::string_view hash, std::string_view password) {
  RETURN_IF_ERROR(CheckPassword(password));
  // Only bcrypt settings are accepted: crypt would as happily use an old DES or MD5
  // setting, which reads far less of the password.
  if (!IsBcrypt(hash)) return ErrMalformedHash;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password), setting(hash);
  const char* h = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!h || h[0] == '*') return ErrMalformedHash;  // e.g. a cost out of range
  return ConstantTimeEqual(h, hash) ? errors::Err{} : ErrMismatchedHashAndPassword;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Walks the longer text whole; a differing length is one more difference.
  const size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() != b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  // Keep the compiler from turning the loop into an early exit.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

// ---- the pool

struct Pool::Impl {
  struct Job {
    std::function<errors::Err()> work;
    errors::Err result;
    bool done = false;
    std::condition_variable cv;
  };

  std::mutex mu;
  std::condition_variable cv;  // workers wait here for jobs
  std::deque<Job*> queue;      // jobs live on their callers' stacks
  size_t max_waiting = 1;
  bool stop = false;
  std::vector<std::thread> workers;

  void Work() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and nothing left
      Job* j = queue.front();
      queue.pop_front();
      lk.unlock();
      errors::Err r;
      try {
        r = j->work();
      } catch (const std::exception& e) {
        r = errors::Errorf("password hashing job: {}", e.what());
      }
      lk.lock();
      j->result = std::move(r);
      j->done = true;
      // Under the lock: the caller cannot leave (and free the job) before we let go.
      j->cv.notify_one();
    }
  }
};

Pool::Pool(PoolOptions opts) : impl_(std::make_unique<Impl>()), cost_(opts.cost) {
  impl_->max_waiting = std::max<size_t>(opts.max_waiting, 1);
  unsigned char secret[32];
  size_t got = 0;
  while (got < sizeof secret) {
    ssize_t n = getrandom(secret + got, sizeof secret - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  // 64 hex digits: within bcrypt's 72 bytes.
  static const char* hex = "0123456789abcdef";
  std::string pw;
  for (unsigned char c : secret) {
    pw.push_back(hex[c >> 4]);
    pw.push_back(hex[c & 15]);
  }
  if (auto err = ::hash::GeneratePassword(pw, &dummy_, cost_)) {
    // Only a cost out of range gets here (and then every GeneratePassword fails too);
    // the dummy still costs what a stored hash costs.
    (void)::hash::GeneratePassword(pw, &dummy_, kDefaultCost);
  }
  size_t n = std::max<size_t>(opts.threads, 1);
  for (size_t i = 0; i < n; ++i) impl_->workers.emplace_back([this] { impl_->Work(); });
}

Pool::~Pool() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->workers) t.join();
}

errors::Err Pool::Run(std::function<errors::Err()> work) {
  Impl::Job job;
  job.work = std::move(work);
  std::unique_lock lk(impl_->mu);
  if (impl_->stop) return ErrPoolClosed;
  if (impl_->queue.size() >= impl_->max_waiting) return ErrPoolBusy;
  impl_->queue.push_back(&job);
  impl_->cv.notify_one();
  job.cv.wait(lk, [&] { return job.done; });
  return std::move(job.result);
}

size_t Pool::Waiting() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queue.size();
}

errors::Err Pool::GeneratePassword(std::string_view password, std::string* out) {
  return Run([&] { return ::hash::GeneratePassword(password, out, cost_); });
}

errors::Err Pool::CompareHashAndPassword(std::string_view hash, std::string_view password) {
  return Run([&] { return ::hash::CompareHashAndPassword(hash, password); });
}

errors::Err Pool::CompareDummy(std::string_view password) {
  errors::Err err = Run([&] { return ::hash::CompareHashAndPassword(dummy_, password); });
  return err ? err : ErrMismatchedHashAndPassword;
}

}  // namespace hash
