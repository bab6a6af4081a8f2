#include "pkg/http/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace http {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

struct Ext {
  std::string_view ext;
  std::string_view type;
};
constexpr Ext kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

// Text when the first bytes hold no control characters other than white space.
std::string_view SniffType(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0) return "application/octet-stream";
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char ch = static_cast<unsigned char>(buf[i]);
    if (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t' && ch != '\f') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The raw (still encoded) path of the request, for redirect locations.
std::string RawPath(const Ctx& c) {
  std::string_view t = c.req.target;
  t = t.substr(0, t.find('?'));
  if (t.empty() || t.front() != '/') return c.req.path.empty() ? "/" : c.req.path;
  return std::string(t);
}

void LocalRedirect(Ctx& c, std::string loc) {
  // Keep the location on this host whatever the path looked like: one leading slash,
  // so it is never read as a scheme ("x:"), a relative name or another host ("//x").
  size_t lead = loc.find_first_not_of("/\\");
  if (lead == std::string::npos) {
    loc = "/";
  } else if (lead == 0) {
    loc.insert(0, 1, '/');
  } else if (lead > 1) {
    loc.erase(0, lead - 1);
  }
  if (!c.req.raw_query.empty()) {
    loc.push_back('?');
    loc.append(c.req.raw_query);
  }
  c.Redirect(301, std::move(loc));
}

void HTMLEscape(std::string& out, std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(ch);
    }
  }
}

void PathEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '_' || ch == '.' || ch == '~' || ch == '/') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
}

void DirList(Ctx& c, int dir_fd) {
  int own = ::dup(dir_fd);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    if (own >= 0) ::close(own);
    c.String(500, "Error reading directory");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string name(n);
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name.push_back('/');
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    out += "<a href=\"";
    std::string href;
    PathEscape(href, n);
    // A name with a colon must not read as a scheme.
    if (href.find(':') != std::string::npos) out += "./";
    HTMLEscape(out, href);
    out += "\">";
    HTMLEscape(out, n);
    out += "</a>\n";
  }
  out += "</pre>\n";
  c.Data(200, "text/html; charset=utf-8", std::move(out));
}

// Parses a single "bytes=a-b" range against size. 0: no usable range (serve all),
// 1: range set, -1: malformed, -2: unsatisfiable.
int ParseRange(std::string_view h, uint64_t size, uint64_t* off, uint64_t* len) {
  constexpr std::string_view kPrefix = "bytes=";
  if (h.substr(0, kPrefix.size()) != kPrefix) return -1;
  h.remove_prefix(kPrefix.size());
  if (h.find(',') != std::string_view::npos) return 0;  // several ranges: send the whole file
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return -1;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  auto num = [](std::string_view s, uint64_t* v) {
    if (s.empty() || s.size() > 19) return false;
    uint64_t x = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
      x = x * 10 + static_cast<uint64_t>(ch - '0');
    }
    *v = x;
    return true;
  };
  if (a.empty()) {  // suffix: the last n bytes
    uint64_t n = 0;
    if (!num(b, &n)) return -1;
    if (n == 0 || size == 0) return -2;
    if (n > size) n = size;
    *off = size - n;
    *len = n;
    return 1;
  }
  uint64_t start;
  if (!num(a, &start)) return -1;
  if (start >= size) return -2;
  uint64_t end = size - 1;
  if (!b.empty()) {
    uint64_t e;
    if (!num(b, &e) || e < start) return -1;
    if (e < end) end = e;
  }
  *off = start;
  *len = end - start + 1;
  return 1;
}

// The file's descriptor and status, after the checks on that descriptor.
struct Opened {
  std::shared_ptr<const OpenFile> file;
  struct stat st;
};

int OpenChecked(int dir_fd, const std::string& name, const std::string& full, int flags,
                const std::string& root, Opened* out);

