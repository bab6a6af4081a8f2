#include "pkg/record/bind.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/datetime/datetime.h"

namespace record {
namespace {

namespace bj = boost::json;

// The int64, uint64 and double kinds all reach the default, because JSON itself has one number
// type.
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

// An optional kind shares the name of its plain kind. The record kinds give an empty name here
// because TypeName builds theirs from the nested schema.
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
    case Kind::kRecord: case Kind::kRecords: case Kind::kOptRecords: return "";
  }
  return "";
}

// f.nested is followed for the record kinds alone. A list whose nested schema is named Leaf reads
// "[]schema.Leaf".
std::string TypeName(const Field& f) {
  switch (f.kind) {
    case Kind::kRecord: return "schema." + std::string(f.nested->schema().name);
    case Kind::kRecords:
    case Kind::kOptRecords: return "[]schema." + std::string(f.nested->schema().name);
    default: return std::string(GoTypeName(f.kind));
  }
}

// s is the schema that directly holds f, so a bad member inside Tree.top is reported as
// Leaf.required, not by its path from the root. List binders pass the offending element as v, so
// [3] is reported as a number and not as an array.
errors::Err TypeError(const bj::value& v, const Schema& s, const Field& f) {
  return errors::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                 JsonTypeName(v), s.name, f.o.json, TypeName(f)));
}

// Builds the same value tree as bj::parse, but reads every number that is not an exact
// integer from its own text with std::from_chars: Boost 1.81's parser may land one step
// off the nearest double (1.1844674407370955E20 reads as ...57E20), so a value would drift
// with every save.
class NearestHandler {
 public:
  // basic_parser reads these limits from its handler. Taking them from the Boost containers makes
  // the parser refuse whatever the tree could not hold.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Values are pushed children first; closing an object or array then folds the last n entries
  // into one value. The stack needs reset() before the first push and release() after a successful
  // parse, both done in ParseJSON.
  bj::value_stack st;
  std::string number;     // the parts of a number split across writes
  std::string too_large;  // the first number beyond the range of a double

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  // Partial text gathers on the stack until push_key or push_string takes it together with the
  // last part, so a key split in two still ends as one key.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // Integers that fit are exact already, so their text is dropped. Without the clear, leftover
  // digits would be put in front of the next double's text.
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  // s is just the last part of the number, so it is appended first and from_chars reads the whole
  // text. approx is Boost's own reading, used to tell underflow from overflow and as the fallback.
  bool on_double(double approx, bj::string_view s, bj::error_code& ec) {
    number.append(s.data(), s.size());
    double d = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), d);
    // from_chars gives the same code for both ends of the range and leaves d untouched, so approx
    // decides: it is below 1 for 1e-400 and not for 1e400.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to a zero of the number's sign; too large has no JSON form.
      if (std::fabs(approx) < 1) {
        // The sign has to come from the text, as d still holds its initial 0: -1e-400 becomes
        // -0.0.
        d = number.front() == '-' ? -0.0 : 0.0;
      } else {
        // Keeps the number's text for ParseJSON to name in its error; returning false with ec set
        // stops the parse.
        too_large = number;
        ec = bj::error::exponent_overflow;
        return false;
      }
    } else if (r.ec != std::errc() || r.ptr != number.data() + number.size()) {
      d = approx;  // cannot happen for a text the parser accepted; keep its reading
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  // basic_parser requires both comment callbacks to exist. The default options in ParseJSON make a
  // comment a syntax error, so they are not reached from there.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Parses one JSON text (nothing but white space after it) with NearestHandler.
errors::Result<bj::value> ParseJSON(std::string_view text) {
  bj::basic_parser<NearestHandler> p(bj::parse_options{});
  p.handler().st.reset();
  boost::system::error_code ec;
  // The false says that no more text follows, so a truncated document is an error and not a pause.
  // n is how many characters were consumed.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser can stop happily after one complete value: for "{}x" it consumes 2 of 3 characters,
  // which becomes an error here.
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) {
    // An out-of-range number has its own text that names it; other failures keep Boost's message.
    if (!p.handler().too_large.empty())
      return errors::New(fmt::format("json: number {} is out of range", p.handler().too_large));
    return errors::New(ec.message());
  }
  return p.handler().st.release();
}

