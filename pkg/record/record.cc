#include "pkg/record/record.h"

#include <deque>
#include <mutex>

namespace record {

std::string_view InternName(std::string s) {
  static std::mutex mu;
  static std::deque<std::string> names;
  std::lock_guard lock(mu);
  for (const auto& n : names)
    if (n == s) return n;
  return names.emplace_back(std::move(s));
}

const Field* Schema::ByColumn(std::string_view column) const {
  for (const auto& f : fields) {
    if (f.o.flags & kNoColumn) continue;
    if (!f.o.column.empty() ? f.o.column == column : SnakeCase(f.ShortName()) == column) return &f;
  }
  return nullptr;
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
      bool prev_lower = i > 0 && lower(n[i - 1]);
      bool run_ends = i > 0 && upper(n[i - 1]) && i + 1 < n.size() && n[i + 1] >= 'a' && n[i + 1] <= 'z';
      if (!out.empty() && (prev_lower || run_ends)) out.push_back('_');
      out.push_back(static_cast<char>(c + 32));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void WriteJSON(json::Writer& w, const void* obj, const Schema& schema) {
  w.BeginObject();
  for (const auto& f : schema.fields) {
    if (f.o.json.empty() || (f.o.flags & kNoJSON)) continue;
    w.Key(f.o.json);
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
        if (j.text && !j.text->empty()) w.Raw(*j.text); else w.Null();
        break;
      }
    }
  }
  w.EndObject();
}

}  // namespace record
