// One declaration per record: the fields of a struct with their JSON and query keys,
// binding rules and database column facts. Binding, JSON output, row mapping and
// migration all read the same declaration.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <memory>
#include <vector>

#include "pkg/encoding/json/writer.h"

namespace record {

using Time = std::chrono::system_clock::time_point;

enum class Kind : uint8_t {
  kString,     // std::string
  kInt,        // int (32-bit)
  kInt64,      // int64_t
  kUint32,     // uint32_t
  kUint64,     // uint64_t
  kBool,       // bool
  kDouble,     // double
  kTime,       // Time
  kOptTime,    // std::optional<Time>: NULL / null when absent
  kStrings,    // std::vector<std::string>: a list kept as JSON text
  kOptString,  // std::optional<std::string>: NULL / null when absent
  kOptStrings, // std::optional<std::vector<std::string>>: JSON text list, NULL / null when absent
  kJSON,       // RawJSON: any JSON value kept as its JSON text, NULL / null when absent
  // Nested records (T declares itself with Describe()); as columns they are JSON text.
  kRecord,      // T
  kRecords,     // std::vector<T> or std::vector<std::shared_ptr<T>>: [] when empty
  kOptRecords,  // std::optional of such a vector: NULL / null when absent
};

// A JSON value kept as encoded text (a list of objects, an object). Empty: null.
struct RawJSON {
  std::optional<std::string> text;
  bool operator==(const RawJSON&) const = default;
};

// Column flags.
enum : uint32_t {
  kPrimaryKey = 1u << 0,
  kAutoIncrement = 1u << 1,
  kNotNull = 1u << 2,
  kIndex = 1u << 3,
  kUnique = 1u << 4,
  kNoColumn = 1u << 5,   // not stored in the table
  kNoJSON = 1u << 6,     // not written to JSON (never read from it either)
  kLongText = 1u << 7,   // unbounded text declared as such
  kNoForm = 1u << 8,     // not part of the record's create/update form
  kFilter = 1u << 9,     // a list filter by its JSON key: equal values
  kLike = 1u << 10,      // a list filter by its JSON key: the text contains the value
};

// How JSON keys are derived from field names when a declaration gives none.
enum class KeyStyle : uint8_t {
  kNone,   // no key: the field is not bound from or written to JSON
  kCamel,  // AreaID -> "areaId", IsHot -> "isHot"
  kSnake,  // ParentID -> "parent_id"
};

// What a field declaration may say beyond its member and name.
struct Opts {
  std::string_view json;     // JSON key; empty: derived by the declaration's KeyStyle
  std::string_view query;    // query-string key; empty: not bound from the query
  std::string_view rules;    // binding rules, validator style: "required,max=100"
  std::string_view column;   // column name; empty: derived from the field name
  int size = 0;              // text: at most this many characters (0: no declared size)
  uint32_t flags = 0;
  std::string_view default_value;  // SQL default, as written in DDL
  std::string_view comment;        // column comment
  std::string_view form_default;   // text a form stores in place of an empty value
};

struct Schema;

// Access to a nested record field without knowing its type.
struct Nested {
  const Schema& (*schema)();             // the nested record's declaration
  void (*copy)(const void* from, void* to);  // the whole field
  // Lists (kRecords, kOptRecords).
  size_t (*size)(const void* field);
  const void* (*at)(const void* field, size_t i);
  void* (*append)(void* field);          // a new empty element at the end (engages an optional)
  bool (*present)(const void* field);    // kOptRecords: not null
  void (*reset)(void* field);            // empties a list; kOptRecords: null
  void (*empty)(void* field);            // an empty list (kOptRecords: not null)
};

struct Field {
  std::string_view name;  // field name as declared, "PageSize"; embedded: "PaginationParam.PageSize"
  Kind kind;
  std::ptrdiff_t offset;
  Opts o;
  const Nested* nested = nullptr;  // kRecord, kRecords, kOptRecords

