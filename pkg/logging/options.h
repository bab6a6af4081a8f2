// The logger's settings records: the configuration holds them as its own section
// (Logger), so their members carry the keys' names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace logging {

// One hook record of the settings. The logger reads Enable and Level; the rest is for
// the hook factory.
struct HookConfig {
  bool Enable = false;
  std::string Level;  // entries at this level and above go to the hook; info when unparsable
  std::string Type;
  int64_t MaxBuffer = 0;  // queue capacity
  int64_t MaxThread = 0;  // writer tasks
  std::map<std::string, std::string> Options;
  std::map<std::string, std::string> Extra;
};

// The logger's settings.
struct LoggerConfig {
  bool Debug = false;  // debug level, human-readable lines
  std::string Level;   // parsed by ParseLevel; ignored in debug mode
  int64_t CallerSkip = 0;
  struct {
    bool Enable = false;  // JSON entries to a rotating file instead of standard error
    std::string Path;
    int64_t MaxSize = 0;     // megabytes; 100 when 0
    int64_t MaxBackups = 0;  // rotated files kept; all when 0
  } File;
  std::vector<HookConfig> Hooks;
};

}  // namespace logging
