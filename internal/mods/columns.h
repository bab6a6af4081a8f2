// Column declarations that records of several modules share.
#pragma once

#include "pkg/record/record.h"

namespace mods {

// The area a record belongs to (the id of one of common's areas): indexed, and a list
// filter by its JSON key.
inline constexpr record::Opts kAreaColumn{.flags = record::kIndex | record::kFilter, .comment = "城市id"};

}  // namespace mods