// Declared ahead because the calls form a cycle: SetFromJSON reaches BindObject for nested
// records, and BindObject calls SetFromJSON for each matched member.
errors::Err SetFromJSON(const bj::value& v, void* obj, const Schema& s, const Field& f);

// Binds the members of a JSON object into obj by the schema's JSON keys (matched
// exactly, else ignoring case); unknown keys are ignored.
errors::Err BindObject(const bj::object& o, void* obj, const Schema& schema);

// RFC 3339 text as a time; a refusal says why, as the decoder of our clients' platform does.
errors::Result<Time> ParseTime(std::string_view text) {
  Time t;
  auto e = datetime::ParseRFC3339(text, &t);
  if (e == datetime::ParseError::kNone) return t;
  // Text of the wrong shape is reported with the expected layout. Text of the right shape with an
  // impossible value, such as month 13, gets the specific reason below.
  if (e == datetime::ParseError::kSyntax)
    return errors::New(
        fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", text));
  return errors::New(fmt::format("parsing time \"{}\": {}", text, datetime::ParseErrorText(e)));
}

// Stores an integer that fits T and returns true; otherwise returns false and leaves out
// untouched. A number held as a double is refused even when whole, so 7.0 does not bind to an
// integer field.
template <typename T>
bool JsonInt(const bj::value& v, T* out) {
  if (v.is_int64()) {
    auto x = v.get_int64();
    if constexpr (std::is_unsigned_v<T>) {
      // This test must come before the cast below, which would turn -1 into a huge positive
      // number.
      if (x < 0) return false;
      if (static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) return false;
    } else {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
    }
    *out = static_cast<T>(x);
    return true;
  }
  // The parser uses uint64 just for integers above the int64 maximum, such as 9223372036854775808,
  // so of the types used here uint64_t alone can accept one.
  if (v.is_uint64()) {
    auto x = v.get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(x);
    return true;
  }
  return false;
}

// The text is parsed before the field is touched, so a refused time leaves the old value in place.
errors::Err SetTimeFromJSON(const bj::value& v, void* obj, const Schema& s, const Field& f) {
  if (!v.is_string()) return TypeError(v, s, f);
  std::string_view text(v.get_string().data(), v.get_string().size());
  ASSIGN_OR_RETURN(const Time t, ParseTime(text));
  if (f.kind == Kind::kTime)
    f.Ref<Time>(obj) = t;
  else
    f.Ref<std::optional<Time>>(obj) = t;
  return {};
}

// Elements are collected aside and moved in at the end: one element that is not a string fails the
// whole list and the field keeps what it had.
errors::Err SetStringsFromJSON(const bj::value& v, void* obj, const Schema& s, const Field& f) {
  if (!v.is_array()) return TypeError(v, s, f);
  std::vector<std::string> list;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return TypeError(e, s, f);
    list.emplace_back(e.get_string());
  }
  if (f.kind == Kind::kStrings)
    f.Ref<std::vector<std::string>>(obj) = std::move(list);
  else
    f.Ref<std::optional<std::vector<std::string>>>(obj) = std::move(list);
  return {};
}

// A list of records; a null element is a record left as it is made.
errors::Err SetRecordsFromJSON(const bj::value& v, void* obj, const Schema& s, const Field& f) {
  if (!v.is_array()) return TypeError(v, s, f);
  // The list's C++ type is not known here, so it is handled by address through the functions in
  // f.nested.
  void* field = static_cast<char*>(obj) + f.offset;
  // Emptying first makes the JSON list replace the old one instead of extending it. It is also the
  // one step that runs for [], which must leave an optional list present but empty.
  f.nested->empty(field);
  const Schema& sub = f.nested->schema();
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      f.nested->append(field);
      continue;
    }
    if (!e.is_object()) return TypeError(e, s, f);
    // The new element is bound in place before the next append, so its address is not kept while
    // the list grows. After a failure, the elements appended so far remain.
    RETURN_IF_ERROR(BindObject(e.get_object(), f.nested->append(field), sub));
  }
  return {};
}

