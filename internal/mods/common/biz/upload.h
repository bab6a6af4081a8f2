// File upload: a client's file stored under FileConfig.UploadDir with its own name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mods/common/settings.h"
#include "pkg/errors/errors.h"
#include "pkg/http/multipart.h"
#include "pkg/util/context.h"

namespace common::biz {

// Keeps no record of uploads: no table, no cache entry.
class Upload {
 public:
  explicit Upload(UploadSettings settings) : settings_(std::move(settings)) {}

  // Stores the part's content as UploadDir/<its file name> and returns the name. The
  // file appears whole or not at all: the bytes go to a temporary file in UploadDir
  // that is renamed over the target only once they are all written, so a failure keeps
  // an earlier file of the same name and concurrent uploads of one name never mix.
  // Names that are no file ("", ".", "..") and extensions outside
  // FileConfig.AllowedExts (400) write nothing.
  errors::Result<std::string> SaveFile(const util::Context& ctx, const multipart::Part& file) const;
  const UploadSettings& settings() const { return settings_; }

 private:
  UploadSettings settings_;
};

// The extension of a file name from its last '.', lower-cased; empty without one.
std::string FileExtension(std::string_view name);
// Whether allowed (FileConfig.AllowedExts) holds ext (as FileExtension gives it;
// empty: never).
bool ExtensionAllowed(std::string_view ext, const std::vector<std::string>& allowed);

}  // namespace common::biz
