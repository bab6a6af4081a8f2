// Check-in QR codes as PNG images for printing at a reception centre.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qrcode {

inline constexpr int kImageSize = 256;  // pixels per side
inline constexpr int kQuietZone = 4;    // light modules around the symbol on every side

// Encodes text as a QR code at error-correction level M in the smallest version that
// holds it, and draws it as a kImageSize × kImageSize PNG: symbol plus quiet zone, W
// modules wide in all, pixel x taking module floor(x × W / kImageSize) (likewise rows).
// Dark modules are black, everything else white; the PNG is 1-bit indexed with the
// palette [white, black]. The same text always gives the same bytes.
errors::Result<std::string> Encode(std::string_view text);

// The check-in code of reception centre id: the text "checkin:reception_center_id=<id>".
errors::Result<std::string> GenerateStoreQR(uint64_t id);

}  // namespace qrcode