// Because null returns before the kind is looked at, it is accepted for any kind, and a required
// field still at its zero value is then caught by Validate rather than here.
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
      // JsonInt writes straight into the field, with the field's own type setting the range:
      // 4294967296 fits the int64 case below but is a type error for uint32.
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
      // Integers are accepted too and converted, so 7 binds as 7.0; beyond 2^53 that conversion
      // may round.
      if (!v.is_number()) return TypeError(v, s, f);
      f.Ref<double>(obj) = v.to_number<double>();
      return {};
    case Kind::kTime:
    case Kind::kOptTime:
      return SetTimeFromJSON(v, obj, s, f);
    case Kind::kStrings:
    case Kind::kOptStrings:
      return SetStringsFromJSON(v, obj, s, f);
    case Kind::kJSON:
      // The text is written anew from the tree, so white space is dropped and a number's spelling
      // may change while its value does not.
      f.Ref<RawJSON>(obj).text = bj::serialize(v);
      return {};
    case Kind::kRecord:
      if (!v.is_object()) return TypeError(v, s, f);
      // The nested record is bound where it lies inside obj, so members absent from the JSON keep
      // their current values.
      return BindObject(v.get_object(), static_cast<char*>(obj) + f.offset, f.nested->schema());
    case Kind::kRecords:
    case Kind::kOptRecords:
      return SetRecordsFromJSON(v, obj, s, f);
  }
  return {};
}

// Compares byte by byte. The casts are needed because std::tolower is undefined for a negative
// char, which bytes of UTF-8 text can be.
bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The number in text (0 for empty text); fn names the parse in the error text.
template <typename T>
errors::Result<T> ParseNumber(std::string_view text, std::string_view fn) {
  if (text.empty()) return T{0};
  T v{};
  // The range is that of T, so 4294967296 is out of range for uint32_t. from_chars skips no white
  // space and takes no plus sign, and a minus on an unsigned type is a syntax error.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return errors::New(fmt::format("strconv.{}: parsing \"{}\": value out of range", fn, text));
  // from_chars succeeds on a leading number, so "12x" would give 12 if the end position were not
  // checked as well.
  if (ec != std::errc() || p != text.data() + text.size())
    return errors::New(fmt::format("strconv.{}: parsing \"{}\": invalid syntax", fn, text));
  return v;
}

// Stores the number in text into field (left as it was when text is no such number).
template <typename T>
errors::Err SetNumber(std::string_view text, T& field, std::string_view fn) {
  ASSIGN_OR_RETURN(field, ParseNumber<T>(text, fn));
  return {};
}

