// Upload: names reduced to their last element, refused extensions and names, atomic
// replacement (a failed or cut-off upload keeps the earlier file; concurrent uploads
// of one name leave one whole file), the answer's URL, and the read-only publication
// of the upload directory. Uploads touch no database, so SQLite's server serves them.
#include "internal/mods/common/api/upload.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>

#include "internal/config/config.h"
#include "internal/mods/common/biz/upload.h"
#include "internal/mods/testing/server.h"

namespace {

namespace fs = std::filesystem;

const std::string kBoundary = "----quendo-test-7d3f";

// A multipart body with one part of field name; params follow name="..." verbatim.
std::string Body(const std::string& params, const std::string& content, const std::string& field = "file") {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"" + params +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}
std::string FileBody(const std::string& filename, const std::string& content) {
  return Body("; filename=\"" + filename + "\"", content);
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("quendo-upload-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    dir_ = root_ / "up" / "files";  // missing parents are created on first use
    settings_ = {.dir = dir_.string(),
                 .static_prefix = "/static",
                 .allowed_exts = config::Config().FileConfig.AllowedExts};
  }
  void TearDown() override { fs::remove_all(root_); }
  // Posts to the upload route built with the current settings.
  modtest::Answer Post(const std::string& body, const std::string& content_type = "") {
    http::Router router;
    auto v1 = router.Group("/api/").Group("v1");
    auto api = std::make_shared<common::api::Upload>(std::make_shared<common::biz::Upload>(settings_));
    api->Register(v1);
    return modtest::Serve(
        router, "POST", "/api/v1/upload", body,
        {{"Content-Type",
          content_type.empty() ? "multipart/form-data; boundary=" + kBoundary : content_type}});
  }
  // The entries of the upload directory (temporary files included).
  std::set<std::string> Files() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) out.insert(e.path().filename().string());
    return out;
  }

  common::UploadSettings settings_;
  fs::path root_, dir_;
};

TEST_F(UploadTest, StoresUnderTheLastPathElement) {
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {"photo.png", "photo.png"},
      {"photo.php.png", "photo.php.png"},  // only the last extension counts
      {"SCAN.PDF", "SCAN.PDF"},            // extensions compare without case
      {"x/y/z.png", "z.png"},
      {"../up.png", "up.png"},
      {"/etc/passwd.gif", "passwd.gif"},
      {"C:\\\\photos\\\\win.png", "win.png"},  // Windows paths too
      {"名字 with space.jpg", "名字 with space.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const std::string content = "content of " + c.sent;
    auto a = Post(FileBody(c.sent, content));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.data(), boost::json::value("/static/" + c.stored));
    EXPECT_EQ(Read(dir_ / c.stored), content);
  }
  EXPECT_FALSE(fs::exists(root_ / "up" / "up.png"));
  EXPECT_EQ(Files().size(), std::size(cases)) << "no temporary file is left";

  // A second upload of a name replaces the file and answers the same URL.
  auto again = Post(FileBody("photo.png", "second"));
  EXPECT_EQ(again.data(), "/static/photo.png");
  EXPECT_EQ(Read(dir_ / "photo.png"), "second");
}

