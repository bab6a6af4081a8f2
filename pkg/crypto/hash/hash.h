// Password hashing with bcrypt (libxcrypt), a constant-time text comparison, and a small
// worker pool so that bcrypt's deliberate CPU cost never runs on the server's request
// threads beyond their waiting for it.
//
// bcrypt reads at most 72 bytes of a password and stops at a NUL byte; rather than let it
// cut a password silently, longer texts and texts holding a NUL byte are refused.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace hash {

inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr int kDefaultCost = 10;

inline const errors::Err ErrPasswordTooLong = errors::New("password length exceeds 72 bytes");
inline const errors::Err ErrPasswordHasNul = errors::New("password contains a NUL byte");
inline const errors::Err ErrMismatchedHashAndPassword =
    errors::New("hashed password is not the hash of the given password");
// A stored hash that is not a bcrypt hash ($2a$, $2b$ or $2y$, 60 characters).
inline const errors::Err ErrMalformedHash = errors::New("stored password hash is not a bcrypt hash");
inline const errors::Err ErrPoolBusy = errors::New("too many password checks waiting");
inline const errors::Err ErrPoolClosed = errors::New("password hashing pool is closed");

// The bcrypt hash ("$2b$<cost>$...", 60 characters) of password with a fresh random salt,
// on the calling thread.
errors::Err GeneratePassword(std::string_view password, std::string* out, int cost = kDefaultCost);

// Empty when password hashes to hash under hash's own salt and cost, compared in constant
// time; ErrMismatchedHashAndPassword when it does not; ErrMalformedHash for a stored text
// that is not a bcrypt hash; the password errors above. Callers treat every error as "no
// match". Runs on the calling thread.
errors::Err CompareHashAndPassword(std::string_view hash, std::string_view password);

// Whether a and b are equal, in time that depends only on their lengths (not on where
// they differ).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

struct PoolOptions {
  size_t threads = 2;         // worker threads; below 1 is taken as 1
  size_t max_waiting = 1000;  // jobs queued beyond the running ones; below 1 is taken as 1
  int cost = kDefaultCost;    // for GeneratePassword and the dummy hash
};

// Runs bcrypt on a fixed set of worker threads. Each call queues one job and blocks the
// calling thread until a worker has finished it, so at most `threads` cores ever run
// bcrypt; when max_waiting jobs are already queued the call fails at once with
// ErrPoolBusy instead of queueing without bound. Safe for concurrent use.
class Pool {
 public:
  explicit Pool(PoolOptions opts = {});  // computes the dummy hash before it returns
  ~Pool();                               // finishes the queued jobs, then joins
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The free functions above, on a worker.
  errors::Err GeneratePassword(std::string_view password, std::string* out);
  errors::Err CompareHashAndPassword(std::string_view hash, std::string_view password);
  // One comparison against the dummy hash, for a user name that has no stored hash, so
  // that answering costs the same time as for a known one; never a match.
  errors::Err CompareDummy(std::string_view password);
  // A bcrypt hash of a random secret, fixed for the pool's life.
  const std::string& DummyHash() const { return dummy_; }

  // Jobs queued and not yet started.
  size_t Waiting() const;

  // Runs work on a worker and returns its result (ErrPoolBusy / ErrPoolClosed when it
  // could not be queued).
  errors::Err Run(std::function<errors::Err()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string dummy_;
  int cost_;
};

}  // namespace hash