// Converts one query value. Empty text means zero for numbers and false for a bool, leaves a time
// as it was, and is stored as an empty string by the string kinds.
errors::Err SetFromText(std::string_view text, void* obj, const Field& f) {
  switch (f.kind) {
    case Kind::kString: f.Ref<std::string>(obj) = std::string(text); return {};
    case Kind::kOptString: f.Ref<std::optional<std::string>>(obj) = std::string(text); return {};
    case Kind::kInt:
      return SetNumber(text, f.Ref<int>(obj), "ParseInt");
    case Kind::kInt64:
      return SetNumber(text, f.Ref<int64_t>(obj), "ParseInt");
    case Kind::kUint32:
      return SetNumber(text, f.Ref<uint32_t>(obj), "ParseUint");
    case Kind::kUint64:
      return SetNumber(text, f.Ref<uint64_t>(obj), "ParseUint");
    case Kind::kDouble: {
      if (text.empty()) { f.Ref<double>(obj) = 0; return {}; }
      char* end = nullptr;
      // strtod needs a terminated string, which a string_view does not promise, hence the copy.
      // The end test then refuses trailing text such as "1.5x".
      std::string t(text);
      double d = strtod(t.c_str(), &end);
      if (end != t.c_str() + t.size())
        return errors::New(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text));
      f.Ref<double>(obj) = d;
      return {};
    }
    case Kind::kBool: {
      if (text.empty()) { f.Ref<bool>(obj) = false; return {}; }
      // These spellings are the whole accepted set and are matched exactly, so "yes" or "tRUE" is
      // an error.
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (auto* t : kTrue) if (text == t) { f.Ref<bool>(obj) = true; return {}; }
      for (auto* t : kFalse) if (text == t) { f.Ref<bool>(obj) = false; return {}; }
      return errors::New(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", text));
    }
    case Kind::kTime:
    case Kind::kOptTime: {
      if (text.empty()) return {};
      ASSIGN_OR_RETURN(const Time t, ParseTime(text));
      if (f.kind == Kind::kTime) f.Ref<Time>(obj) = t;
      else f.Ref<std::optional<Time>>(obj) = t;
      return {};
    }
    // One call adds one element. BindQuery empties the list before the first value, so repeated
    // keys build it up from nothing.
    case Kind::kStrings: f.Ref<std::vector<std::string>>(obj).emplace_back(text); return {};
    case Kind::kOptStrings: {
      auto& l = f.Ref<std::optional<std::vector<std::string>>>(obj);
      if (!l) l.emplace();
      l->emplace_back(text);
      return {};
    }
    case Kind::kJSON: f.Ref<RawJSON>(obj).text = std::string(text); return {};
    case Kind::kRecord:
    case Kind::kRecords:
    case Kind::kOptRecords: return errors::New(fmt::format("{} cannot be given in a query", f.name));
  }
  return {};
}

// Number of UTF-8 code points (the validator counts characters, not bytes).
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a three-byte character
  // counts once, by its lead byte.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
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
    case Kind::kRecords:
    case Kind::kOptRecords: return static_cast<double>(f.nested->size(static_cast<const char*>(obj) + f.offset));
    default: return 0;
  }
}

// Integers become decimal text so that oneof can list numbers: 7 matches "oneof=7 8". Kinds
// without a text form here give an empty string.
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
  // Parsed for every rule that has a parameter; for oneof the result is simply not used.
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
    // Takes one word per turn: for "a b" it tries "a", drops it with its space, then tries "b". A
    // value that itself contains a space cannot match.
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

// Checks the fields of this schema alone and does not descend into nested records. All fields are
// visited even after a failure, so one message can report several of them.
errors::Err Validate(const void* obj, const Schema& schema) {
  std::string lines;
  for (const auto& f : schema.fields) {
    std::string_view rules = f.o.rules;
    if (rules.empty()) continue;
    bool omitempty = false;
    while (!rules.empty()) {
      auto comma = rules.find(',');
      // Peels rules off from the left: "required,max=4" gives "required", then "max=4". Without a
      // comma, substr takes all that remains.
      std::string_view rule = rules.substr(0, comma);
      rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
      auto eq = rule.find('=');
      std::string_view tag = rule.substr(0, eq);
      std::string_view param = eq == std::string_view::npos ? std::string_view() : rule.substr(eq + 1);
      if (tag == "omitempty") {
        omitempty = true;
        continue;
      }
      // omitempty acts on the rules after it: with "omitempty,email" an empty text ends the
      // field's checks here, while a rule placed before omitempty would still apply.
      if (omitempty && IsZero(obj, f)) break;
      if (!Check(obj, f, tag, param)) {
        if (!lines.empty()) lines.push_back('\n');
        // f.name may hold a path through embedded records, such as PaginationParam.PageSize, while
        // ShortName gives the last part.
        lines += fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", schema.name,
                             f.name, f.ShortName(), tag);
        break;  // one failure per field
      }
    }
  }
  if (lines.empty()) return {};
  return errors::New(std::move(lines));
}

