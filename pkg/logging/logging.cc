// Minimal core: JSON lines on standard error. The full core (console encoding,
// sampling, rotating files, hooks) replaces Core's internals.
#include "pkg/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "pkg/encoding/json/writer.h"

namespace logging {

class Core {
 public:
  Level min = Level::kInfo;
  std::mutex mu;
  void Write(Level level, std::string_view msg, const Fields& a, const Fields& b) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("level").String(LevelName(level));
    auto now = std::chrono::system_clock::now().time_since_epoch();
    w.Key("ts").Double(std::chrono::duration<double>(now).count());
    w.Key("msg").String(msg);
    for (const auto* fs : {&a, &b}) {
      for (const auto& f : *fs) {
        w.Key(f.key);
        switch (f.type) {
          case Field::Type::kString: w.String(f.str); break;
          case Field::Type::kInt: w.Int(f.i); break;
          case Field::Type::kUint: w.Uint(f.u); break;
          case Field::Type::kDouble: w.Double(f.d); break;
          case Field::Type::kBool: w.Bool(f.i != 0); break;
          case Field::Type::kJSON: w.Raw(f.str); break;
        }
      }
    }
    w.EndObject();
    out.push_back('\n');
    std::lock_guard lock(mu);
    fwrite(out.data(), 1, out.size(), stderr);
  }
};

errors::Err ParseLevel(std::string_view text, Level* out) {
  std::string t(text);
  for (auto& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (t.empty() || t == "info") *out = Level::kInfo;
  else if (t == "debug") *out = Level::kDebug;
  else if (t == "warn") *out = Level::kWarn;
  else if (t == "error") *out = Level::kError;
  else if (t == "dpanic") *out = Level::kDPanic;
  else if (t == "panic") *out = Level::kPanic;
  else if (t == "fatal") *out = Level::kFatal;
  else {
    std::string q;
    json::AppendString(q, text);
    return errors::New("unrecognized level: " + q);
  }
  return {};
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

Field String(std::string key, std::string value) {
  Field f;
  f.key = std::move(key);
  f.str = std::move(value);
  return f;
}
Field Int(std::string key, int64_t value) {
  Field f;
  f.key = std::move(key);
  f.type = Field::Type::kInt;
  f.i = value;
  return f;
}
Field Uint(std::string key, uint64_t value) {
  Field f;
  f.key = std::move(key);
  f.type = Field::Type::kUint;
  f.u = value;
  return f;
}
Field Double(std::string key, double value) {
  Field f;
  f.key = std::move(key);
  f.type = Field::Type::kDouble;
  f.d = value;
  return f;
}
Field Bool(std::string key, bool value) {
  Field f;
  f.key = std::move(key);
  f.type = Field::Type::kBool;
  f.i = value ? 1 : 0;
  return f;
}
Field JSON(std::string key, std::string encoded) {
  Field f;
  f.key = std::move(key);
  f.type = Field::Type::kJSON;
  f.str = std::move(encoded);
  return f;
}
Field Strings(std::string key, const std::vector<std::string>& values) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
  return JSON(std::move(key), std::move(out));
}
Field Error(const errors::Err& err) { return String("error", err.Message()); }

void Logger::Log(Level level, std::string_view msg, Fields fields, int) const {
  if (level < core_->min) return;
  core_->Write(level, msg, fields_, fields);
}

bool Logger::Enabled(Level level) const { return level >= core_->min; }

std::shared_ptr<const Logger> Logger::With(Fields fields) const {
  Fields all = fields_;
  for (auto& f : fields) all.push_back(std::move(f));
  return std::make_shared<const Logger>(core_, std::move(all));
}

namespace {
std::shared_ptr<const Logger>& Global() {
  static std::shared_ptr<const Logger> g = std::make_shared<const Logger>(std::make_shared<Core>(), Fields{});
  return g;
}
std::mutex global_mu;
}  // namespace

std::shared_ptr<const Logger> L() {
  std::lock_guard lock(global_mu);
  return Global();
}

void SetGlobal(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(global_mu);
  Global() = std::move(logger);
}

errors::Err Sync() {
  fflush(stderr);
  return {};
}

std::shared_ptr<const Logger> Context(const util::Context& ctx) {
  const auto& s = ctx.state();
  auto base = s.logger ? s.logger : L();
  Fields f;
  if (!s.trace_id.empty()) f.push_back(String("trace_id", s.trace_id));
  if (!s.user_id.empty()) f.push_back(String("user_id", s.user_id));
  if (!s.tag.empty()) f.push_back(String("tag", s.tag));
  if (!s.stack.empty()) f.push_back(String("stack", s.stack));
  if (f.empty()) return base;
  return base->With(std::move(f));
}

}  // namespace logging
