// The process-wide structured logger: leveled entries of a message and named fields,
// written as JSON (or human-readable lines in debug mode) to standard error or to a
// size-rotated file, and copied to asynchronous hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/logging/options.h"
#include "pkg/util/context.h"

namespace logging {

enum class Level : int8_t { kDebug = -1, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// Parses debug, info, warn, error, dpanic, panic, fatal in either case; empty is info.
errors::Result<Level> ParseLevel(std::string_view text);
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
  using Loc = std::source_location;
  Logger(std::shared_ptr<Core> core, Fields fields) : core_(std::move(core)), fields_(std::move(fields)) {}

  // The caller recorded with each entry is the place these are called from.
  void Debug(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::kDebug, msg, std::move(fields), 0, loc);
  }
  void Info(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::kInfo, msg, std::move(fields), 0, loc);
  }
  void Warn(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::kWarn, msg, std::move(fields), 0, loc);
  }
  void Error(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::kError, msg, std::move(fields), 0, loc);
  }
  // Panic level entries throw std::runtime_error after writing; fatal ones exit(1).
  void Log(Level level, std::string_view msg, Fields fields, int extra_skip = 0,
           Loc loc = Loc::current()) const;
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

// ---------------------------------------------------------------------------------
// Hooks: entries copied, off the request path, to an executor (the database table).

// Stores entries; called by the hook's writer tasks.
class HookExecuter {
 public:
  virtual ~HookExecuter() = default;
  // Stores one JSON-encoded entry with the extra fields added.
  virtual errors::Err Exec(const std::map<std::string, std::string>& extra, std::string_view entry) = 0;
  virtual errors::Err Close() = 0;
};

struct HookOptions {
  int64_t max_jobs = 1024;  // queue capacity
  int64_t max_workers = 2;  // writer tasks
  std::map<std::string, std::string> extra;
};
using HookOption = std::function<void(HookOptions&)>;
HookOption SetHookMaxJobs(int64_t n);
HookOption SetHookMaxWorkers(int64_t n);
HookOption SetHookExtra(std::map<std::string, std::string> extra);

// The asynchronous queue in front of an executor. Write never blocks: a full or closed
// queue drops the entry.
class Hook {
 public:
  ~Hook();
  // Queues a copy of the entry; always reports the whole length as written.
  size_t Write(std::string_view entry);
  // Closes the queue, waits for the writers to drain it, then closes the executor.
  void Flush();
  bool closed() const;
  size_t queued() const;

  struct Impl;

 private:
  friend std::shared_ptr<Hook> NewHook(std::shared_ptr<HookExecuter>, std::vector<HookOption>);
  explicit Hook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Hook> NewHook(std::shared_ptr<HookExecuter> exec, std::vector<HookOption> options = {});

// Makes the hook of one hook record: sets *out (or leaves it empty for no hook) or
// returns an error, which stops the start.
using HookFactory =
    std::function<errors::Err(const util::Context& ctx, const HookConfig& cfg, std::shared_ptr<Hook>* out)>;
using CleanupFunc = std::function<void()>;

// Builds and installs the global logger from the settings. On success *cleanup closes
// the log file and then flushes the hooks.
errors::Err InitWithConfig(const util::Context& ctx, const LoggerConfig& cfg, const HookFactory& factory,
                           CleanupFunc* cleanup);

// A size-rotated log file: renamed to name-YYYY-MM-DDTHH-MM-SS.mmm.ext (local time) when
// the next write would pass max_bytes; keeps at most max_backups renamed files (all
// when 0). Writes after Close reopen the file.
class RotatingFile {
 public:
  RotatingFile(std::string path, int64_t max_bytes, int64_t max_backups);
  ~RotatingFile();
  errors::Err Open();
  errors::Err Write(std::string_view data);
  errors::Err Sync();
  errors::Err Close();
  const std::string& path() const { return path_; }

 private:
  errors::Err OpenLocked();
  errors::Err RotateLocked();
  void PruneLocked();
  std::string path_;
  int64_t max_bytes_;
  int64_t max_backups_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::mutex mu_;
};

}  // namespace logging
