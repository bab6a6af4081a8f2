#include "pkg/record/bind.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <limits>

namespace record {
namespace {

namespace bj = boost::json;

std::string_view JsonTypeName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: return "string";
    case bj::kind::bool_: return "bool";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
    default: return "number";
  }
}

std::string_view GoTypeName(Kind k) {
  switch (k) {
    case Kind::kString: case Kind::kOptString: return "string";
    case Kind::kInt: return "int";
    case Kind::kInt64: return "int64";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kBool: return "bool";
    case Kind::kDouble: return "float64";
    case Kind::kTime: case Kind::kOptTime: return "time.Time";
    case Kind::kStrings: case Kind::kOptStrings: return "[]string";
    case Kind::kJSON: return "json.RawMessage";
  }
  return "";
}

errors::Err TypeError(const bj::value& v, const Schema& s, const Field& f) {
  return errors::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                 JsonTypeName(v), s.name, f.o.json, GoTypeName(f.kind)));
}

// Parses RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00").
bool ParseTime(std::string_view s, Time* out) {
  int Y, M, D, h, m, sec;
  if (s.size() < 20) return false;
  if (sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6)
    return false;
  if (Y < 1678 || Y > 2261) return false;  // beyond the nanosecond clock's range
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return false;
    while (digits++ < 9) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (sscanf(std::string(s.substr(i + 1)).c_str(), "%2d:%2d", &oh, &om) != 2) return false;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  *out = CivilTime(Y, M, D, h, m, sec, nanos, offset);
  return true;
}

template <typename T>
bool JsonInt(const bj::value& v, T* out) {
  if (v.is_int64()) {
    auto x = v.get_int64();
    if constexpr (std::is_unsigned_v<T>) {
      if (x < 0) return false;
      if (static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) return false;
    } else {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
    }
    *out = static_cast<T>(x);
    return true;
  }
  if (v.is_uint64()) {
    auto x = v.get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(x);
    return true;
  }
  return false;
}

