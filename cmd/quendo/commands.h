// The commands of the quendo executable.
#pragma once

#include <string>

namespace cmd {

inline constexpr const char* kAppName = "quendo";
inline constexpr const char* kVersion = "v1.0.0";
inline constexpr const char* kUsage = "岱徕小程序";

struct StartFlags {
  std::string work_dir = "configs";
  std::string configs = "dev";
  std::string static_dir;
  bool daemon = false;
};

// Each returns the process exit status; failures print their error text on stderr.
int Start(const char* argv0, const StartFlags& flags);
int Stop();
// Copies the configured SQLite database to file (start's -d and -c name the configuration).
int Backup(const StartFlags& flags, const std::string& file);

}  // namespace cmd
