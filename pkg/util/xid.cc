#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "pkg/util/context.h"

namespace util {
namespace {

// Three bytes that identify this host: from the machine id when there is one, else
// from the host name, else random.
std::array<uint8_t, 3> MachineID() {
  std::string ident;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream f(path);
    if (f && std::getline(f, ident) && !ident.empty()) break;
  }
  if (ident.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) ident = host;
  }
  std::array<uint8_t, 3> id{};
  if (ident.empty()) {
    RAND_bytes(id.data(), 3);
    return id;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ident.data()), ident.size(), digest);
  std::memcpy(id.data(), digest, 3);
  return id;
}

uint32_t RandomStart() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    v = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid());
  }
  return v;
}

const std::array<uint8_t, 3> kMachine = MachineID();
std::atomic<uint32_t> counter{RandomStart()};

// The process ID, read once and again in a forked child (which must not repeat its
// parent's IDs).
// Kept as pid + 1 so that 0 means "not read yet".
std::atomic<uint32_t> cached_pid{0};
void ForgetPid() { cached_pid.store(0, std::memory_order_relaxed); }
uint16_t Pid() {
  uint32_t p = cached_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
    (void)registered;
    p = static_cast<uint32_t>(getpid()) + 1;
    cached_pid.store(p, std::memory_order_relaxed);
  }
  return static_cast<uint16_t>(p - 1);
}

}  // namespace

std::string NewXID() {
  auto secs = static_cast<uint32_t>(time(nullptr));
  uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  uint16_t pid = Pid();
  // The 96 bits, most significant first: seconds, machine, pid, counter.
  unsigned __int128 v = (static_cast<unsigned __int128>(secs) << 64) |
                        (static_cast<unsigned __int128>(kMachine[0]) << 56) |
                        (static_cast<unsigned __int128>(kMachine[1]) << 48) |
                        (static_cast<unsigned __int128>(kMachine[2]) << 40) |
                        (static_cast<unsigned __int128>(pid) << 24) | (n & 0xFFFFFFu);
  // Twenty symbols of five bits take 100 bits: the last symbol carries the final bit
  // shifted left by four (no padding).
  v <<= 4;
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out(20, '\0');
  for (int i = 19; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[static_cast<unsigned>(v) & 31u];
    v >>= 5;
  }
  return out;
}

}  // namespace util
