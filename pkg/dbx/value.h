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

// Time text as the engines store it: "YYYY-MM-DD HH:MM:SS.ffffff" in UTC, fixed width so
// that text order is time order.
std::string FormatDBTime(record::Time t);
// Parses the engines' date-time text forms ("2006-01-02 15:04:05[.frac][Z|+hh[:mm]]", a
// 'T' separator allowed); text without an offset is UTC.
bool ParseDBTime(std::string_view s, record::Time* out);

}  // namespace dbx