// Whether the request's Accept-Encoding takes coding (a q of 0 refuses it; "*" takes
// any coding not named).
bool AcceptsEncoding(std::string_view header, std::string_view coding) {
  bool star = false, named = false, named_ok = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view token = item.substr(0, semi);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    bool ok = true;
    if (semi != std::string_view::npos) {
      std::string params = Lower(item.substr(semi + 1));
      params.erase(
          std::remove_if(params.begin(), params.end(), [](char ch) { return ch == ' ' || ch == '\t'; }),
          params.end());
      // q=0, q=0.0, q=0.00, q=0.000: refused.
      if (params.rfind("q=0", 0) == 0 && params.find_first_not_of("0.", 2) == std::string::npos) ok = false;
    }
    std::string t = Lower(token);
    if (t == coding) {
      named = true;
      named_ok = ok;
    } else if (t == "*") {
      star = ok;
    }
  }
  return named ? named_ok : star;
}

// The cache lifetime of a static file by its name: an index.html is checked again on
// every use (it names the current assets); a build's hashed asset, a file directly in a
// directory named "assets" whose name is <stem>-<8 hash characters>.<ext> (the output
// names of the console's bundler), never changes under its name. Others get none.
std::string_view CacheControlFor(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base == "index.html") return "no-cache";
  if (slash == std::string_view::npos) return {};
  std::string_view dir = name.substr(0, slash);
  auto dir_slash = dir.rfind('/');
  if ((dir_slash == std::string_view::npos ? dir : dir.substr(dir_slash + 1)) != "assets") return {};
  auto dot = base.find('.');
  if (dot == std::string_view::npos || dot == base.size() - 1) return {};
  std::string_view stem = base.substr(0, dot);
  constexpr size_t kHash = 8;
  if (stem.size() < kHash + 2 || stem[stem.size() - kHash - 1] != '-') return {};
  for (char ch : stem.substr(stem.size() - kHash)) {
    bool hash_char = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                     ch == '_' || ch == '-';
    if (!hash_char) return {};
  }
  return "public, max-age=31536000, immutable";
}

// The precompressed sibling (name.br, name.gz) the client accepts, as a regular file
// within root that is not older than the file itself; its coding, or empty. vary is
// set when any sibling exists: the answer then depends on Accept-Encoding.
std::string_view OpenPrecompressed(const Ctx& c, const std::string& name, const Opened& f,
                                   const std::string& root, Opened* out, bool* vary) {
  static constexpr std::pair<std::string_view, std::string_view> kCodings[] = {{"br", ".br"},
                                                                               {"gzip", ".gz"}};
  std::string_view accept = c.req.Header("Accept-Encoding");
  for (const auto& [coding, ext] : kCodings) {
    std::string sibling = name + std::string(ext);
    Opened z;
    if (OpenChecked(AT_FDCWD, sibling, sibling, root.empty() ? 0 : O_NOFOLLOW, root, &z) != 0) continue;
    if (!S_ISREG(z.st.st_mode)) continue;
    // A sibling left behind by an older build would serve stale content.
    if (z.st.st_mtim.tv_sec < f.st.st_mtim.tv_sec) continue;
    *vary = true;
    if (!AcceptsEncoding(accept, coding)) continue;
    *out = std::move(z);
    return coding;
  }
  return {};
}