errors::Err SetFromJSON(const bj::value& v, void* obj, const Schema& s, const Field& f) {
  if (v.is_null()) return {};  // null leaves the field as it is
  switch (f.kind) {
    case Kind::kString:
      if (!v.is_string()) return TypeError(v, s, f);
      f.Ref<std::string>(obj) = std::string(v.get_string());
      return {};
    case Kind::kOptString:
      if (!v.is_string()) return TypeError(v, s, f);
      f.Ref<std::optional<std::string>>(obj) = std::string(v.get_string());
      return {};
    case Kind::kInt:
      return JsonInt(v, &f.Ref<int>(obj)) ? errors::Err() : TypeError(v, s, f);
    case Kind::kInt64:
      return JsonInt(v, &f.Ref<int64_t>(obj)) ? errors::Err() : TypeError(v, s, f);
    case Kind::kUint32:
      return JsonInt(v, &f.Ref<uint32_t>(obj)) ? errors::Err() : TypeError(v, s, f);
    case Kind::kUint64:
      return JsonInt(v, &f.Ref<uint64_t>(obj)) ? errors::Err() : TypeError(v, s, f);
    case Kind::kBool:
      if (!v.is_bool()) return TypeError(v, s, f);
      f.Ref<bool>(obj) = v.get_bool();
      return {};
    case Kind::kDouble:
      if (!v.is_number()) return TypeError(v, s, f);
      f.Ref<double>(obj) = v.to_number<double>();
      return {};
    case Kind::kTime:
    case Kind::kOptTime: {
      Time t;
      if (!v.is_string()) return TypeError(v, s, f);
      std::string_view text(v.get_string().data(), v.get_string().size());
      if (!ParseTime(text, &t))
        return errors::New(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", text));
      if (f.kind == Kind::kTime) f.Ref<Time>(obj) = t;
      else f.Ref<std::optional<Time>>(obj) = t;
      return {};
    }
    case Kind::kStrings:
    case Kind::kOptStrings: {
      if (!v.is_array()) return TypeError(v, s, f);
      std::vector<std::string> list;
      for (const auto& e : v.get_array()) {
        if (!e.is_string()) return TypeError(e, s, f);
        list.emplace_back(e.get_string());
      }
      if (f.kind == Kind::kStrings) f.Ref<std::vector<std::string>>(obj) = std::move(list);
      else f.Ref<std::optional<std::vector<std::string>>>(obj) = std::move(list);
      return {};
    }
    case Kind::kJSON:
      f.Ref<RawJSON>(obj).text = bj::serialize(v);
      return {};
  }
  return {};
}

bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

template <typename T>
errors::Err ParseNumber(std::string_view text, T* out, std::string_view fn) {
  if (text.empty()) {
    *out = 0;
    return {};
  }
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return errors::New(fmt::format("strconv.{}: parsing \"{}\": value out of range", fn, text));
  if (ec != std::errc() || p != text.data() + text.size())
    return errors::New(fmt::format("strconv.{}: parsing \"{}\": invalid syntax", fn, text));
  *out = v;
  return {};
}

errors::Err SetFromText(std::string_view text, void* obj, const Field& f) {
  switch (f.kind) {
    case Kind::kString: f.Ref<std::string>(obj) = std::string(text); return {};
    case Kind::kOptString: f.Ref<std::optional<std::string>>(obj) = std::string(text); return {};
    case Kind::kInt: return ParseNumber(text, &f.Ref<int>(obj), "ParseInt");
    case Kind::kInt64: return ParseNumber(text, &f.Ref<int64_t>(obj), "ParseInt");
    case Kind::kUint32: return ParseNumber(text, &f.Ref<uint32_t>(obj), "ParseUint");
    case Kind::kUint64: return ParseNumber(text, &f.Ref<uint64_t>(obj), "ParseUint");
    case Kind::kDouble: {
      if (text.empty()) { f.Ref<double>(obj) = 0; return {}; }
      char* end = nullptr;
      std::string t(text);
      double d = strtod(t.c_str(), &end);
      if (end != t.c_str() + t.size())
        return errors::New(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text));
      f.Ref<double>(obj) = d;
      return {};
    }
    case Kind::kBool: {
      if (text.empty()) { f.Ref<bool>(obj) = false; return {}; }
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (auto* t : kTrue) if (text == t) { f.Ref<bool>(obj) = true; return {}; }
      for (auto* t : kFalse) if (text == t) { f.Ref<bool>(obj) = false; return {}; }
      return errors::New(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", text));
    }
    case Kind::kTime:
    case Kind::kOptTime: {
      if (text.empty()) return {};
      Time t;
      if (!ParseTime(text, &t))
        return errors::New(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", text));
      if (f.kind == Kind::kTime) f.Ref<Time>(obj) = t;
      else f.Ref<std::optional<Time>>(obj) = t;
      return {};
    }
    case Kind::kStrings: f.Ref<std::vector<std::string>>(obj).emplace_back(text); return {};
    case Kind::kOptStrings: {
      auto& l = f.Ref<std::optional<std::vector<std::string>>>(obj);
      if (!l) l.emplace();
      l->emplace_back(text);
      return {};
    }
    case Kind::kJSON: f.Ref<RawJSON>(obj).text = std::string(text); return {};
  }
  return {};
}

// Number of UTF-8 code points (the validator counts characters, not bytes).
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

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
  }
  return true;
}

// The value compared by min/max/len/gt/...: the number itself, or a length.
double Measure(const void* obj, const Field& f) {
  switch (f.kind) {
    case Kind::kString: return static_cast<double>(RuneCount(f.Ref<std::string>(obj)));
    case Kind::kOptString: {
      const auto& s = f.Ref<std::optional<std::string>>(obj);
      return s ? static_cast<double>(RuneCount(*s)) : 0;
    }
    case Kind::kInt: return f.Ref<int>(obj);
    case Kind::kInt64: return static_cast<double>(f.Ref<int64_t>(obj));
    case Kind::kUint32: return f.Ref<uint32_t>(obj);
    case Kind::kUint64: return static_cast<double>(f.Ref<uint64_t>(obj));
    case Kind::kDouble: return f.Ref<double>(obj);
    case Kind::kStrings: return static_cast<double>(f.Ref<std::vector<std::string>>(obj).size());
    case Kind::kOptStrings: {
      const auto& l = f.Ref<std::optional<std::vector<std::string>>>(obj);
      return l ? static_cast<double>(l->size()) : 0;
    }
    default: return 0;
  }
}

