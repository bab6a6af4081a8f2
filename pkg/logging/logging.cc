/*
 * Turns a log call into bytes. Logger::Log turns away entries below the lowest level that an
 * output accepts; Core::Write then decides separately for the main output and for the hooks, so an
 * entry dropped by sampling can still reach a hook. The encoders append to a string that is built
 * once for the main output and again for the hooks. The global logger is swapped under a mutex and
 * handed out as a shared pointer, and Context layers request fields over it without changing it.
 */
#include "pkg/logging/logging.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "pkg/datetime/datetime.h"
#include "pkg/encoding/json/writer.h"
#include "pkg/logging/core.h"

namespace logging {

// Compares a lower-cased copy, but the error quotes the text as it was given.
errors::Result<Level> ParseLevel(std::string_view text) {
  std::string t(text);
  for (auto& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (t.empty() || t == "info") return Level::kInfo;
  if (t == "debug") return Level::kDebug;
  if (t == "warn") return Level::kWarn;
  if (t == "error") return Level::kError;
  if (t == "dpanic") return Level::kDPanic;
  if (t == "panic") return Level::kPanic;
  if (t == "fatal") return Level::kFatal;
  std::string q;
  json::AppendString(q, text);
  return errors::New("unrecognized level: " + q);
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

namespace {
std::string_view LevelCapital(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  return "INFO";
}

// Goes on after a partial write: if 300 of 512 bytes went out, the next round sends the other 212.
// An interrupted call is retried; another error ends the loop without a report.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads only the member that belongs to the type. A bool lives in i as 0 or 1, and an empty kJSON
// text becomes null, so that the key still has a value.
void WriteFieldValue(json::Writer& w, const Field& f) {
  switch (f.type) {
    case Field::Type::kString: w.String(f.str); break;
    case Field::Type::kInt: w.Int(f.i); break;
    case Field::Type::kUint: w.Uint(f.u); break;
    case Field::Type::kDouble: w.Double(f.d); break;
    case Field::Type::kBool: w.Bool(f.i != 0); break;
    case Field::Type::kJSON: w.Raw(f.str.empty() ? std::string_view("null") : std::string_view(f.str)); break;
  }
}

void WriteFields(json::Writer& w, const Fields& a, const Fields& b) {
  for (const auto* fs : {&a, &b}) {
    for (const auto& f : *fs) {
      w.Key(f.key);
      WriteFieldValue(w, f);
    }
  }
}

uint32_t Fnv32a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Adding or removing a call layer between Logger::Log and this function means changing the 3. At
// most 64 frames are kept.
std::string CaptureStack() {
  // Skip this function, Core::Write and Logger::Log.
  boost::stacktrace::stacktrace st(3, 64);
  std::ostringstream os;
  os << st;
  std::string s = os.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
}  // namespace

// Counts messages per level and hash within a window of tick_ nanoseconds. With first_ and
// thereafter_ at 100, calls 1 to 100 pass, 101 to 199 do not, and 200 passes because (200 - 100) %
// 100 is 0. Messages whose hashes fall on the same slot share one count.
bool Sampler::Check(Level level, std::string_view msg, int64_t now_ns) {
  // Debug is -1, so adding 1 makes it row 0 and info row 1. Levels beyond the table are not
  // sampled.
  size_t li = static_cast<size_t>(static_cast<int>(level) + 1);
  if (li >= counters_.size()) return true;
  Counter& c = counters_[li][Fnv32a(msg) % kCounters];
  int64_t reset_at = c.reset_at.load(std::memory_order_relaxed);
  uint64_t n;
  // Within the window a call just counts. After it, the one thread that wins the exchange opens
  // the next window and restarts at 1; a loser takes the plain increment.
  if (reset_at > now_ns) {
    n = c.n.fetch_add(1, std::memory_order_relaxed) + 1;
  } else if (c.reset_at.compare_exchange_strong(reset_at, now_ns + tick_)) {
    c.n.store(1, std::memory_order_relaxed);
    n = 1;
  } else {
    n = c.n.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  if (static_cast<int64_t>(n) <= first_) return true;
  // Zero or less lets nothing more through in this window; testing it first also avoids a division
  // by zero.
  return thereafter_ > 0 && (static_cast<int64_t>(n) - first_) % thereafter_ == 0;
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  auto last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f = f.substr(prev + 1);
  }
  return fmt::format("{}:{}", f, loc.line());
}

void EncodeJSON(std::string& out, const EntryInfo& e, const Fields& a, const Fields& b, TimeUnit unit) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("level").String(LevelName(e.level));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch()).count();
  // The count is in nanoseconds, so 1,500,000,000 becomes 1.5 in seconds or 1500 in milliseconds.
  w.Key("ts").Raw(fmt::format("{}", static_cast<double>(ns) / (unit == TimeUnit::kSeconds ? 1e9 : 1e6)));
  w.Key("caller").String(ShortCaller(e.loc));
  w.Key("msg").String(e.msg);
  if (!e.stack.empty()) w.Key("stacktrace").String(e.stack);
  WriteFields(w, a, b);
  w.EndObject();
  out.push_back('\n');
}

// The fields follow as one JSON object only if there are any. A stack goes on lines of its own, so
// one entry can span several lines.
void EncodeConsole(std::string& out, const EntryInfo& e, const Fields& a, const Fields& b) {
  datetime::Append(out, e.time, "%Y-%m-%dT%H:%M:%S.%3%z");
  out.push_back('\t');
  out.append(LevelCapital(e.level));
  out.push_back('\t');
  out.append(ShortCaller(e.loc));
  out.push_back('\t');
  out.append(e.msg);
  if (!a.empty() || !b.empty()) {
    out.push_back('\t');
    json::Writer w(out);
    w.BeginObject();
    WriteFields(w, a, b);
    w.EndObject();
  }
  out.push_back('\n');
  if (!e.stack.empty()) {
    out.append(e.stack);
    out.push_back('\n');
  }
}

// With min at warn and a hook at debug this is debug, so Log lets debug entries through and Write
// sorts out who gets them.
Level Core::Floor() const {
  Level f = min;
  for (const auto& h : hooks) {
    if (h.level < f) f = h.level;
  }
  return f;
}

void Core::Write(Level level, std::string_view msg, const Fields& a, const Fields& b,
                 const std::source_location& loc) {
  EntryInfo e{level, std::chrono::system_clock::now(), loc, msg, {}};
  bool main = level >= min;
  // Entries below min never reach the sampler, so they use up none of its counts. Its answer
  // affects main alone, not the hooks.
  if (main && sampler) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch()).count();
    main = sampler->Check(level, msg, ns);
  }
  bool any_hook = false;
  for (const auto& h : hooks) any_hook |= level >= h.level;
  if (!main && !any_hook) return;
  // Walking the stack is costly, so it waits until some output is known to want the entry.
  if (level >= Level::kError) e.stack = CaptureStack();