std::optional<std::string_view> RuleParam(std::string_view rules, std::string_view tag) {
  while (!rules.empty()) {
    const size_t comma = rules.find(',');
    const std::string_view rule = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    const size_t eq = rule.find('=');
    if (rule.substr(0, eq) == tag) return eq == std::string_view::npos ? std::string_view() : rule.substr(eq + 1);
  }
  return std::nullopt;
}

errors::Err BindJSON(std::string_view body, void* obj, const Schema& schema) {
  // A blank body is answered before the parser runs, so callers get the fixed text "EOF" instead
  // of a parser message.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return errors::New("EOF");
  // The whole text is parsed before obj is touched, so a syntax error or an out-of-range number
  // leaves the record unchanged.
  ASSIGN_OR_RETURN(const bj::value v, ParseJSON(body));
  if (!v.is_object())
    return errors::New(fmt::format("json: cannot unmarshal {} into Go value of type {}", JsonTypeName(v), schema.name));
  RETURN_IF_ERROR(BindObject(v.get_object(), obj, schema));
  return Validate(obj, schema);
}

namespace {

errors::Err BindObject(const bj::object& o, void* obj, const Schema& schema) {
  for (const auto& kv : o) {
    std::string_view key(kv.key().data(), kv.key().size());
    const Field* match = nullptr;
    // An exact match ends the search and beats an earlier match that ignored case; among the
    // latter the first field wins. Keys "name" and "NAME" in one object can therefore reach the
    // same field, and the later one overwrites it.
    for (const auto& f : schema.fields) {
      if (f.o.json.empty() || (f.o.flags & kNoJSON)) continue;
      if (f.o.json == key) {
        match = &f;
        break;
      }
      if (!match && IEq(f.o.json, key)) match = &f;
    }
    if (!match) continue;
    RETURN_IF_ERROR(SetFromJSON(kv.value(), obj, schema, *match));
  }
  return {};
}

}  // namespace

// Unlike BindJSON this runs no rules, and any JSON value suited to the field's kind is accepted at
// the top, not just an object.
errors::Err BindFieldJSON(std::string_view text, void* obj, const Schema& schema, const Field& f) {
  ASSIGN_OR_RETURN(const bj::value v, ParseJSON(text));
  return SetFromJSON(v, obj, schema, f);
}

errors::Err BindQuery(const std::vector<std::pair<std::string, std::string>>& pairs, void* obj,
                      const Schema& schema, std::vector<const Field*>* given) {
  // Fields are the outer loop, so with several bad values the error reported is that of the first
  // field in the schema, not the first pair in the query.
  for (const auto& f : schema.fields) {
    if (f.o.query.empty()) continue;
    bool first = true;
    for (const auto& [k, v] : pairs) {
      if (k != f.o.query) continue;
      // Judged on the first pair with this key, so a field is listed at most once. It is added
      // before its text is parsed and may be there even if binding then fails.
      if (given && first && !v.empty()) given->push_back(&f);
      if (f.kind == Kind::kStrings) {
        // The first value drops what the list held, and later ones append: imgs=a&imgs=b ends as
        // two elements.
        if (first) f.Ref<std::vector<std::string>>(obj).clear();
      } else if (f.kind == Kind::kOptStrings) {
        if (first) f.Ref<std::optional<std::vector<std::string>>>(obj).reset();
      } else if (!first) {
        // Other kinds take the first value; repeats are ignored and not even parsed.
        break;
      }
      first = false;
      RETURN_IF_ERROR(SetFromText(v, obj, f));
    }
  }
  // Rules cover the whole schema, including fields no pair named, so a required field must come
  // from the query or already be set in obj.
  return Validate(obj, schema);
}

}  // namespace record
