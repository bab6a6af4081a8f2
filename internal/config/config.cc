/*
 * Applies JSON and TOML files to a Config and writes the record back as JSON, both driven by one
 * table of field paths. Load resolves names to files or directory trees, ParseFile turns the text
 * into a JSON value, and DecodeRecord looks up each table entry in it and stores the field through
 * a typed pointer. EncodeRecord follows the same table to build the text for String and Print.
 * Files go onto one record in turn, so a later file overrides an earlier one, and an error leaves
 * the values applied so far in place. PreLoad works on loaded values and belongs after Load.
 */
#include "internal/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string_view>
#include <toml++/toml.h>
#include <variant>

#include "pkg/encoding/json/writer.h"

namespace config {

// Constructed on the first call, which the language makes safe between threads. Later access to
// the record takes no lock, so loading must be over before other threads read it.
Config& C() {
  static Config c;
  return c;
}

namespace {

namespace bj = boost::json;

constexpr std::string_view kMask = "******";

// ---------------------------------------------------------------------------
// The key table. Each entry names a field by its path of field names (the key in the
// files and in the printed JSON) and says how to reach it. The same table decodes the
// files and writes String()/Print(); nested records have tables of their own.

using Ref = std::variant<bool*, int64_t*, std::string*, Strings*, StringMap*, CacheConfig*,
                         RedisConfig*, std::vector<HookConfig>*, std::vector<ResolverConfig>*>;

// How a field is hidden when the record is printed masked. Each kind works on one field type,
// kValue on text and kDSNOption on string maps; ValueEncoder ignores the mark on other types.
enum class Secret {
  kNone,
  kValue,      // the whole text is masked
  kDSNOption,  // in a map, the value under the key DSN is masked
};

// One row of a key table. It holds no record itself: get receives the record and returns a pointer
// to the member, so a single constant row serves every instance of T. The pointer's type must be
// one of the alternatives of Ref, each of which needs an overload in ValueDecoder and in
// ValueEncoder.
template <typename T>
struct Field {
  std::string_view path;
  Ref (*get)(T&);
  Secret secret = Secret::kNone;
};

// The key is the member expression itself, so a field is written once.
#define QUENDO_FIELD(T, member) \
  Field<T> { #member, [](T& r) -> Ref { return &r.member; } }
// The # operator turns the member expression into the key text, so General.Root.Password is at
// once the C++ access and the path in the files. Renaming a member therefore renames its key.
#define QUENDO_SECRET(T, member, kind) \
  Field<T> { #member, [](T& r) -> Ref { return &r.member; }, kind }

// Left undefined on purpose of the lookup: decoding or encoding a record type without a table of
// its own fails to compile.
template <typename T>
struct Fields;

template <>
struct Fields<RedisConfig> {
  using T = RedisConfig;
  // Because Password is marked here, it is masked wherever this record is nested, with no mark
  // needed in the outer table.
  static constexpr Field<T> kAll[] = {
      QUENDO_FIELD(T, Addr),
      QUENDO_FIELD(T, Username),
      QUENDO_SECRET(T, Password, Secret::kValue),
      QUENDO_FIELD(T, DB),
  };
};

template <>
struct Fields<CacheConfig> {
  using T = CacheConfig;
  // Memory and Disk are plain sections reached by dotted paths, while Redis is one entry whose
  // value is handed on to the table of RedisConfig.
  static constexpr Field<T> kAll[] = {
      QUENDO_FIELD(T, Type),
      QUENDO_FIELD(T, Delimiter),
      QUENDO_FIELD(T, Memory.CleanupInterval),
      QUENDO_FIELD(T, Disk.Path),
      QUENDO_FIELD(T, Redis),
  };
};

template <>
struct Fields<HookConfig> {
  using T = HookConfig;
  // Options is a free map, so it is marked kDSNOption: the value under DSN is masked and its other
  // entries are printed as they are.
  static constexpr Field<T> kAll[] = {
      QUENDO_FIELD(T, Enable),
      QUENDO_FIELD(T, Level),
      QUENDO_FIELD(T, Type),
      QUENDO_FIELD(T, MaxBuffer),
      QUENDO_FIELD(T, MaxThread),
      QUENDO_SECRET(T, Options, Secret::kDSNOption),
      QUENDO_FIELD(T, Extra),
  };
};

template <>
struct Fields<ResolverConfig> {
  using T = ResolverConfig;
  static constexpr Field<T> kAll[] = {
      QUENDO_FIELD(T, DBType),
      QUENDO_FIELD(T, Sources),
      QUENDO_FIELD(T, Replicas),
      QUENDO_FIELD(T, Tables),
  };
};

template <>
struct Fields<Config> {
  using T = Config;
  // Row order is the order of the printed JSON. Rows of one section must stay next to each other,
  // because EncodeRecord closes a section as soon as a row outside it comes up; a stray row
  // further down would open the same key a second time.
  static constexpr Field<T> kAll[] = {
      QUENDO_FIELD(T, Logger.Debug),
      QUENDO_FIELD(T, Logger.Level),
      QUENDO_FIELD(T, Logger.CallerSkip),
      QUENDO_FIELD(T, Logger.File.Enable),
      QUENDO_FIELD(T, Logger.File.Path),
      QUENDO_FIELD(T, Logger.File.MaxSize),
      QUENDO_FIELD(T, Logger.File.MaxBackups),
      QUENDO_FIELD(T, Logger.Hooks),

      QUENDO_FIELD(T, General.AppName),
      QUENDO_FIELD(T, General.Version),
      QUENDO_FIELD(T, General.Debug),
      QUENDO_FIELD(T, General.PprofAddr),
      QUENDO_FIELD(T, General.DisableSwagger),
      QUENDO_FIELD(T, General.DisablePrintConfig),
      QUENDO_SECRET(T, General.DefaultLoginPwd, Secret::kValue),
      QUENDO_FIELD(T, General.WorkDir),
      QUENDO_FIELD(T, General.MenuFile),
      QUENDO_FIELD(T, General.DenyOperateMenu),
      QUENDO_FIELD(T, General.HTTP.Addr),
      QUENDO_FIELD(T, General.HTTP.ShutdownTimeout),
      QUENDO_FIELD(T, General.HTTP.ReadTimeout),
      QUENDO_FIELD(T, General.HTTP.WriteTimeout),
      QUENDO_FIELD(T, General.HTTP.IdleTimeout),
      QUENDO_FIELD(T, General.HTTP.CertFile),
      QUENDO_FIELD(T, General.HTTP.KeyFile),
      QUENDO_FIELD(T, General.HTTP.Threads),
      QUENDO_FIELD(T, General.HTTP.TrustedProxies),
      QUENDO_FIELD(T, General.Root.ID),
      QUENDO_FIELD(T, General.Root.Username),
      QUENDO_SECRET(T, General.Root.Password, Secret::kValue),
      QUENDO_FIELD(T, General.Root.Name),

      QUENDO_FIELD(T, Storage.Cache),
      QUENDO_FIELD(T, Storage.DB.Debug),
      QUENDO_FIELD(T, Storage.DB.Type),
      QUENDO_SECRET(T, Storage.DB.DSN, Secret::kValue),
      QUENDO_FIELD(T, Storage.DB.MaxLifetime),
      QUENDO_FIELD(T, Storage.DB.MaxIdleTime),
      QUENDO_FIELD(T, Storage.DB.MaxOpenConns),
      QUENDO_FIELD(T, Storage.DB.MaxIdleConns),
      QUENDO_FIELD(T, Storage.DB.TablePrefix),
      QUENDO_FIELD(T, Storage.DB.AutoMigrate),
      QUENDO_FIELD(T, Storage.DB.PrepareStmt),
      QUENDO_FIELD(T, Storage.DB.Resolver),

      QUENDO_FIELD(T, Middleware.Recovery.Skip),
      QUENDO_FIELD(T, Middleware.CORS.Enable),
      QUENDO_FIELD(T, Middleware.CORS.AllowAllOrigins),
      QUENDO_FIELD(T, Middleware.CORS.AllowOrigins),
      QUENDO_FIELD(T, Middleware.CORS.AllowMethods),
      QUENDO_FIELD(T, Middleware.CORS.AllowHeaders),
      QUENDO_FIELD(T, Middleware.CORS.AllowCredentials),
      QUENDO_FIELD(T, Middleware.CORS.ExposeHeaders),
      QUENDO_FIELD(T, Middleware.CORS.MaxAge),
      QUENDO_FIELD(T, Middleware.CORS.AllowWildcard),
      QUENDO_FIELD(T, Middleware.CORS.AllowBrowserExtensions),
      QUENDO_FIELD(T, Middleware.CORS.AllowWebSockets),
      QUENDO_FIELD(T, Middleware.CORS.AllowFiles),
      QUENDO_FIELD(T, Middleware.Trace.SkippedPathPrefixes),
      QUENDO_FIELD(T, Middleware.Trace.RequestHeaderKey),
      QUENDO_FIELD(T, Middleware.Trace.ResponseTraceKey),
      QUENDO_FIELD(T, Middleware.Logger.SkippedPathPrefixes),
      QUENDO_FIELD(T, Middleware.Logger.MaxOutputRequestBodyLen),
      QUENDO_FIELD(T, Middleware.Logger.MaxOutputResponseBodyLen),
      QUENDO_FIELD(T, Middleware.CopyBody.SkippedPathPrefixes),
      QUENDO_FIELD(T, Middleware.CopyBody.MaxContentLen),
      QUENDO_FIELD(T, Middleware.Auth.Disable),
      QUENDO_FIELD(T, Middleware.Auth.SkippedPathPrefixes),
      QUENDO_FIELD(T, Middleware.Auth.SigningMethod),
      QUENDO_SECRET(T, Middleware.Auth.SigningKey, Secret::kValue),
      QUENDO_SECRET(T, Middleware.Auth.OldSigningKey, Secret::kValue),
      QUENDO_FIELD(T, Middleware.Auth.Expired),
      QUENDO_FIELD(T, Middleware.Auth.Store),
      QUENDO_FIELD(T, Middleware.RateLimiter.Enable),
      QUENDO_FIELD(T, Middleware.RateLimiter.SkippedPathPrefixes),
      QUENDO_FIELD(T, Middleware.RateLimiter.Period),
      QUENDO_FIELD(T, Middleware.RateLimiter.MaxRequestsPerIP),
      QUENDO_FIELD(T, Middleware.RateLimiter.MaxRequestsPerUser),
      QUENDO_FIELD(T, Middleware.RateLimiter.Store.Type),
      QUENDO_FIELD(T, Middleware.RateLimiter.Store.Memory.Expiration),
      QUENDO_FIELD(T, Middleware.RateLimiter.Store.Memory.CleanupInterval),
      QUENDO_FIELD(T, Middleware.RateLimiter.Store.Redis),
      QUENDO_FIELD(T, Middleware.Policy.Disable),
      QUENDO_FIELD(T, Middleware.Policy.SkippedPathPrefixes),
      QUENDO_FIELD(T, Middleware.Policy.LoadThread),
      QUENDO_FIELD(T, Middleware.Policy.AutoLoadInterval),
      QUENDO_FIELD(T, Middleware.Policy.ModelFile),
      QUENDO_FIELD(T, Middleware.Policy.GenPolicyFile),
      QUENDO_FIELD(T, Middleware.Static.Dir),

      QUENDO_FIELD(T, Util.Captcha.Length),
      QUENDO_FIELD(T, Util.Captcha.Width),
      QUENDO_FIELD(T, Util.Captcha.Height),
      QUENDO_FIELD(T, Util.Captcha.CacheType),
      QUENDO_FIELD(T, Util.Captcha.Redis.Addr),
      QUENDO_FIELD(T, Util.Captcha.Redis.Username),
      QUENDO_SECRET(T, Util.Captcha.Redis.Password, Secret::kValue),
      QUENDO_FIELD(T, Util.Captcha.Redis.DB),
      QUENDO_FIELD(T, Util.Captcha.Redis.KeyPrefix),
      QUENDO_FIELD(T, Util.Prometheus.Enable),
      QUENDO_FIELD(T, Util.Prometheus.Port),
      QUENDO_FIELD(T, Util.Prometheus.BasicUsername),
      QUENDO_SECRET(T, Util.Prometheus.BasicPassword, Secret::kValue),
      QUENDO_FIELD(T, Util.Prometheus.LogApis),
      QUENDO_FIELD(T, Util.Prometheus.LogMethods),
      QUENDO_FIELD(T, Util.Prometheus.DefaultCollect),

      QUENDO_FIELD(T, Dictionary.UserCacheExp),

      QUENDO_FIELD(T, FileConfig.UploadDir),
      QUENDO_FIELD(T, FileConfig.StaticPrefix),
  };
};

#undef QUENDO_FIELD
#undef QUENDO_SECRET

// Splits at the dots: General.HTTP.Addr gives General, HTTP and Addr, and a path without a dot
// gives one segment. The views point into the caller's text, which must outlive them; the table
// paths are string literals.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    // When no dot is left, dot - start is a huge count, and substr cuts it to the rest of the
    // text.
    out.push_back(path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Folds ASCII letters only and independently of the locale; other bytes, including those of UTF-8
// sequences, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decoding. Both file formats are first turned into a JSON value; the record is then
// filled from that value through the key table.

std::string_view KindName(const bj::value& v) {
  // These words end up in messages for whoever edits the files, so an object is a table and a
  // boolean a switch.
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "switch";
    case bj::kind::int64:
    case bj::kind::uint64: return "integer";
    case bj::kind::double_: return "number";
    case bj::kind::string: return "text";
    case bj::kind::array: return "list";
    case bj::kind::object: return "table";
  }
  return "value";
}

// Produces texts such as "General.HTTP.Threads: expected integer, got text".
errors::Err TypeError(const std::string& key, std::string_view want, const bj::value& got) {
  return errors::New(key + ": expected " + std::string(want) + ", got " + std::string(KindName(got)));
}

// Declared ahead because ValueDecoder and DecodeRecord call each other for nested records.
template <typename T>
errors::Err DecodeRecord(const bj::object& obj, T& rec, const std::string& where);

// Visitor that stores one JSON value through the pointer held in a Ref. Types are not converted: a
// number given for a text field is an error. A plain overload wins over the templates, and the
// vector template over the general one, so Strings and StringMap are not mistaken for records.
struct ValueDecoder {
  const bj::value& v;
  const std::string& key;

  errors::Err operator()(bool* p) const {
    if (!v.is_bool()) return TypeError(key, "switch", v);
    *p = v.get_bool();
    return {};
  }
  errors::Err operator()(int64_t* p) const {
    // Boost.JSON parses positive numbers beyond INT64_MAX as uint64, and those are refused rather
    // than wrapped to negative values. A value written as 10.0 is a double and is refused too.
    if (v.is_int64()) {
      *p = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) {
      *p = int64_t(v.get_uint64());
    } else {
      return TypeError(key, "integer", v);
    }
    return {};
  }
  errors::Err operator()(std::string* p) const {
    if (!v.is_string()) return TypeError(key, "text", v);
    *p = std::string(v.get_string());
    return {};
  }
  errors::Err operator()(Strings* p) const {
    if (!v.is_array()) return TypeError(key, "list", v);
    // Collected aside first, so a wrong element leaves the old list untouched.
    Strings out;
    for (size_t i = 0; i < v.get_array().size(); ++i) {
      const auto& item = v.get_array()[i];
      if (!item.is_string()) return TypeError(key + "[" + std::to_string(i) + "]", "text", item);
      out.emplace_back(item.get_string());
    }
    *p = std::move(out);  // a list is replaced whole
    return {};
  }
  errors::Err operator()(StringMap* p) const {
    if (!v.is_object()) return TypeError(key, "table", v);
    // Checked in full before the merge, so a wrong entry changes nothing. With {a: 1, b: 2} in
    // place and {b: 3} in the file, all as text, the result is {a: 1, b: 3}; a file cannot remove
    // a key.
    StringMap add;
    for (const auto& kv : v.get_object()) {
      if (!kv.value().is_string()) {
        return TypeError(key + "." + std::string(kv.key()), "text", kv.value());
      }
      add[std::string(kv.key())] = std::string(kv.value().get_string());
    }
    for (auto& [k, val] : add) (*p)[k] = std::move(val);  // a map is merged
    return {};
  }
  template <typename R>
  errors::Err operator()(R* p) const {
    // A nested record is filled in place, so fields the file does not mention keep their present
    // values.
    if (!v.is_object()) return TypeError(key, "table", v);
    return DecodeRecord(v.get_object(), *p, key + ".");
  }
  template <typename R>
  errors::Err operator()(std::vector<R>* p) const {
    if (!v.is_array()) return TypeError(key, "list", v);
    // Unlike a single nested record, a list of records is built anew: each element starts from the
    // defaults of R, and nothing is carried over from an earlier file's element at the same index.
    std::vector<R> out;
    for (size_t i = 0; i < v.get_array().size(); ++i) {
      const auto& item = v.get_array()[i];
      // The index becomes part of the key, which gives messages such as
      // "Storage.DB.Resolver[0].DBType: expected text, got integer".
      std::string ik = key + "[" + std::to_string(i) + "]";
      if (!item.is_object()) return TypeError(ik, "table", item);
      R rec;
      if (auto err = DecodeRecord(item.get_object(), rec, ik + ".")) return err;
      out.push_back(std::move(rec));
    }
    *p = std::move(out);
    return {};
  }
};

// Finds every key of obj that matches segs[i] without regard to case (in document
// order, so the last one wins) and applies the value at the end of the path.
errors::Err ApplyPath(const bj::object& obj, const std::vector<std::string_view>& segs, size_t i,
                      const std::string& where, const Ref& ref) {
  // The loop does not stop at the first match, since an object may hold keys that differ only in
  // case, such as http and HTTP. Both are applied, also when they are sections on the way to the
  // field.
  for (const auto& kv : obj) {
    if (!EqualFold(kv.key(), segs[i])) continue;
    const bj::value& v = kv.value();
    if (v.is_null()) continue;  // null keeps what is there
    // Spelled as in the table, not as in the file, with where in front. For General.HTTP.Threads
    // this is General at i = 0 and the full path at i = 2.
    std::string key = where;
    for (size_t j = 0; j <= i; ++j) {
      if (j) key.push_back('.');
      key.append(segs[j]);
    }
    if (i + 1 == segs.size()) {
      if (auto err = std::visit(ValueDecoder{v, key}, ref)) return err;
      continue;
    }
    // The path goes on but the value has nothing below it: General = 5 is reported as "General:
    // expected table, got integer".
    if (!v.is_object()) return TypeError(key, "table", v);
    if (auto err = ApplyPath(v.get_object(), segs, i + 1, where, ref)) return err;
  }
  return {};
}

template <typename T>
errors::Err DecodeRecord(const bj::object& obj, T& rec, const std::string& where) {
  // The table drives the lookup, not the file, so a key without a row is ignored and raises no
  // error. Rows are applied in table order, and a failure leaves the earlier ones stored.
  for (const auto& f : Fields<T>::kAll) {
    if (auto err = ApplyPath(obj, SplitPath(f.path), 0, where, f.get(rec))) return err;
  }
  return {};
}

bj::value TomlToJSON(const toml::node& n) {
  if (auto* t = n.as_table()) {
    bj::object o;
    // toml++ keeps tables sorted by key, so for TOML the order ApplyPath sees is key order rather
    // than the order of the file.
    for (auto&& [k, v] : *t) o[k.str()] = TomlToJSON(v);
    return o;
  }
  if (auto* a = n.as_array()) {
    bj::array arr;
    for (auto&& v : *a) arr.push_back(TomlToJSON(v));
    return arr;
  }
  if (auto* s = n.as_string()) return bj::string(s->get());
  if (auto* i = n.as_integer()) return i->get();
  if (auto* d = n.as_floating_point()) return d->get();
  if (auto* b = n.as_boolean()) return b->get();
  // Dates and times: their TOML text.
  std::ostringstream os;
  // The result is text, so a date can be decoded into a text field but not into an integer one.
  n.visit([&](auto&& v) { os << v; });
  return bj::string(os.str());
}

// ---------------------------------------------------------------------------
// Files and paths.

// The system's text for an errno value, lower-cased like the rest of our messages.
std::string SysText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

errors::Err PathError(std::string_view op, const std::string& path, int e) {
  return errors::New(std::string(op) + " " + path + ": " + SysText(e));
}

// Lexical clean-up of a slash-separated path: no empty or "." elements, ".." resolved
// where possible.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  // A leading slash survives as a flag, since the empty segment before it is dropped below.
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes p.size() so that the text after the last slash is handled even when empty;
  // i then becomes p.size() + 1 and the loop ends. Example: a/./b//../c pushes a and b, drops b at
  // the "..", pushes c and gives a/c.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // An earlier ".." was kept because nothing could be removed before it, so it must not be
      // cancelled by the next one: ../../x stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // A relative path may climb above its start. In a rooted path the ".." is dropped, so
        // /../x becomes /x.
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  // Everything may cancel out, as in a/.., which leaves the current directory.
  return out.empty() ? "." : out;
}

// Joins the parts with slashes and cleans the result; an absolute second part is still
// placed below the first.
std::string JoinPath(const std::string& a, const std::string& b) {
  // Two empty parts stay empty instead of turning into ".", which CleanPath would return.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

errors::Err ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  // Cleared after the open, so a file that cannot be opened leaves out as it was; a later read
  // error may leave part of the text in it.
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is tried again.
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return {};
}

errors::Err ParseFile(Config& cfg, const std::string& path) {
  std::string_view base = path;
  // The directory part is cut off first, so a dot in it, as in conf.d/readme, is not taken for an
  // extension.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  auto dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  // Other files are skipped with success, which lets a configuration directory also hold files
  // such as rbac_model.conf. The comparison is case-sensitive: app.TOML is skipped.
  if (ext != ".json" && ext != ".toml") return {};

  std::string text;
  if (auto err = ReadFile(path, text)) {
    return errors::Wrapf(err, "failed to read config file {}", path);
  }

  bj::value doc;
  if (ext == ".json") {
    boost::system::error_code ec;
    doc = bj::parse(text, ec);
    if (ec) return errors::Wrapf(errors::New(ec.message()), "failed to unmarshal config {}", path);
  } else {
    try {
      doc = TomlToJSON(toml::parse(text, path));
    } catch (const toml::parse_error& e) {
      std::ostringstream os;
      os << e.description() << " (line " << e.source().begin.line << ", column "
         << e.source().begin.column << ")";
      return errors::Wrapf(errors::New(os.str()), "failed to unmarshal config {}", path);
    }
  }
  // Matters for JSON, where the top may be a list or a plain value; a TOML document is a table by
  // definition.
  if (!doc.is_object()) {
    return errors::Wrapf(errors::New(std::string("expected a table at the top, got ") +
                                     std::string(KindName(doc))),
                         "failed to unmarshal config {}", path);
  }
  if (auto err = DecodeRecord(doc.get_object(), cfg, "")) {
    return errors::Wrapf(err, "failed to unmarshal config {}", path);
  }
  return {};
}

// Visits path and, below it, the entries of each directory in lexical order of their
// names, parsing every file met. Entries are examined without following links.
errors::Err Walk(Config& cfg, const std::string& dir, bool& walk_failed) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    walk_failed = true;
    return PathError("open", dir, errno);
  }
  // Names are collected and the directory closed before descending, so nested directories do not
  // hold descriptors open at the same time.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart, so it
  // has to start at zero.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err) {
    walk_failed = true;
    return PathError("readdirent", dir, read_err);
  }
  // readdir gives no useful order, and the order decides which file overrides which. Sorting is by
  // bytes, so 10.toml is applied before 9.toml and the latter wins.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = JoinPath(dir, n);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // Marks an error of the walk itself. Errors from ParseFile already name their file and leave
      // the flag false, so Load passes them on without another prefix.
      walk_failed = true;
      return PathError("lstat", path, errno);
    }
    // A link to a directory is not a directory to lstat, so it is not descended into, which also
    // rules out endless loops. A link named like a configuration file still reaches ParseFile,
    // whose open follows it.
    errors::Err err = S_ISDIR(st.st_mode) ? Walk(cfg, path, walk_failed) : ParseFile(cfg, path);
    if (err) return err;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Printing: JSON indented by two spaces, "key": value, empty containers as {} / [].