  std::string out;
  out.reserve(512);
  if (main) {
    if (console) EncodeConsole(out, e, a, b);
    else EncodeJSON(out, e, a, b, TimeUnit::kSeconds);
    if (file) {
      // A failed file write is reported on standard error, and the entry still goes on to the
      // hooks.
      if (auto err = file->Write(out)) {
        std::string line = "write error: " + err.Message() + "\n";
        WriteAll(2, line);
      }
    } else {
      std::lock_guard lock(stderr_mu_);
      WriteAll(2, out);
    }
  }
  if (any_hook) {
    // Encoded afresh because hooks take JSON with milliseconds, whatever the main output uses.
    out.clear();
    EncodeJSON(out, e, a, b, TimeUnit::kMillis);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    for (const auto& h : hooks) {
      if (level >= h.level) h.hook->Write(out);
    }
  }
}

errors::Err Core::Sync() {
  if (file) return file->Sync();
  return {};
}

Field String(std::string key, std::string value) { return {.key = std::move(key), .str = std::move(value)}; }
Field Int(std::string key, int64_t value) {
  return {.key = std::move(key), .type = Field::Type::kInt, .i = value};
}
Field Uint(std::string key, uint64_t value) {
  return {.key = std::move(key), .type = Field::Type::kUint, .u = value};
}
Field Double(std::string key, double value) {
  return {.key = std::move(key), .type = Field::Type::kDouble, .d = value};
}
Field Bool(std::string key, bool value) {
  return {.key = std::move(key), .type = Field::Type::kBool, .i = value ? 1 : 0};
}
Field JSON(std::string key, std::string encoded) {
  return {.key = std::move(key), .type = Field::Type::kJSON, .str = std::move(encoded)};
}
Field Strings(std::string key, const std::vector<std::string>& values) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
  return JSON(std::move(key), std::move(out));
}
Field Error(const errors::Err& err) { return String("error", err ? err.Message() : std::string()); }

void Logger::Log(Level level, std::string_view msg, Fields fields, int, Loc loc) const {
  // This return comes before the checks below, so a panic or fatal entry under the floor neither
  // throws nor exits.
  if (level < core_->Floor()) return;
  core_->Write(level, msg, fields_, fields, loc);
  if (level == Level::kFatal) {
    (void)core_->Sync();
    std::exit(1);
  }
  // With console output off, as InitWithConfig leaves it outside debug mode or with a file, dpanic
  // is only logged.
  if (level == Level::kPanic || (level == Level::kDPanic && core_->console)) {
    throw std::runtime_error(std::string(msg));
  }
}

bool Logger::Enabled(Level level) const { return level >= core_->Floor(); }

// Copies the fields into a new logger on the same core: this one stays unchanged, and both share
// levels, file and hooks.
std::shared_ptr<const Logger> Logger::With(Fields fields) const {
  Fields all;
  all.reserve(fields_.size() + fields.size());
  all = fields_;
  for (auto& f : fields) all.push_back(std::move(f));
  return std::make_shared<const Logger>(core_, std::move(all));
}

namespace {
// Built on first use, so logging works before InitWithConfig has run. Callers hold global_mu while
// they use the reference.
std::shared_ptr<const Logger>& Global() {
  static std::shared_ptr<const Logger> g = std::make_shared<const Logger>(std::make_shared<Core>(), Fields{});
  return g;
}
std::mutex global_mu;
}  // namespace

// Returns a copy of the pointer, so a logger in use survives a SetGlobal from another thread.
std::shared_ptr<const Logger> L() {
  std::lock_guard lock(global_mu);
  return Global();
}

void SetGlobal(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(global_mu);
  Global() = std::move(logger);
}

errors::Err Sync() {
  auto l = L();
  return l->core()->Sync();
}

std::shared_ptr<const Logger> Context(const util::Context& ctx) {
  const auto& s = ctx.state();
  auto base = s.logger ? s.logger : L();
  Fields f;
  if (!s.trace_id.empty()) f.push_back(String("trace_id", s.trace_id));
  if (!s.user_id.empty()) f.push_back(String("user_id", s.user_id));
  if (!s.tag.empty()) f.push_back(String("tag", s.tag));
  if (!s.stack.empty()) f.push_back(String("stack", s.stack));
  // With none of the four values set, the base logger itself is returned and nothing is copied.
  if (f.empty()) return base;
  return base->With(std::move(f));
}

}  // namespace logging