  std::string_view ShortName() const {
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
  }
  template <typename T>
  T& Ref(void* obj) const { return *reinterpret_cast<T*>(static_cast<char*>(obj) + offset); }
  template <typename T>
  const T& Ref(const void* obj) const {
    return *reinterpret_cast<const T*>(static_cast<const char*>(obj) + offset);
  }
};

// A text given as a template argument: Template<"text">.
template <size_t N>
struct Literal {
  char text[N];
  constexpr Literal(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Records declare themselves with a static Describe().
template <typename T>
concept Described = requires { { T::Describe() } -> std::convertible_to<const Schema&>; };

namespace detail {
template <typename T> struct IsVector : std::false_type {};
template <typename U, typename A> struct IsVector<std::vector<U, A>> : std::true_type {};
template <typename T> struct IsPtr : std::false_type {};
template <typename U> struct IsPtr<std::shared_ptr<U>> : std::true_type {};
template <typename U> struct IsPtr<std::unique_ptr<U>> : std::true_type {};
template <typename U> struct IsPtr<U*> : std::true_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename U> struct IsOptional<std::optional<U>> : std::true_type {};

// The element record of a vector of records or of shared pointers to them.
template <typename V> struct ElementOf { using type = void; };
template <typename T> struct ElementOf<std::vector<T>> { using type = T; };
template <typename T> struct ElementOf<std::vector<std::shared_ptr<T>>> { using type = T; };
template <typename V>
inline constexpr bool kRecordList = IsVector<V>::value && !std::is_void_v<typename ElementOf<V>::type> &&
                                    Described<typename ElementOf<V>::type>;
template <typename M> struct Unwrap { using type = M; };
template <typename U> struct Unwrap<std::optional<U>> { using type = U; };
}  // namespace detail

template <typename M>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<M, std::string>) return Kind::kString;
  else if constexpr (std::is_same_v<M, bool>) return Kind::kBool;
  else if constexpr (std::is_same_v<M, int>) return Kind::kInt;
  else if constexpr (std::is_same_v<M, int64_t>) return Kind::kInt64;
  else if constexpr (std::is_same_v<M, uint32_t>) return Kind::kUint32;
  else if constexpr (std::is_same_v<M, uint64_t>) return Kind::kUint64;
  else if constexpr (std::is_same_v<M, double>) return Kind::kDouble;
  else if constexpr (std::is_same_v<M, Time>) return Kind::kTime;
  else if constexpr (std::is_same_v<M, std::optional<Time>>) return Kind::kOptTime;
  else if constexpr (std::is_same_v<M, std::vector<std::string>>) return Kind::kStrings;
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return Kind::kOptString;
  else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) return Kind::kOptStrings;
  else if constexpr (std::is_same_v<M, RawJSON>) return Kind::kJSON;
  else if constexpr (Described<M>) return Kind::kRecord;
  else if constexpr (detail::kRecordList<M>) return Kind::kRecords;
  else if constexpr (detail::IsOptional<M>::value && detail::kRecordList<typename detail::Unwrap<M>::type>)
    return Kind::kOptRecords;
  else static_assert(sizeof(M) == 0, "unsupported field type");
}

namespace detail {
// Nested-record operations on a member of type M.
template <typename M>
struct NestedOps {
  static void Copy(const void* f, void* t) { *static_cast<M*>(t) = *static_cast<const M*>(f); }
};
template <typename M>
  requires(KindOf<M>() == Kind::kRecords || KindOf<M>() == Kind::kOptRecords)
struct NestedOps<M> {
  using V = typename Unwrap<M>::type;
  using T = typename ElementOf<V>::type;
  static constexpr bool kOpt = KindOf<M>() == Kind::kOptRecords;
  static constexpr bool kPtrs = IsPtr<typename V::value_type>::value;

  static const V* List(const void* f) {
    if constexpr (kOpt) {
      const auto& o = *static_cast<const M*>(f);
      return o ? &*o : nullptr;
    } else {
      return static_cast<const V*>(f);
    }
  }
  static void Copy(const void* f, void* t) { *static_cast<M*>(t) = *static_cast<const M*>(f); }
  static size_t Size(const void* f) { return List(f) ? List(f)->size() : 0; }
  static const void* At(const void* f, size_t i) {
    const auto& e = (*List(f))[i];
    if constexpr (kPtrs) return e.get();
    else return &e;
  }
  static void* Append(void* f) {
    V* v;
    if constexpr (kOpt) {
      auto& o = *static_cast<M*>(f);
      if (!o) o.emplace();
      v = &*o;
    } else {
      v = static_cast<V*>(f);
    }
    if constexpr (kPtrs) return v->emplace_back(std::make_shared<T>()).get();
    else return &v->emplace_back();
  }
  static bool Present(const void* f) { return List(f) != nullptr; }
  static void Reset(void* f) {
    if constexpr (kOpt) static_cast<M*>(f)->reset();
    else static_cast<V*>(f)->clear();
  }
  static void Empty(void* f) {
    if constexpr (kOpt) static_cast<M*>(f)->emplace();
    else static_cast<V*>(f)->clear();
  }
};
}  // namespace detail

// The type-erased access of a nested record member of type M (null for other kinds).
template <typename M>
const Nested* NestedOf() {
  constexpr Kind k = KindOf<M>();
  if constexpr (k == Kind::kRecord) {
    static const Nested n{&M::Describe, &detail::NestedOps<M>::Copy};
    return &n;
  } else if constexpr (k == Kind::kRecords || k == Kind::kOptRecords) {
    using Ops = detail::NestedOps<M>;
    static const Nested n{&Ops::T::Describe, &Ops::Copy,  &Ops::Size,  &Ops::At,
                          &Ops::Append,      &Ops::Present, &Ops::Reset, &Ops::Empty};
    return &n;
  } else {
    return nullptr;
  }
}

// A foreign-key constraint of a table: column -> ref_table(ref_column). Tables are
// named without the configured prefix.
struct ForeignKey {
  std::string_view name;  // constraint name, "fk_product_category"
  std::string_view column;
  std::string_view ref_table;
  std::string_view ref_column = "id";
};

