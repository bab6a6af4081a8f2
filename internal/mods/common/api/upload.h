// The upload route (POST /api/v1/upload, multipart form field "file") and the read-only
// publication of the upload directory under the public prefix.
#pragma once

#include <memory>
#include <string>

#include "internal/mods/common/biz/upload.h"
#include "pkg/http/router.h"

namespace common::api {

class Upload {
 public:
  explicit Upload(std::shared_ptr<biz::Upload> biz) : biz_(std::move(biz)) {}

  // Answers StaticPrefix + "/" + the stored file name.
  void SaveFile(http::Ctx& c) const;
  // POST upload, described as a multipart body with the file field "file".
  void Register(http::RouterGroup& v1) const;

 private:
  std::shared_ptr<biz::Upload> biz_;
};

// Serves the files of upload_dir read-only (GET and HEAD) under static_prefix,
// sandboxed (Content-Security-Policy: default-src 'none'; sandbox) and with
// X-Content-Type-Options: nosniff, so an uploaded file never runs as a page of ours;
// PDFs as attachments; a directory answers 404 (no listing).
// Registers nothing unless both are set and the prefix is a plain path ("/static",
// not a URL); a prefix that clashes with a route is an error.
errors::Err RegisterUploadFiles(http::RouterGroup& root, const std::string& upload_dir,
                                const std::string& static_prefix);

}  // namespace common::api
