// What the common module is built with, filled from the configuration at assembly.
#pragma once

#include <string>
#include <vector>

namespace common {

// File upload (FileConfig).
struct UploadSettings {
  std::string dir;            // UploadDir: where files are stored; empty refuses uploads
  std::string static_prefix;  // StaticPrefix: an upload answers static_prefix + "/" + its name
  // AllowedExts: the extensions a file may have, compared without case or leading dot;
  // empty allows none.
  std::vector<std::string> allowed_exts;
};

struct Settings {
  UploadSettings upload;
};

}  // namespace common
