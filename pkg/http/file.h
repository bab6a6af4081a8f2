// The ordinary file answer: content type from the extension, Last-Modified and
// If-Modified-Since (304), single byte ranges (206/416), a directory answered by its
// index.html or a listing, canonical redirects, and plain-text 404/400 answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/context.h"

namespace http {

// Answers with the file at file_path, chosen by the caller (for example
// <workdir>/openapi.json). The request path still decides the redirects: one ending
// in /index.html goes to its directory, a directory without a final slash to the
// slash form; a request path with a ".." segment answers 400.
void ServeFileAt(Ctx& c, const std::string& file_path);

// Answers with url_path (a decoded URL path such as c.req.path) under root. The path
// can never leave root: ".." segments and NUL bytes answer 400, and a file whose
// real path (symlinks resolved) lies outside root answers 404. With index_fallback,
// a missing file is answered with root/index.html instead of 404.
void ServeFile(Ctx& c, const std::string& root, std::string_view url_path, bool index_fallback = false);

// How one mount of ServeFile answers, beyond the ordinary file answer.
struct FileServeOptions {
  // A missing file is answered with root/index.html instead of 404.
  bool index_fallback = false;
  // A directory is answered by its index.html or a listing; when false, by 404 (its
  // names and its index stay private).
  bool directories = true;
  // Headers set on every answer of the mount (errors included).
  HeaderList headers;
  // Files with these extensions (lower case, with the dot) are answered as downloads
  // (Content-Disposition: attachment), never shown inline.
  std::vector<std::string> attachment_exts;
};
void ServeFile(Ctx& c, const std::string& root, std::string_view url_path, const FileServeOptions& opts);

// Whether the decoded path has a ".." segment ('/' and '\\' both separate).
bool ContainsDotDot(std::string_view path);

// The content type for a file name by its extension, or empty when unknown.
std::string_view ContentTypeByExtension(std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT" for Unix seconds, and back (false when unparsable).
std::string FormatHTTPDate(int64_t unix_seconds);
bool ParseHTTPDate(std::string_view text, int64_t* unix_seconds);

}  // namespace http