// The file, or the one range of it the request asks for.
void SendRanged(Ctx& c, const std::string& name, const Opened& f, bool get_or_head) {
  auto& res = c.res;
  res.SetHeader("Accept-Ranges", "bytes");

  uint64_t size = static_cast<uint64_t>(f.st.st_size);
  uint64_t off = 0, len = size;
  int status = 200;
  std::string_view range = c.req.Header("Range");
  if (!range.empty() && get_or_head) {
    int r = ParseRange(range, size, &off, &len);
    if (r < 0) {
      res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      res.DelHeader("Content-Type");
      c.String(416, r == -2 ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    if (r == 1) {
      status = 206;
      res.SetHeader("Content-Range", "bytes " + std::to_string(off) + "-" + std::to_string(off + len - 1) +
                                         "/" + std::to_string(size));
    } else {
      off = 0;
      len = size;
    }
  }
  res.status = status;
  res.body.clear();
  res.use_static = false;
  res.file = Response::FileBody{f.file, name, off, len};
  res.written = true;
}

void SendRegular(Ctx& c, const std::string& name, const Opened& f, const std::string& root) {
  auto& res = c.res;
  const struct stat& st = f.st;
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  bool get_or_head = c.req.method == "GET" || c.req.method == "HEAD";
  if (std::string_view cc = CacheControlFor(name); !cc.empty() && res.Header("Cache-Control").empty())
    res.SetHeader("Cache-Control", std::string(cc));
  bool vary = false;
  Opened encoded{};
  std::string_view coding = OpenPrecompressed(c, name, f, root, &encoded, &vary);
  if (vary) res.SetHeader("Vary", "Accept-Encoding");
  if (mtime > 0) {
    res.SetHeader("Last-Modified", FormatHTTPDate(mtime));
    std::string_view ims = c.req.Header("If-Modified-Since");
    int64_t since;
    if (get_or_head && !ims.empty() && ParseHTTPDate(ims, &since) && mtime <= since) {
      res.DelHeader("Content-Type");
      c.res.status = 304;
      c.res.body.clear();
      c.res.file.reset();
      c.res.written = true;
      return;
    }
  }
  std::string_view type = ContentTypeByExtension(name);
  if (type.empty()) type = SniffType(f.file->fd());
  if (res.Header("Content-Type").empty()) res.SetHeader("Content-Type", std::string(type));
  if (!coding.empty()) {
    // The compressed bytes whole: ranges of an encoded answer are not offered.
    res.SetHeader("Content-Encoding", std::string(coding));
    res.status = 200;
    res.body.clear();
    res.use_static = false;
    res.file = Response::FileBody{encoded.file, name, 0, static_cast<uint64_t>(encoded.st.st_size)};
    res.written = true;
    return;
  }
  SendRanged(c, name, f, get_or_head);
}

bool RealPath(const std::string& p, std::string* out) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return false;
  out->assign(r);
  std::free(r);
  return true;
}

bool Within(const std::string& root, const std::string& p) {
  if (root == "/") return !p.empty() && p.front() == '/';
  return p == root ||
         (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// The path an open descriptor refers to now, through /proc; false when unknown.
bool DescriptorPath(int fd, std::string* out) {
  char link[64], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// Whether the open file lies within root. Judged on the descriptor, so a link swapped
// in after the path was resolved cannot move the answer out of the root.
bool OpenedWithin(const std::string& root, int fd, const std::string& path, const struct stat& st) {
  std::string where;
  if (DescriptorPath(fd, &where)) return Within(root, where);
  // Without /proc: the file now found at the confined path must be the one opened.
  std::string real;
  struct stat now;
  return RealPath(path, &real) && Within(root, real) && ::stat(real.c_str(), &now) == 0 &&
         now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Opens name (relative to dir_fd; full is the same file's whole path) once; with a
// root, the file opened must lie within it. Returns 0, or the errno that decides the
// answer (EXDEV: outside the root).
int OpenChecked(int dir_fd, const std::string& name, const std::string& full, int flags,
                const std::string& root, Opened* out) {
  // Non-blocking, so that a named pipe cannot hold the thread; plain files ignore it.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return errno;
  out->file = std::make_shared<const OpenFile>(fd);
  if (::fstat(fd, &out->st) != 0) return errno;
  if (!root.empty() && !OpenedWithin(root, fd, full, out->st)) return EXDEV;
  return 0;
}

// A directory asked for with its final slash: its index, or when the index is missing
// or links out of the root, a listing.
void ServeDirectory(Ctx& c, const std::string& path, const Opened& dir, const std::string& root) {
  std::string index_path = path;
  if (index_path.empty() || index_path.back() != '/') index_path.push_back('/');
  index_path += "index.html";
  Opened index;
  if (OpenChecked(dir.file->fd(), "index.html", index_path, 0, root, &index) == 0 &&
      S_ISREG(index.st.st_mode)) {
    SendRegular(c, index_path, index, root);
    return;
  }
  DirList(c, dir.file->fd());
}

// Whether the file's extension is one that is sent for download.
bool IsAttachment(const std::string& path, const FileServeOptions& opts) {
  if (opts.attachment_exts.empty()) return false;
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = Lower(std::string_view(path).substr(dot));
  return std::find(opts.attachment_exts.begin(), opts.attachment_exts.end(), ext) !=
         opts.attachment_exts.end();
}

// Serves path (already confined by the caller, and checked again on the descriptor)
// following the request path's canonical forms. redirect adds the FileServer rule: a
// file asked for with a final slash goes to the form without it.
void ServeResolved(Ctx& c, const std::string& path, bool redirect, const std::string& root,
                   const FileServeOptions& opts) {
  const std::string& url = c.req.path;
  if (url.size() >= 11 && url.compare(url.size() - 11, 11, "/index.html") == 0) {
    std::string raw = RawPath(c);
    auto slash = raw.rfind('/');
    LocalRedirect(c, raw.substr(0, slash + 1));
    return;
  }
  Opened f;
  // The confined path has no links left: one swapped in as the last part is refused.
  if (int err = OpenChecked(AT_FDCWD, path, path, root.empty() ? 0 : O_NOFOLLOW, root, &f)) {
    if (err == EACCES) {
      c.String(403, "403 Forbidden");
    } else {
      c.String(404, std::string(kNotFound));
    }
    return;
  }
  bool slash_end = !url.empty() && url.back() == '/';
  if (S_ISDIR(f.st.st_mode)) {
    if (!opts.directories) {
      c.String(404, std::string(kNotFound));
      return;
    }
    if (!slash_end) {
      LocalRedirect(c, RawPath(c) + "/");
      return;
    }
    return ServeDirectory(c, path, f, root);
  }
  if (redirect && slash_end && url.size() > 1) {
    std::string raw = RawPath(c);
    while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
    LocalRedirect(c, raw);
    return;
  }
  if (!S_ISREG(f.st.st_mode)) {
    c.String(404, std::string(kNotFound));
    return;
  }
  if (IsAttachment(path, opts)) c.res.SetHeader("Content-Disposition", "attachment");
  SendRegular(c, path, f, root);
}

}  // namespace

bool ContainsDotDot(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::string_view ContentTypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = Lower(name.substr(dot));
  for (const auto& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool ParseHTTPDate(std::string_view text, int64_t* unix_seconds) {
  std::string s(text);
  static constexpr const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // ANSI C asctime
  };
  for (const char* layout : kLayouts) {
    struct tm tm = {};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end && *end == '\0') {
      *unix_seconds = static_cast<int64_t>(timegm(&tm));
      return true;
    }
  }
  return false;
}

void ServeFileAt(Ctx& c, const std::string& file_path) {
  if (ContainsDotDot(c.req.path)) {
    c.String(400, "invalid URL path");
    return;
  }
  ServeResolved(c, file_path, false, {}, {});
}

void ServeFile(Ctx& c, const std::string& root, std::string_view url_path, bool index_fallback) {
  FileServeOptions opts;
  opts.index_fallback = index_fallback;
  ServeFile(c, root, url_path, opts);
}

void ServeFile(Ctx& c, const std::string& root, std::string_view url_path, const FileServeOptions& opts) {
  for (const auto& [k, v] : opts.headers) c.res.SetHeader(k, v);
  if (url_path.find('\0') != std::string_view::npos || ContainsDotDot(url_path) ||
      ContainsDotDot(c.req.path)) {
    c.String(400, "invalid URL path");
    return;
  }
  std::string real_root;
  if (!RealPath(root.empty() ? "." : root, &real_root)) {
    c.String(404, std::string(kNotFound));
    return;
  }
  std::string joined = real_root;
  if (joined.back() != '/') joined.push_back('/');
  while (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  while (!url_path.empty() && url_path.back() == '/')
    url_path.remove_suffix(1);  // canonical form decided later
  joined.append(url_path);

  std::string real;
  if (RealPath(joined, &real)) {
    if (!Within(real_root, real)) {  // a symlink pointing out of the root
      c.String(404, std::string(kNotFound));
      return;
    }
    ServeResolved(c, real, true, real_root, opts);
    return;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    if (opts.index_fallback) {
      std::string index = real_root + (real_root.back() == '/' ? "" : "/") + "index.html";
      std::string real_index;
      if (RealPath(index, &real_index) && Within(real_root, real_index)) {
        ServeResolved(c, real_index, false, real_root, opts);
        return;
      }
    }
    c.String(404, std::string(kNotFound));
    return;
  }
  if (errno == EACCES) {
    c.String(403, "403 Forbidden");
    return;
  }
  c.String(404, std::string(kNotFound));
}

}  // namespace http