// The declaration of one record type.
struct Schema {
  std::string_view name;   // record name, "AreaForm"
  std::string_view table;  // table name without prefix; empty for forms and parameters
  std::vector<Field> fields;
  std::vector<ForeignKey> foreign_keys;
  // Columns a list is often filtered by together (by field name, equality filters);
  // the migrator indexes each set with the live-rows ordering behind it.
  std::vector<std::vector<std::string_view>> filter_sets;

  const Field* ByName(std::string_view n) const {
    for (const auto& f : fields)
      if (f.name == n) return &f;
    return nullptr;
  }
  const Field* ByColumn(std::string_view column) const;
  // The named fields alone (by field name), in declaration order: a form of some of a
  // record's fields, declared once.
  Schema Only(std::initializer_list<std::string_view> names) const;
};

// Column name by the naming rule: snake case, initialisms such as ID kept as one word.
std::string SnakeCase(std::string_view field_name);
// Lower camel case by the same word split: AreaID -> areaId, BusinessImgs -> businessImgs.
std::string CamelCase(std::string_view field_name);
// Keeps composed names alive for the process (declarations are built once).
std::string_view InternName(std::string s);

// Builder: record::Of<Area>("Area", "area").Add("Name", &Area::name, {...})...
template <typename R>
class Of {
 public:
  Of(std::string_view name, std::string_view table = {}) { s_.name = name; s_.table = table; }

  // Fields added after this get JSON keys derived from their names unless they name one.
  Of& Keys(KeyStyle style) {
    style_ = style;
    return *this;
  }

  template <typename M, typename C>
  Of& Add(std::string_view field_name, M C::*member, Opts o = {}) {
    static_assert(std::is_base_of_v<C, R> || std::is_same_v<C, R>);
    if (o.json.empty() && style_ != KeyStyle::kNone)
      o.json = InternName(style_ == KeyStyle::kCamel ? CamelCase(field_name) : SnakeCase(field_name));
    s_.fields.push_back(Field{field_name, KindOf<M>(), OffsetOf(member), o, NestedOf<M>()});
    return *this;
  }

  // Adds the fields of an embedded struct (a member or a base) declared by sub.
  template <typename S, typename C>
  Of& Embed(S C::*member, const Schema& sub, std::string_view prefix) {
    return EmbedAt(OffsetOf(member), sub, prefix);
  }
  // Adds the fields of a base class declared by sub, with extra flags on each.
  template <typename B>
  Of& Base(const Schema& sub, std::string_view prefix = {}, uint32_t extra_flags = 0) {
    static_assert(std::is_base_of_v<B, R>);
    R dummy{};
    auto off = reinterpret_cast<const char*>(static_cast<const B*>(&dummy)) -
               reinterpret_cast<const char*>(&dummy);
    return EmbedAt(off, sub, prefix, extra_flags);
  }

  // A foreign-key constraint; the referenced table is migrated first.
  Of& Foreign(ForeignKey fk) {
    s_.foreign_keys.push_back(fk);
    return *this;
  }

  // Filters used together, by field name: FilterSet({"Status", "AreaID"}).
  Of& FilterSet(std::vector<std::string_view> field_names) {
    s_.filter_sets.push_back(std::move(field_names));
    return *this;
  }

  Schema Build() { return std::move(s_); }
  operator Schema() { return Build(); }

 private:
  template <typename M, typename C>
  static std::ptrdiff_t OffsetOf(M C::*member) {
    static const R dummy{};
    return reinterpret_cast<const char*>(&(dummy.*member)) - reinterpret_cast<const char*>(&dummy);
  }
  Of& EmbedAt(std::ptrdiff_t base, const Schema& sub, std::string_view prefix, uint32_t extra_flags = 0) {
    for (Field f : sub.fields) {
      f.offset += base;
      f.o.flags |= extra_flags;
      if (!prefix.empty()) f.name = Intern(std::string(prefix) + "." + std::string(f.name));
      s_.fields.push_back(f);
    }
    return *this;
  }
  static std::string_view Intern(std::string s);
  Schema s_;
  KeyStyle style_ = KeyStyle::kNone;
};

template <typename R>
std::string_view Of<R>::Intern(std::string s) {
  return InternName(std::move(s));
}

// The column of a field: its declared column, else the snake case of its name.
std::string ColumnName(const Field& f);

// Writes the record's fields that have JSON keys as one JSON object, every key present.
void WriteJSON(json::Writer& w, const void* obj, const Schema& schema);
// Writes one field's value as JSON.
void WriteField(json::Writer& w, const void* obj, const Field& f);
// Copies one field's value from one record to another of the same declaration.
void CopyField(const Field& f, const void* from, void* to);
// Whether a field holds its type's empty value (empty text, 0, false, null).
bool IsZero(const void* obj, const Field& f);

// JSON of values: records, lists of records or pointers to them, plain values, and
// anything with a ToJSON(json::Writer&) member.
template <typename T>
void Write(json::Writer& w, const T& v);

template <typename T>
void Write(json::Writer& w, const T& v) {
  if constexpr (Described<T>) {
    WriteJSON(w, &v, T::Describe());
  } else if constexpr (requires { v.ToJSON(w); }) {
    v.ToJSON(w);
  } else if constexpr (detail::IsPtr<T>::value) {
    if (v) Write(w, *v); else w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace record