class IndentWriter {
 public:
  explicit IndentWriter(std::string& out) : out_(out) {}

  void Key(std::string_view k) {
    Item();
    json::AppendString(out_, k);
    out_.append(": ");
    after_key_ = true;
  }
  void Begin(char c) {
    // Must come before the push, so that the bracket is placed as an item of the enclosing
    // container and at its depth.
    Item();
    out_.push_back(c);
    has_items_.push_back(false);
  }
  void End(char c) {
    // Popped before the line break, so the closing bracket lines up with the parent's items. An
    // empty container gets no break and prints as {} or []. Each End needs a matching Begin, as
    // back() on an empty stack is undefined.
    bool had = has_items_.back();
    has_items_.pop_back();
    if (had) NewLine();
    out_.push_back(c);
  }
  void String(std::string_view s) { Item(); json::AppendString(out_, s); }
  void Raw(std::string_view s) { Item(); out_.append(s); }

 private:
  void NewLine() {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
  }
  void Item() {
    // A value directly after its key stays on the key's line; the comma and the line break were
    // written for the key.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The outermost value has no container around it and needs neither comma nor indent.
    if (has_items_.empty()) return;
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    NewLine();
  }

  std::string& out_;
  // One flag per open container, telling whether it has an item yet. The size is the nesting
  // depth: with two open, a new line starts with four spaces.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// An unset secret prints as empty text, so a reader can see that it is missing. A set one gives
// the same mask whatever its length.
std::string_view MaskText(const std::string& s) { return s.empty() ? std::string_view() : kMask; }

template <typename T>
void EncodeRecord(IndentWriter& w, const T& rec, bool masked);

// The printing counterpart of ValueDecoder, with one overload per kind of field. secret comes from
// the table row, masked from the caller, and text is hidden when both ask for it.
struct ValueEncoder {
  IndentWriter& w;
  Secret secret;
  bool masked;

