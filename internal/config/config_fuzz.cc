// Fuzz target for configuration decoding: the first byte picks the format (odd: TOML,
// even: JSON). Any decoded record must print as JSON that decodes back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  config::Config cfg;
  if (config::Decode(cfg, text, (data[0] & 1) ? config::Format::kTOML : config::Format::kJSON)) return 0;
  const std::string printed = cfg.String(false);
  config::Config back;
  if (config::Decode(back, printed, config::Format::kJSON)) __builtin_trap();
  if (back.String(false) != printed) __builtin_trap();
  (void)cfg.String(true);
  return 0;
}
