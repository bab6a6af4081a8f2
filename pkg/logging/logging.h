// The process-wide structured logger: leveled entries of a message and named fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/util/context.h"

namespace logging {

enum class Level : int8_t { kDebug = -1, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// Parses debug, info, warn, error, dpanic, panic, fatal in either case; empty is info.
errors::Err ParseLevel(std::string_view text, Level* out);
std::string_view LevelName(Level l);

struct Field {
  enum class Type : uint8_t { kString, kInt, kUint, kDouble, kBool, kJSON };
  std::string key;
  Type type = Type::kString;
  std::string str;  // kString text, or kJSON encoded value
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

Field String(std::string key, std::string value);
Field Int(std::string key, int64_t value);
Field Uint(std::string key, uint64_t value);
Field Double(std::string key, double value);
Field Bool(std::string key, bool value);
// An already-encoded JSON value.
Field JSON(std::string key, std::string encoded);
Field Strings(std::string key, const std::vector<std::string>& values);
// The field "error" with the error's text.
Field Error(const errors::Err& err);

using Fields = std::vector<Field>;

class Core;  // outputs, encoders, sampling and hooks

class Logger {
 public:
  Logger(std::shared_ptr<Core> core, Fields fields) : core_(std::move(core)), fields_(std::move(fields)) {}

  void Debug(std::string_view msg, Fields fields = {}) const { Log(Level::kDebug, msg, std::move(fields)); }
  void Info(std::string_view msg, Fields fields = {}) const { Log(Level::kInfo, msg, std::move(fields)); }
  void Warn(std::string_view msg, Fields fields = {}) const { Log(Level::kWarn, msg, std::move(fields)); }
  void Error(std::string_view msg, Fields fields = {}) const { Log(Level::kError, msg, std::move(fields)); }
  void Log(Level level, std::string_view msg, Fields fields, int extra_skip = 0) const;
  bool Enabled(Level level) const;

  // A logger that adds fields to every entry.
  std::shared_ptr<const Logger> With(Fields fields) const;
  const Fields& fields() const { return fields_; }
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
  Fields fields_;
};

// The global logger (a plain JSON logger on standard error until one is installed).
std::shared_ptr<const Logger> L();
void SetGlobal(std::shared_ptr<const Logger> logger);
// Syncs every output of the global logger.
errors::Err Sync();

// The logger of a context (its own or the global one) with trace_id, user_id, tag and
// stack added, each only when set.
std::shared_ptr<const Logger> Context(const util::Context& ctx);

}  // namespace logging