  void operator()(bool* p) const { w.Raw(*p ? "true" : "false"); }
  void operator()(int64_t* p) const { w.Raw(std::to_string(*p)); }
  void operator()(std::string* p) const {
    w.String(masked && secret == Secret::kValue ? MaskText(*p) : std::string_view(*p));
  }
  void operator()(Strings* p) const {
    w.Begin('[');
    for (const auto& s : *p) w.String(s);
    w.End(']');
  }
  void operator()(StringMap* p) const {
    w.Begin('{');
    for (const auto& [k, v] : *p) {
      w.Key(k);
      // The key is compared without regard to case because it comes from the file as typed: dsn
      // and Dsn are hidden as well.
      bool hide = masked && secret == Secret::kDSNOption && EqualFold(k, "DSN");
      w.String(hide ? MaskText(v) : std::string_view(v));
    }
    w.End('}');
  }
  template <typename R>
  void operator()(R* p) const {
    // The row's own mark is not passed down; inside a nested record the marks of that record's
    // table decide.
    EncodeRecord(w, *p, masked);
  }
  template <typename R>
  void operator()(std::vector<R>* p) const {
    w.Begin('[');
    for (const auto& r : *p) EncodeRecord(w, r, masked);
    w.End(']');
  }
};

template <typename T>
void EncodeRecord(IndentWriter& w, const T& rec, bool masked) {
  // Only reads happen through the accessors.
  T& r = const_cast<T&>(rec);
  w.Begin('{');
  std::vector<std::string_view> open;  // the sections currently open
  for (const auto& f : Fields<T>::kAll) {
    auto segs = SplitPath(f.path);
    size_t parents = segs.size() - 1;
    // Counts the leading sections this row shares with those already open. After
    // Logger.File.MaxBackups, Logger and File are open; Logger.Hooks shares one, so File is closed
    // and Hooks is written within Logger. General.AppName then shares none, so Logger is closed
    // and General opened.
    size_t common = 0;
    while (common < open.size() && common < parents && open[common] == segs[common]) ++common;
    while (open.size() > common) {
      w.End('}');
      open.pop_back();
    }
    for (size_t j = common; j < parents; ++j) {
      w.Key(segs[j]);
      w.Begin('{');
      open.push_back(segs[j]);
    }
    w.Key(segs.back());
    std::visit(ValueEncoder{w, f.secret, masked}, f.get(r));
  }
  // Closes the sections the last row left open; the record's own brace follows.
  for (size_t j = 0; j < open.size(); ++j) w.End('}');
  w.End('}');
}

}  // namespace

