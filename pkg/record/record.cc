/*
 * Works on records through their declarations rather than their C++ types. CopyField, IsZero and
 * WriteField switch on a field's kind to pick the type read at its offset, so obj must be the
 * struct the Field was declared for, and a new Kind needs a case in all three. Fields holding
 * other records go through the function table in nested, and WriteJSON and WriteField call each
 * other down the tree. SnakeCase is the root of the naming: CamelCase rebuilds from its output,
 * and ColumnName and Schema::ByColumn fall back to it.
 */
#include "pkg/record/record.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace record {

std::string_view InternName(std::string s) {
  static std::mutex mu;
  // A deque keeps its elements in place when one is added at the end, so views returned earlier
  // stay valid. A vector would move its strings when it grows, and short ones may hold their
  // characters inside themselves.
  static std::deque<std::string> names;
  std::lock_guard lock(mu);
  for (const auto& n : names)
    if (n == s) return n;
  return names.emplace_back(std::move(s));
}

// A declared column replaces the derived one, so such a field is not found by the snake case of
// its name. ColumnName makes the same choice, and the two must stay in step.
const Field* Schema::ByColumn(std::string_view column) const {
  for (const auto& f : fields) {
    if (f.o.flags & kNoColumn) continue;
    if (!f.o.column.empty() ? f.o.column == column : SnakeCase(f.ShortName()) == column) return &f;
  }
  return nullptr;
}

// Keeps the record name but leaves out the table, foreign keys and filter sets. Names are compared
// in full, so an embedded field needs its prefix.
Schema Schema::Only(std::initializer_list<std::string_view> names) const {
  Schema out{.name = name};
  for (const auto& f : fields)
    if (std::find(names.begin(), names.end(), f.name) != names.end()) out.fields.push_back(f);
  return out;
}

std::string ColumnName(const Field& f) {
  return f.o.column.empty() ? SnakeCase(f.ShortName()) : std::string(f.o.column);
}

