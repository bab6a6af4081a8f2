// Fuzz target for the file answer: request path, Range and If-Modified-Since from the
// input, against a small static root with a symlink to a file outside it. Whatever the
// input: only the expected statuses, ranges that lie inside the file and match the
// length served, redirects that stay on this host, and never the outside file.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pkg/http/file.h"

namespace {

namespace fs = std::filesystem;

// Sizes of the files under the root; the outside file has a size none of them has.
constexpr uint64_t kSizes[] = {0, 1, 7, 100, 5000};
constexpr uint64_t kOutsideSize = 99991;

std::string g_root;
std::string g_files[std::size(kSizes)];

void Write(const fs::path& p, uint64_t size) { std::ofstream(p, std::ios::binary) << std::string(size, 'x'); }

// A location that a browser resolves against this host: no scheme, not scheme-relative.
bool OnThisHost(std::string_view loc) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (loc.size() > 1 && sep(loc[0]) && sep(loc[1])) return false;
  size_t colon = loc.find(':');
  return colon == std::string_view::npos || loc.find_first_of("/\\?#") < colon;
}

[[noreturn]] void Fail(const char* what, const http::Response& res) {
  fprintf(stderr, "%s: status %d, Content-Range %s, Location %s\n", what, res.status,
          std::string(res.Header("Content-Range")).c_str(), std::string(res.Header("Location")).c_str());
  __builtin_trap();
}

bool Number(std::string_view s, uint64_t* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

void Check(const http::Response& res) {
  std::string_view cr = res.Header("Content-Range");
  switch (res.status) {
    case 200:
      if (!cr.empty()) Fail("200 with a range", res);
      if (res.Size() == static_cast<int64_t>(kOutsideSize)) Fail("served the file outside the root", res);
      break;
    case 206: {
      // bytes first-last/size
      uint64_t first = 0, last = 0, size = 0;
      auto dash = cr.find('-'), slash = cr.find('/');
      if (!cr.starts_with("bytes ") || dash == std::string_view::npos || slash == std::string_view::npos ||
          !Number(cr.substr(6, dash - 6), &first) || !Number(cr.substr(dash + 1, slash - dash - 1), &last) ||
          !Number(cr.substr(slash + 1), &size))
        Fail("malformed Content-Range", res);
      if (first > last || last >= size) Fail("range outside the file", res);
      if (size == kOutsideSize) Fail("served the file outside the root", res);
      if (res.Size() != static_cast<int64_t>(last - first + 1)) Fail("length differs from the range", res);
      break;
    }
    case 416: {
      uint64_t size = 0;
      if (!cr.starts_with("bytes */") || !Number(cr.substr(8), &size))
        Fail("malformed 416 Content-Range", res);
      break;
    }
    case 301: {
      std::string_view loc = res.Header("Location");
      if (!OnThisHost(loc)) Fail("redirect off this host", res);
      break;
    }
    case 304:
    case 400:
    case 403:
    case 404:
      break;
    default:
      Fail("unexpected status", res);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/quendo-file-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) __builtin_trap();
  fs::path base(tmpl);
  fs::path root = base / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "empty");
  const char* names[] = {"a.txt", "b.bin", "c.html", "d.json", "big"};
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    g_files[i] = (root / names[i]).string();
    Write(g_files[i], kSizes[i]);
  }
  Write(root / "sub" / "index.html", 13);
  Write(base / "secret", kOutsideSize);
  fs::create_symlink(base / "secret", root / "link");
  fs::create_directory_symlink(base, root / "up");
  g_root = root.string();
  static std::string cleanup = base.string();
  atexit([] { fs::remove_all(cleanup); });
  return 0;
}

// Input: one byte of choices, then "path\nRange\nIf-Modified-Since".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view lines[3];
  for (auto& l : lines) {
    auto nl = rest.find('\n');
    l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }

  http::Request req;
  http::Response res;
  static const char* kMethods[] = {"GET", "HEAD", "POST", "GET"};
  req.method = kMethods[(choice >> 1) & 3];
  req.path = std::string(lines[0]);
  req.target = req.path;
  if (!lines[1].empty()) req.headers.emplace_back("Range", std::string(lines[1]));
  if (!lines[2].empty()) req.headers.emplace_back("If-Modified-Since", std::string(lines[2]));
  http::Ctx c(req, res);
  if (choice & 1) {
    http::ServeFile(c, g_root, req.path, (choice & 8) != 0);
  } else {
    http::ServeFileAt(c, g_files[(choice >> 3) % std::size(kSizes)]);
  }
  Check(res);

  // A date that parses prints as a date that parses to the same instant.
  int64_t t;
  if (http::ParseHTTPDate(lines[2], &t)) {
    int64_t back;
    if (!http::ParseHTTPDate(http::FormatHTTPDate(t), &back) || back != t) {
      fprintf(stderr, "date %s does not survive printing\n", http::FormatHTTPDate(t).c_str());
      __builtin_trap();
    }
  }
  return 0;
}