std::string Config::String(bool masked) const {
  std::string out;
  IndentWriter w(out);
  EncodeRecord(w, *this, masked);
  return out;
}

void Config::Print() const {
  if (General.DisablePrintConfig) return;
  // Masked whatever the caller wants, as this text goes to standard output.
  std::string text = String(true);
  std::fputs("// ----------------------- Load configurations start ------------------------\n", stdout);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fputs("// ----------------------- Load configurations end --------------------------\n", stdout);
  std::fflush(stdout);
}

void Config::PreLoad() {
  const RedisConfig& shared = Storage.Cache.Redis;
  // Without a shared address there is nothing to hand out, and the users keep their own settings.
  if (shared.Addr.empty()) return;
  auto fill = [&](const std::string& type, std::string& addr, std::string& user, std::string& pwd) {
    // An address of its own means the user has its own server, so its credentials are left alone
    // too. Once filled, the address is no longer empty, so a second PreLoad changes nothing. The
    // DB number is not copied; each user keeps its own.
    if (type != "redis" || !addr.empty()) return;
    addr = shared.Addr;
    user = shared.Username;
    pwd = shared.Password;
  };
  auto& captcha = Util.Captcha;
  fill(captcha.CacheType, captcha.Redis.Addr, captcha.Redis.Username, captcha.Redis.Password);
  auto& limiter = Middleware.RateLimiter.Store;
  fill(limiter.Type, limiter.Redis.Addr, limiter.Redis.Username, limiter.Redis.Password);
  auto& auth = Middleware.Auth.Store;
  fill(auth.Type, auth.Redis.Addr, auth.Redis.Username, auth.Redis.Password);
}

errors::Err Load(Config& cfg, const std::string& dir, const std::vector<std::string>& names) {
  // Names are applied in the order given, so with base and then prod, a value set in both ends up
  // as in prod.
  for (const auto& name : names) {
    std::string path = JoinPath(dir, name);
    struct stat st;
    // stat follows links, unlike the lstat in Walk, so a name given here may be a link to a
    // directory and is still walked.
    if (::stat(path.c_str(), &st) != 0) {
      return errors::Wrapf(PathError("stat", path, errno), "failed to get config file {}", name);
    }
    if (S_ISDIR(st.st_mode)) {
      bool walk_failed = false;
      errors::Err err = Walk(cfg, path, walk_failed);
      if (err && walk_failed) return errors::Wrapf(err, "failed to walk config dir {}", name);
      if (err) return err;
    } else if (auto err = ParseFile(cfg, path)) {
      return err;
    }
  }
  return {};
}

errors::Err MustLoad(const std::string& dir, const std::vector<std::string>& names) {
  static std::once_flag once;
  errors::Err result;
  // Callers that arrive during the load wait here until it has finished.
  std::call_once(once, [&] { result = Load(C(), dir, names); });
  return result;
}

}  // namespace config
