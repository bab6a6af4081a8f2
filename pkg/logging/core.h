// The logger's core: level filter, encoders, sampling, the main output and the hooks.
// Internal to the logging library.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.h"

namespace logging {

// Within each tick, of the entries with the same level and message, the first `first`
// pass and after that every `thereafter`-th.
class Sampler {
 public:
  Sampler(int64_t first, int64_t thereafter, std::chrono::nanoseconds tick)
      : first_(first), thereafter_(thereafter), tick_(tick.count()) {}
  bool Check(Level level, std::string_view msg, int64_t now_ns);

 private:
  static constexpr size_t kCounters = 4096;
  struct Counter {
    std::atomic<int64_t> reset_at{0};
    std::atomic<uint64_t> n{0};
  };
  int64_t first_, thereafter_, tick_;
  std::array<std::array<Counter, kCounters>, 7> counters_;
};

struct EntryInfo {
  Level level;
  std::chrono::system_clock::time_point time;
  std::source_location loc;
  std::string_view msg;
  std::string stack;  // set for error and above
};

class Core {
 public:
  Level min = Level::kInfo;
  bool console = false;  // human-readable lines instead of JSON
  std::unique_ptr<Sampler> sampler;
  std::shared_ptr<RotatingFile> file;  // none: standard error
  struct HookOut {
    Level level;
    std::shared_ptr<Hook> hook;
  };
  std::vector<HookOut> hooks;

  // Lowest level any output accepts.
  Level Floor() const;
  void Write(Level level, std::string_view msg, const Fields& a, const Fields& b, const std::source_location& loc);
  errors::Err Sync();

 private:
  std::mutex stderr_mu_;
};

// Encoders, exposed for tests.
enum class TimeUnit { kSeconds, kMillis };
void EncodeJSON(std::string& out, const EntryInfo& e, const Fields& a, const Fields& b, TimeUnit unit);
void EncodeConsole(std::string& out, const EntryInfo& e, const Fields& a, const Fields& b);
// "dir/file.cc:12"
std::string ShortCaller(const std::source_location& loc);

}  // namespace logging
