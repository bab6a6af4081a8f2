#include "pkg/http/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace http {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("quendo-file-test-" + std::to_string(getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "empty");
    Write(root_ / "hello.txt", "hello, world");
    Write(root_ / "app.js", "console.log(1)");
    Write(root_ / "docs" / "index.html", "<p>docs</p>");
    Write(root_ / "empty" / "a<b>.txt", "x");
    fs::create_directories(root_ / "empty" / "sub");
    Write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "link-out.txt");
    fs::create_symlink(root_ / "hello.txt", root_ / "link-in.txt");
    fs::create_directory_symlink(base_, root_ / "up");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& data) { std::ofstream(p) << data; }

  struct Res {
    int status;
    std::string body;  // the body, or the file's selected bytes
    Response raw;
  };

  Res Serve(const std::string& target, HeaderList headers = {}, std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    req.target = target;
    auto q = target.find('?');
    EXPECT_TRUE(Unescape(target.substr(0, q), req.path, false));
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.headers = std::move(headers);
    Response res;
    Ctx c(req, res);
    ServeFile(c, root_.string(), req.path);
    Res out{res.status, std::string(res.Body()), res};
    if (res.file) {  // read from the descriptor the answer carries, as the server does
      EXPECT_TRUE(res.file->file) << target;
      out.body.resize(res.file->length);
      ssize_t n = ::pread(res.file->file->fd(), out.body.data(), out.body.size(),
                          static_cast<off_t>(res.file->offset));
      out.body.resize(n < 0 ? 0 : static_cast<size_t>(n));
    }
    return out;
  }

  fs::path base_, root_;
};

TEST_F(FileTest, ServesFilesWithTypeAndDate) {
  auto r = Serve("/hello.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello, world");
  EXPECT_EQ(r.raw.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.raw.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.raw.Header("Last-Modified").empty());
  EXPECT_EQ(Serve("/app.js").raw.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Serve("/link-in.txt").body, "hello, world");  // a link inside the root is fine
}

TEST_F(FileTest, ConditionalRequests) {
  auto first = Serve("/hello.txt");
  std::string lm(first.raw.Header("Last-Modified"));
  auto r = Serve("/hello.txt", {{"If-Modified-Since", lm}});
  EXPECT_EQ(r.status, 304);
  EXPECT_FALSE(r.raw.file);
  // A date before the modification serves the file.
  r = Serve("/hello.txt", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}});
  EXPECT_EQ(r.status, 200);
}

TEST_F(FileTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-4", 206, "hello", "bytes 0-4/12"},
      {"bytes=7-", 206, "world", "bytes 7-11/12"},
      {"bytes=-5", 206, "world", "bytes 7-11/12"},
      {"bytes=7-100", 206, "world", "bytes 7-11/12"},
      {"bytes=12-", 416, "invalid range: failed to overlap", "bytes */12"},
      {"bytes=5-2", 416, "invalid range", "bytes */12"},
      {"items=0-1", 416, "invalid range", "bytes */12"},
      {"bytes=0-1,3-4", 200, "hello, world", ""},  // several ranges: the whole file
  };
  for (const auto& c : cases) {
    auto r = Serve("/hello.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.raw.Header("Content-Range"), c.content_range) << c.range;
  }
}

TEST_F(FileTest, DirectoriesAndRedirects) {
  auto r = Serve("/docs");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.raw.Header("Location"), "/docs/");
  r = Serve("/docs?x=1");
  EXPECT_EQ(r.raw.Header("Location"), "/docs/?x=1");

  r = Serve("/docs/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>docs</p>");
  EXPECT_EQ(r.raw.Header("Content-Type"), "text/html; charset=utf-8");

  r = Serve("/docs/index.html");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.raw.Header("Location"), "/docs/");

  r = Serve("/hello.txt/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.raw.Header("Location"), "/hello.txt");

  // A path that does not start with a slash (only a caller can hand one over) still
  // redirects to a path on this host, never to a scheme such as "javascript:".
  {
    Request req;
    req.method = "GET";
    req.target = req.path = "javascript:alert(1)//index.html";
    Response res;
    Ctx c(req, res);
    ServeFileAt(c, (root_ / "hello.txt").string());
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.Header("Location"), "/javascript:alert(1)//");
  }

  r = Serve("/empty/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<a href=\"a%3Cb%3E.txt\">a&lt;b&gt;.txt</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << r.body;
}

TEST_F(FileTest, MissingIs404PlainText) {
  auto r = Serve("/nope.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.raw.Header("Content-Type"), "text/plain; charset=utf-8");
  // Neither a file nor a directory: refused without waiting for a writer.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(Serve("/pipe").status, 404);
}

TEST_F(FileTest, NeverLeavesTheRoot) {
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/../secret.txt", 400},
      {"/docs/../../secret.txt", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/%2E%2E%2fsecret.txt", 400},
      {"/..%5csecret.txt", 400},
      {"/hello.txt%00.png", 400},
      {"/link-out.txt", 404},    // a symlink to a file outside
      {"/up/secret.txt", 404},   // a symlinked directory leading outside
      {"/up/", 404},
  };
  for (const auto& c : cases) {
    auto r = Serve(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
}

TEST_F(FileTest, IndexFallbackAndServeFileAt) {
  Write(root_ / "index.html", "<p>app</p>");
  Request req;
  req.method = "GET";
  req.target = req.path = "/some/client/route";
  Response res;
  Ctx c(req, res);
  ServeFile(c, root_.string(), req.path, true);
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(res.file);
  EXPECT_EQ(res.file->length, 10u);

  Request req2;
  req2.method = "GET";
  req2.target = req2.path = "/openapi.json";
  Response res2;
  Ctx c2(req2, res2);
  ServeFileAt(c2, (root_ / "missing.json").string());
  EXPECT_EQ(res2.status, 404);
  EXPECT_EQ(res2.Body(), "404 page not found");
}

TEST(HTTPDateTest, RoundTrip) {
  EXPECT_EQ(FormatHTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  int64_t t = 0;
  ASSERT_TRUE(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT", &t));
  EXPECT_EQ(t, 1136214245);
  ASSERT_TRUE(ParseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT", &t));
  EXPECT_EQ(t, 1136214245);
  EXPECT_FALSE(ParseHTTPDate("yesterday", &t));
}

}  // namespace
}  // namespace http
