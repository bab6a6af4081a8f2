#include <openssl/rand.h>
#include <openssl/sha.h>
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

}  // namespace

std::string NewXID() {
  uint8_t b[12];
  auto secs = static_cast<uint32_t>(time(nullptr));
  b[0] = static_cast<uint8_t>(secs >> 24);
  b[1] = static_cast<uint8_t>(secs >> 16);
  b[2] = static_cast<uint8_t>(secs >> 8);
  b[3] = static_cast<uint8_t>(secs);
  b[4] = kMachine[0];
  b[5] = kMachine[1];
  b[6] = kMachine[2];
  // The pid is read per call: a forked child must not repeat its parent's IDs.
  auto pid = static_cast<uint16_t>(getpid());
  b[7] = static_cast<uint8_t>(pid >> 8);
  b[8] = static_cast<uint8_t>(pid);
  uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  b[9] = static_cast<uint8_t>(n >> 16);
  b[10] = static_cast<uint8_t>(n >> 8);
  b[11] = static_cast<uint8_t>(n);

  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out(20, '\0');
  // 96 bits, five at a time from the most significant end; the last symbol takes the
  // final bit shifted left by four (no padding).
  int bit = 0;
  for (int i = 0; i < 20; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 5; ++k, ++bit) {
      v <<= 1;
      if (bit < 96) v |= (b[bit / 8] >> (7 - bit % 8)) & 1u;
    }
    out[i] = kAlphabet[v];
  }
  return out;
}

}  // namespace util
