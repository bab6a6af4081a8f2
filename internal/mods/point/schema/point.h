// Point: a key-only record (a generated text key and two times).
#pragma once

#include "internal/mods/key_only_record.h"

namespace point::schema {

using Point = mods::KeyOnlyRecord<"Point", "Point not found">;

}  // namespace point::schema