std::string TextOf(const void* obj, const Field& f) {
  switch (f.kind) {
    case Kind::kString: return f.Ref<std::string>(obj);
    case Kind::kOptString: return f.Ref<std::optional<std::string>>(obj).value_or("");
    case Kind::kInt: return std::to_string(f.Ref<int>(obj));
    case Kind::kInt64: return std::to_string(f.Ref<int64_t>(obj));
    case Kind::kUint32: return std::to_string(f.Ref<uint32_t>(obj));
    case Kind::kUint64: return std::to_string(f.Ref<uint64_t>(obj));
    default: return {};
  }
}

bool IsEmail(std::string_view s) {
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  auto domain = s.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  if (domain.find('.') == std::string_view::npos) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ') return false;
  return true;
}

// Whether obj's field passes one rule ("max=100", "oneof=a b", "required", ...).
bool Check(const void* obj, const Field& f, std::string_view tag, std::string_view param) {
  double p = 0;
  if (!param.empty()) {
    std::string ps(param);
    p = strtod(ps.c_str(), nullptr);
  }
  if (tag == "required") return !IsZero(obj, f);
  if (tag == "max" || tag == "lte") return Measure(obj, f) <= p;
  if (tag == "min" || tag == "gte") return Measure(obj, f) >= p;
  if (tag == "lt") return Measure(obj, f) < p;
  if (tag == "gt") return Measure(obj, f) > p;
  if (tag == "len") return Measure(obj, f) == p;
  if (tag == "oneof") {
    std::string v = TextOf(obj, f);
    while (!param.empty()) {
      auto sp = param.find(' ');
      if (param.substr(0, sp) == v) return true;
      if (sp == std::string_view::npos) break;
      param.remove_prefix(sp + 1);
    }
    return false;
  }
  if (tag == "email") return IsEmail(TextOf(obj, f));
  return true;  // unknown rules pass
}

}  // namespace

errors::Err Validate(const void* obj, const Schema& schema) {
  std::string lines;
  for (const auto& f : schema.fields) {
    std::string_view rules = f.o.rules;
    if (rules.empty()) continue;
    bool omitempty = false;
    while (!rules.empty()) {
      auto comma = rules.find(',');
      std::string_view rule = rules.substr(0, comma);
      rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
      auto eq = rule.find('=');
      std::string_view tag = rule.substr(0, eq);
      std::string_view param = eq == std::string_view::npos ? std::string_view() : rule.substr(eq + 1);
      if (tag == "omitempty") {
        omitempty = true;
        continue;
      }
      if (omitempty && IsZero(obj, f)) break;
      if (!Check(obj, f, tag, param)) {
        if (!lines.empty()) lines.push_back('\n');
        lines += fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", schema.name,
                             f.name, f.ShortName(), tag);
        break;  // one failure per field
      }
    }
  }
  if (lines.empty()) return {};
  return errors::New(std::move(lines));
}

errors::Err BindJSON(std::string_view body, void* obj, const Schema& schema) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return errors::New("EOF");
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(body.data(), body.size()), ec);
  if (ec) return errors::New(ec.message());
  if (!v.is_object())
    return errors::New(fmt::format("json: cannot unmarshal {} into Go value of type {}", JsonTypeName(v), schema.name));
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const Field* match = nullptr;
    for (const auto& f : schema.fields) {
      if (f.o.json.empty() || (f.o.flags & kNoJSON)) continue;
      if (f.o.json == key) {
        match = &f;
        break;
      }
      if (!match && IEq(f.o.json, key)) match = &f;
    }
    if (!match) continue;
    if (auto err = SetFromJSON(kv.value(), obj, schema, *match)) return err;
  }
  return Validate(obj, schema);
}

errors::Err BindQuery(const std::vector<std::pair<std::string, std::string>>& pairs, void* obj,
                      const Schema& schema) {
  for (const auto& f : schema.fields) {
    if (f.o.query.empty()) continue;
    bool first = true;
    for (const auto& [k, v] : pairs) {
      if (k != f.o.query) continue;
      if (f.kind == Kind::kStrings) {
        if (first) f.Ref<std::vector<std::string>>(obj).clear();
      } else if (f.kind == Kind::kOptStrings) {
        if (first) f.Ref<std::optional<std::vector<std::string>>>(obj).reset();
      } else if (!first) {
        break;
      }
      first = false;
      if (auto err = SetFromText(v, obj, f)) return err;
    }
  }
  return Validate(obj, schema);
}

}  // namespace record