TEST_F(UploadTest, RefusedNamesWriteNothing) {
  ASSERT_EQ(Post(FileBody("keep.png", "old")).status, 200);
  const std::string kAllowed = "(allowed: .png .jpg .jpeg .gif .webp .bmp .ico .pdf)";
  auto refused = [&](const std::string& what) {
    return R"({"success":false,"error":{"id":"bad_request","code":400,"detail":"File type not allowed: )" +
           what + " " + kAllowed + R"(","status":"Bad Request"}})";
  };
  const std::string kInternal = R"({"success":false,"error":{"id":"internal_server_error","code":500,)"
                                R"("detail":"Internal Server Error","status":"Internal Server Error"}})";
  struct Case {
    std::string body, answer;
  } cases[] = {
      // Pages and scripts that a browser would run on our origin, and anything else
      // outside the allowed types.
      {FileBody("page.html", "<script>alert(1)</script>"), refused(".html")},
      {FileBody("keep.png.HTM", "<script>"), refused(".htm")},
      {FileBody("logo.svg", "<svg onload=alert(1)>"), refused(".svg")},
      {FileBody("photo.PHP", "<?php"), refused(".php")},
      {FileBody("a.exe", "MZ"), refused(".exe")},
      {FileBody("app.js", "x"), refused(".js")},
      {FileBody("data.json", "{}"), refused(".json")},
      {FileBody("README", "x"), refused("the name has no extension")},
      {FileBody("keep.", "x"), refused(".")},
      // Names that are no file, and forms without a file.
      {FileBody("", "x"), kInternal},
      {FileBody(".", "x"), kInternal},
      {FileBody("..", "x"), kInternal},
      {FileBody("dir/", "x"), kInternal},
      {FileBody("a/..", "x"), kInternal},
      {FileBody("a/.", "x"), kInternal},
      {Body("", "a value part, no file"), kInternal},           // no file name
      {Body("; filename=\"a.png\"", "x", "other"), kInternal},  // another field
      {"--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"keep.png\"\r\n\r\nnew",
       kInternal},  // cut off
  };
  for (const auto& c : cases) EXPECT_EQ(Post(c.body).body, c.answer) << c.body;
  EXPECT_EQ(Post("{\"file\":1}", "application/json").status, 500) << "not multipart";
  EXPECT_EQ(Files(), std::set<std::string>{"keep.png"});
  EXPECT_EQ(Read(dir_ / "keep.png"), "old");

  // The allowed types are a setting; its entries compare without case and dot.
  settings_.allowed_exts = {"TXT", ".Md"};
  EXPECT_EQ(Post(FileBody("notes.txt", "n")).status, 200);
  EXPECT_EQ(Post(FileBody("notes.MD", "n")).status, 200);
  EXPECT_EQ(Post(FileBody("a.png", "n")).status, 400);
  settings_.allowed_exts.clear();
  EXPECT_EQ(Post(FileBody("b.txt", "n")).status, 400) << "an empty list allows nothing";
  EXPECT_EQ(Files(), (std::set<std::string>{"keep.png", "notes.txt", "notes.MD"}));
}

TEST_F(UploadTest, ServiceErrors) {
  common::biz::Upload up(settings_);
  struct Case {
    std::string filename, error;
  } cases[] = {
      {"photo.PHP", R"({"id":"bad_request","code":400,"detail":"File type not allowed: .php )"
                    "(allowed: .png .jpg .jpeg .gif .webp .bmp .ico .pdf)\",\"status\":\"Bad Request\"}"},
      {"a.Svg", R"({"id":"bad_request","code":400,"detail":"File type not allowed: .svg )"
                "(allowed: .png .jpg .jpeg .gif .webp .bmp .ico .pdf)\",\"status\":\"Bad Request\"}"},
      {"..", "invalid file name \"..\""},
  };
  for (const auto& c : cases) {
    multipart::Part p;
    p.filename = c.filename;
    auto r = up.SaveFile(util::Background(), p);
    ASSERT_FALSE(r.ok()) << c.filename;
    EXPECT_EQ(r.err().Message(), c.error);
  }
  EXPECT_EQ(common::biz::FileExtension("a.tar.GZ"), ".gz");
  EXPECT_EQ(common::biz::FileExtension("noext"), "");
}

TEST_F(UploadTest, FailedWriteKeepsTheEarlierFile) {
  // A name that is a directory cannot be replaced: the upload fails, nothing is left behind.
  fs::create_directories(dir_ / "taken.png");
  EXPECT_EQ(Post(FileBody("taken.png", "x")).status, 500);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.png"));
  EXPECT_EQ(Files(), std::set<std::string>{"taken.png"});

  // A body cut off midway changes nothing.
  ASSERT_EQ(Post(FileBody("a.png", "earlier")).status, 200);
  std::string full = FileBody("a.png", std::string(4096, 'n'));
  EXPECT_EQ(Post(full.substr(0, full.size() / 2)).status, 500);
  EXPECT_EQ(Read(dir_ / "a.png"), "earlier");
  EXPECT_EQ(Files(), (std::set<std::string>{"a.png", "taken.png"}));

  // A copy that fails midway (the file-size limit stops the write after 64 KiB) leaves
  // no partial file and the earlier one intact. The service is called directly, so that
  // nothing else writes a file while the limit holds.
  common::biz::Upload up(settings_);
  const std::string big(256 * 1024, 'n');
  multipart::Part part;
  part.filename = "a.png";
  part.data = big;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = up.SaveFile(util::Background(), part);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Read(dir_ / "a.png") == "earlier") << "the earlier file was overwritten";
  EXPECT_EQ(Files(), (std::set<std::string>{"a.png", "taken.png"}));
}

TEST_F(UploadTest, ConcurrentUploadsOfOneNameLeaveOneWholeFile) {
  constexpr int kN = 8;
  constexpr size_t kSize = 256 * 1024;
  std::vector<std::future<int>> done;
  for (int i = 0; i < kN; ++i) {
    done.push_back(std::async(std::launch::async, [this, i] {
      return Post(FileBody("same.png", std::string(kSize, static_cast<char>('a' + i)))).status;
    }));
  }
  for (auto& f : done) EXPECT_EQ(f.get(), 200);
  std::string got = Read(dir_ / "same.png");
  ASSERT_EQ(got.size(), kSize);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "bytes of several uploads mixed";
  EXPECT_EQ(Files(), std::set<std::string>{"same.png"});
}

