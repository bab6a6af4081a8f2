// Decoding of one configuration document, for tools and the fuzz target; the loader
// uses the same code for every file it parses.
#pragma once

#include <string_view>

#include "internal/config/config.h"

namespace config {

enum class Format { kJSON, kTOML };

// Applies the document on top of cfg. The error carries no file context.
errors::Err Decode(Config& cfg, std::string_view text, Format format);

}  // namespace config
