// Values bound to statement parameters.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "pkg/record/record.h"

namespace dbx {

// NULL, integers, a double, a boolean, text or a time.
using Value = std::variant<std::nullptr_t, int64_t, uint64_t, double, bool, std::string, record::Time>;

// The value a record field binds as: lists as their JSON text, absent optionals as NULL.
Value ValueOf(const void* obj, const record::Field& f);

// Times are bound as the text of datetime::FormatDB (UTC, fixed width) and read back with
// datetime::ParseCivil.

}  // namespace dbx
