// Issuing, reloading, drawing and verifying captchas over a store.
#include "pkg/captcha/captcha.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "pkg/crypto/hash/hash.h"

namespace captcha {

namespace {

// RandomID draws from this alphabet and WellFormedID checks against it, so a change here alters
// what is issued and what is accepted together. The mask by 31 needs exactly 32 characters.
constexpr std::string_view kIDAlphabet = "0123456789abcdefghijklmnopqrstuv";
constexpr size_t kIDLength = 20;

// Fills all n bytes or returns an error. getrandom may give fewer bytes than asked, or be
// interrupted by a signal, so the loop goes on from what it already has.
errors::Err RandomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("getrandom: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

// n decimal digits, each uniform: bytes of 250 and above are drawn again, so that the
// remainder by 10 favours no digit.
errors::Result<std::string> RandomDigits(int n) {
  std::string out;
  unsigned char buf[32];
  while (out.size() < static_cast<size_t>(n)) {
    RETURN_IF_ERROR(RandomBytes(buf, sizeof buf));
    for (unsigned char b : buf) {
      // Byte 137 gives '7', while 250 to 255 are skipped. The size is tested again here because
      // one batch of 32 bytes usually holds more digits than are wanted.
      if (b < 250 && out.size() < static_cast<size_t>(n)) out.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return out;
}

// 20 characters of 5 random bits each (32 divides 256, so no bias).
errors::Result<std::string> RandomID() {
  unsigned char buf[kIDLength];
  RETURN_IF_ERROR(RandomBytes(buf, sizeof buf));
  std::string out;
  for (unsigned char b : buf) out.push_back(kIDAlphabet[b & 31]);
  return out;
}

// Only identifiers of our own shape reach the store.
bool WellFormedID(std::string_view id) {
  return id.size() == kIDLength && id.find_first_not_of(kIDAlphabet) == std::string_view::npos;
}

}  // namespace

Captcha::Captcha(std::shared_ptr<Store> store, Options opts) : store_(std::move(store)), opts_(opts) {}

errors::Err Captcha::Create(int length, std::string* id) {
  if (length < 1 || length > kMaxLength) {
    return errors::Errorf("captcha length {} out of range 1..{}", length, kMaxLength);
  }
  ASSIGN_OR_RETURN(const std::string digits, RandomDigits(length));
  ASSIGN_OR_RETURN(std::string key, RandomID());
  // The store is written before the hook runs and *id is set, so a failed write announces no
  // identifier.
  RETURN_IF_ERROR(store_->Set(key, digits, opts_.expiry));
  if (opts_.on_issue) opts_.on_issue(key, digits);
  *id = std::move(key);
  return {};
}

errors::Err Captcha::Reload(std::string_view id, bool* reloaded) {
  *reloaded = false;
  if (!WellFormedID(id)) return {};
  std::string old;
  bool found = false;
  RETURN_IF_ERROR(store_->Get(id, &old, &found));
  if (!found) return {};
  ASSIGN_OR_RETURN(const std::string digits, RandomDigits(static_cast<int>(old.size())));
  // The captcha may expire or be verified after the Get above. Replace writes only to an
  // identifier still held, so a used captcha is not brought back and *reloaded stays false.
  RETURN_IF_ERROR(store_->Replace(id, digits, opts_.expiry, reloaded));
  if (*reloaded && opts_.on_issue) opts_.on_issue(id, digits);
  return {};
}

errors::Err Captcha::WriteImage(std::string_view id, int width, int height, std::string* png) {
  std::string digits;
  bool found = false;
  if (WellFormedID(id)) {
    RETURN_IF_ERROR(store_->Get(id, &digits, &found));
  }
  // A malformed identifier also ends here, with the same error as one not held.
  if (!found) return ErrNotFound;
  return RenderPNG(digits, width, height, png);
}

errors::Err Captcha::Verify(std::string_view id, std::string_view code, bool* ok) {
  *ok = false;
  if (!WellFormedID(id)) return {};
  std::string digits;
  bool found = false;
  // Take removes the digits before they are compared, so a wrong code leaves nothing to try again.
  RETURN_IF_ERROR(store_->Take(id, &digits, &found));
  *ok = found && !digits.empty() && hash::ConstantTimeEqual(digits, code);
  return {};
}

}  // namespace captcha