std::string SnakeCase(std::string_view n) {
  std::string out;
  out.reserve(n.size() + 4);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    if (upper(c)) {
      // A capital after a small letter or digit starts a word: UserID gives user_id.
      bool prev_lower = i > 0 && lower(n[i - 1]);
      // The last capital of a run starts the next word if a small letter follows: in HTTPServer
      // the S stands between P and e, giving http_server.
      bool run_ends = i > 0 && upper(n[i - 1]) && i + 1 < n.size() && n[i + 1] >= 'a' && n[i + 1] <= 'z';
      if (!out.empty() && (prev_lower || run_ends)) out.push_back('_');
      out.push_back(static_cast<char>(c + 32));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string CamelCase(std::string_view n) {
  std::string snake = SnakeCase(n), out;
  out.reserve(snake.size());
  bool up = false;
  for (char c : snake) {
    if (c == '_') {
      // A leading underscore must not capitalise the first letter.
      up = !out.empty();
      continue;
    }
    out.push_back(up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    up = false;
  }
  return out;
}

void CopyField(const Field& f, const void* from, void* to) {
  switch (f.kind) {
    case Kind::kString: f.Ref<std::string>(to) = f.Ref<std::string>(from); break;
    case Kind::kInt: f.Ref<int>(to) = f.Ref<int>(from); break;
    case Kind::kInt64: f.Ref<int64_t>(to) = f.Ref<int64_t>(from); break;
    case Kind::kUint32: f.Ref<uint32_t>(to) = f.Ref<uint32_t>(from); break;
    case Kind::kUint64: f.Ref<uint64_t>(to) = f.Ref<uint64_t>(from); break;
    case Kind::kBool: f.Ref<bool>(to) = f.Ref<bool>(from); break;
    case Kind::kDouble: f.Ref<double>(to) = f.Ref<double>(from); break;
    case Kind::kTime: f.Ref<Time>(to) = f.Ref<Time>(from); break;
    case Kind::kOptTime: f.Ref<std::optional<Time>>(to) = f.Ref<std::optional<Time>>(from); break;
    case Kind::kStrings: f.Ref<std::vector<std::string>>(to) = f.Ref<std::vector<std::string>>(from); break;
    case Kind::kOptString: f.Ref<std::optional<std::string>>(to) = f.Ref<std::optional<std::string>>(from); break;
    case Kind::kOptStrings:
      f.Ref<std::optional<std::vector<std::string>>>(to) = f.Ref<std::optional<std::vector<std::string>>>(from);
      break;
    case Kind::kJSON: f.Ref<RawJSON>(to) = f.Ref<RawJSON>(from); break;
    case Kind::kRecord:
    case Kind::kRecords:
    case Kind::kOptRecords:
      // The nested functions take the address of the field, not of the record. Lists of shared
      // pointers are copied as pointers, so both records then share the elements.
      f.nested->copy(static_cast<const char*>(from) + f.offset, static_cast<char*>(to) + f.offset);
      break;
  }
}

// An optional is zero when it has no value; one holding empty text or an empty list is not. A
// plain time exactly at the epoch counts as zero, and a single nested record does not, whatever it
// holds.
bool IsZero(const void* obj, const Field& f) {
  switch (f.kind) {
    case Kind::kString: return f.Ref<std::string>(obj).empty();
    case Kind::kOptString: return !f.Ref<std::optional<std::string>>(obj).has_value();
    case Kind::kInt: return f.Ref<int>(obj) == 0;
    case Kind::kInt64: return f.Ref<int64_t>(obj) == 0;
    case Kind::kUint32: return f.Ref<uint32_t>(obj) == 0;
    case Kind::kUint64: return f.Ref<uint64_t>(obj) == 0;
    case Kind::kBool: return !f.Ref<bool>(obj);
    case Kind::kDouble: return f.Ref<double>(obj) == 0;
    case Kind::kTime: return f.Ref<Time>(obj).time_since_epoch().count() == 0;
    case Kind::kOptTime: return !f.Ref<std::optional<Time>>(obj).has_value();
    case Kind::kStrings: return f.Ref<std::vector<std::string>>(obj).empty();
    case Kind::kOptStrings: return !f.Ref<std::optional<std::vector<std::string>>>(obj).has_value();
    case Kind::kJSON: return !f.Ref<RawJSON>(obj).text.has_value();
    case Kind::kRecord: return false;
    case Kind::kRecords: return f.nested->size(static_cast<const char*>(obj) + f.offset) == 0;
    case Kind::kOptRecords: return !f.nested->present(static_cast<const char*>(obj) + f.offset);
  }
  return true;
}

void WriteJSON(json::Writer& w, const void* obj, const Schema& schema) {
  w.BeginObject();
  for (const auto& f : schema.fields) {
    if (f.o.json.empty() || (f.o.flags & kNoJSON)) continue;
    w.Key(f.o.json);
    WriteField(w, obj, f);
  }
  w.EndObject();
}

void WriteField(json::Writer& w, const void* obj, const Field& f) {
  switch (f.kind) {
    case Kind::kString: w.String(f.Ref<std::string>(obj)); break;
    case Kind::kInt: w.Int(f.Ref<int>(obj)); break;
    case Kind::kInt64: w.Int(f.Ref<int64_t>(obj)); break;
    case Kind::kUint32: w.Uint(f.Ref<uint32_t>(obj)); break;
    case Kind::kUint64: w.Uint(f.Ref<uint64_t>(obj)); break;
    case Kind::kBool: w.Bool(f.Ref<bool>(obj)); break;
    case Kind::kDouble: w.Double(f.Ref<double>(obj)); break;
    case Kind::kTime: w.Time(f.Ref<Time>(obj)); break;
    case Kind::kOptTime: {
      const auto& t = f.Ref<std::optional<Time>>(obj);
      if (t) w.Time(*t); else w.Null();
      break;
    }
    case Kind::kStrings: {
      w.BeginArray();
      for (const auto& s : f.Ref<std::vector<std::string>>(obj)) w.String(s);
      w.EndArray();
      break;
    }
    case Kind::kOptString: {
      const auto& s = f.Ref<std::optional<std::string>>(obj);
      if (s) w.String(*s); else w.Null();
      break;
    }
    case Kind::kOptStrings: {
      const auto& l = f.Ref<std::optional<std::vector<std::string>>>(obj);
      if (!l) { w.Null(); break; }
      w.BeginArray();
      for (const auto& s : *l) w.String(s);
      w.EndArray();
      break;
    }
    case Kind::kJSON: {
      const auto& j = f.Ref<RawJSON>(obj);
      // Empty text is no JSON value and would leave the key without one, so it becomes null.
      if (j.text && !j.text->empty()) w.Raw(*j.text); else w.Null();
      break;
    }
    case Kind::kRecord: WriteJSON(w, static_cast<const char*>(obj) + f.offset, f.nested->schema()); break;
    case Kind::kRecords:
    case Kind::kOptRecords: {
      const void* field = static_cast<const char*>(obj) + f.offset;
      // Only an optional list can be absent; a plain one goes on and writes [] when empty.
      if (!f.nested->present(field)) { w.Null(); break; }
      const Schema& sub = f.nested->schema();
      w.BeginArray();
      for (size_t i = 0, n = f.nested->size(field); i < n; ++i) WriteJSON(w, f.nested->at(field, i), sub);
      w.EndArray();
      break;
    }
  }
}

}  // namespace record
