#include "internal/mods/common/api/upload.h"

#include <fmt/format.h>

#include <stdexcept>

#include "pkg/answer/handle.h"
#include "pkg/apidoc/apidoc.h"
#include "pkg/http/file.h"

namespace common::api {
namespace {

// The prefix as a route path without its final slashes, or "" when it is no plain path.
std::string RoutePrefix(std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.size() < 2 || prefix.front() != '/') return {};
  size_t start = 1;
  while (start <= prefix.size()) {
    size_t end = prefix.find('/', start);
    if (end == std::string_view::npos) end = prefix.size();
    std::string_view seg = prefix.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.front() == ':' || seg.front() == '*') return {};
    if (seg.find_first_of("?#%\\") != std::string_view::npos) return {};
    start = end + 1;
  }
  return std::string(prefix);
}

}  // namespace

void Upload::SaveFile(http::Ctx& c) const {
  auto parsed = multipart::Parse(c.req.Header("Content-Type"), c.req.body, {});
  util::Must(errors::WithStack(parsed.err()));
  const multipart::Form& form = *parsed;
  const multipart::Part* file = form.File("file");
  if (file == nullptr) util::Must(errors::Errorf("no file in form field \"file\""));
  const std::string name = util::Must(biz_->SaveFile(c.ctx, *file));
  util::ResSuccess(c, fmt::format("{}/{}", biz_->settings().static_prefix, name));
}

void Upload::Register(http::RouterGroup& v1) const {
  apidoc::Group g(v1, "upload", "UploadAPI");
  g.POST("", util::Handle([this](http::Ctx& c) { SaveFile(c); }),
         {.summary = "Upload a file (answers its public URL)",
          .answer = apidoc::Shape::String(),
          .form_file = "file"});
}

errors::Err RegisterUploadFiles(http::RouterGroup& root, const std::string& upload_dir,
                                const std::string& static_prefix) {
  const std::string prefix = RoutePrefix(static_prefix);
  if (upload_dir.empty() || prefix.empty()) return {};
  // Uploads come from users: whatever a file holds, a browser must never run it as a
  // page of our origin (sandboxed, no sniffing), PDFs are downloaded rather than shown,
  // and nobody may list what others uploaded.
  http::FileServeOptions opts;
  opts.directories = false;
  opts.headers = {{"Content-Security-Policy", "default-src 'none'; sandbox"},
                  {"X-Content-Type-Options", "nosniff"}};
  opts.attachment_exts = {".pdf"};
  auto serve = [upload_dir, opts](http::Ctx& c) {
    http::ServeFile(c, upload_dir, c.Param("filepath"), opts);
  };
  try {
    root.GET(prefix + "/*filepath", serve);
    root.HEAD(prefix + "/*filepath", serve);
  } catch (const std::logic_error& e) {
    return errors::Errorf("static prefix {} clashes with a route: {}", static_prefix, e.what());
  }
  return {};
}

}  // namespace common::api
