// Common: a key-only record (a generated text key and two times).
#pragma once

#include "internal/mods/key_only_record.h"

namespace common::schema {

using Common = mods::KeyOnlyRecord<"Common", "Common not found">;

}  // namespace common::schema
