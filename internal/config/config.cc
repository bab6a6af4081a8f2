#include "internal/config/config.h"

namespace config {

Config& C() {
  static Config c;
  return c;
}

}  // namespace config