TEST_F(UploadTest, Settings) {
  const std::string stray = "quendo-upload-stray-" + std::to_string(getpid()) + ".png";
  settings_.dir.clear();
  EXPECT_EQ(Post(FileBody(stray, "x")).status, 500);
  EXPECT_FALSE(fs::exists(stray));

  settings_.dir = dir_.string();
  settings_.static_prefix.clear();
  EXPECT_EQ(Post(FileBody("a.png", "x")).data(), "/a.png");
  settings_.static_prefix = "https://cdn.example.com/u";
  EXPECT_EQ(Post(FileBody("a.png", "x")).data(), "https://cdn.example.com/u/a.png");
}

// The upload directory published read-only under the prefix.
struct Served {
  int status;
  std::string body;
  http::Response res;
};
Served Serve(http::Router& r, const std::string& method, const std::string& path) {
  http::Request req;
  req.method = method;
  req.target = path;
  req.path = path;
  Served out{};
  r.ServeHTTP(req, out.res);
  out.status = out.res.status;
  if (!out.res.file) {
    out.body = std::string(out.res.Body());
  } else {
    std::ifstream in(out.res.file->path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(out.res.file->offset));
    out.body.resize(out.res.file->length);
    in.read(out.body.data(), static_cast<std::streamsize>(out.body.size()));
  }
  return out;
}

TEST_F(UploadTest, PublishedReadOnlySandboxedWithoutListings) {
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "a.png") << "PNGDATA";
  std::ofstream(dir_ / "page.html") << "<script>alert(1)</script>";
  std::ofstream(dir_ / "doc.PDF") << "%PDF-1.4";
  std::ofstream(dir_ / "sub" / "b.png") << "B";
  std::ofstream(dir_ / "sub" / "index.html") << "<script>alert(2)</script>";
  std::ofstream(root_ / "secret.txt") << "secret";

  http::Router r;
  ASSERT_FALSE(common::api::RegisterUploadFiles(r, dir_.string(), "/static/"));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/static/a.png", 200, "PNGDATA"},
      {"HEAD", "/static/a.png", 200, ""},
      {"GET", "/static/page.html", 200, "<script>alert(1)</script>"},
      {"GET", "/static/doc.PDF", 200, "%PDF-1.4"},
      {"GET", "/static/sub/b.png", 200, "B"},
      {"GET", "/static/missing.png", 404, ""},
      {"GET", "/static/../secret.txt", 400, ""},
      // No directory is listed or answered by its index.
      {"GET", "/static/", 404, ""},
      {"GET", "/static/sub/", 404, ""},
      {"GET", "/static/sub", 404, ""},
      {"HEAD", "/static/sub/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = Serve(r, c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.res.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.res.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(a.res.Header("Content-Disposition"), c.path == "/static/doc.PDF" ? "attachment" : "");
    if (c.method == "GET" && c.status != 400) {
      EXPECT_EQ(a.body, c.status == 200 ? c.body : "404 page not found") << "no listing";
    }
  }
  EXPECT_EQ(Serve(r, "GET", "/static/a.png").res.Header("Content-Type"), "image/png");
  for (const char* method : {"POST", "PUT", "DELETE"})
    EXPECT_NE(Serve(r, method, "/static/a.png").status, 200);
  EXPECT_TRUE(common::api::RegisterUploadFiles(r, dir_.string(), "/static")) << "a clash is an error";

  // Registered only for a plain path prefix and an upload directory.
  struct Prefix {
    std::string dir, prefix;
    bool served;
  } prefixes[] = {
      {dir_.string(), "/files", true},
      {dir_.string(), "/a/b/", true},
      {dir_.string(), "", false},
      {dir_.string(), "/", false},
      {dir_.string(), "files", false},
      {dir_.string(), "https://cdn.example.com/u", false},
      {dir_.string(), "/a/../b", false},
      {dir_.string(), "/:id", false},
      {"", "/files", false},
  };
  for (const auto& p : prefixes) {
    http::Router fresh;
    ASSERT_FALSE(common::api::RegisterUploadFiles(fresh, p.dir, p.prefix)) << p.prefix;
    EXPECT_EQ(fresh.Routes().size(), p.served ? 2u : 0u) << p.prefix;
  }
}

}  // namespace
