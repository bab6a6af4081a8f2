/*
 * Runs the file answer against a real directory tree on disk and checks status, headers and the
 * exact bytes a client would get. A fixture builds a small root with a secret file beside it and
 * symlinks pointing both inside and outside. Its helper turns a raw target into a request, calls
 * ServeFile and reads the chosen bytes back through the descriptor in the response. Cases that
 * need index fallback, ServeFileAt or an unusual request path build the request and context by
 * hand. The date functions are checked separately, without the tree.
 */
#include "pkg/http/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace http {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  // Runs before each test, so a test may add files to the tree without affecting the others. The
  // process id in the name keeps test processes running at the same time apart, and the first
  // remove_all clears what an earlier run with the same id may have left.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("quendo-file-test-" + std::to_string(getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "empty");
    // The range cases depend on this text being exactly 12 bytes long, with valid positions 0 to
    // 11.
    Write(root_ / "hello.txt", "hello, world");
    Write(root_ / "app.js", "console.log(1)");
    Write(root_ / "docs" / "index.html", "<p>docs</p>");
    // The angle brackets are there for the listing test, which checks how a name is escaped in a
    // link and in text.
    Write(root_ / "empty" / "a<b>.txt", "x");
    fs::create_directories(root_ / "empty" / "sub");
    Write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "link-out.txt");
    fs::create_symlink(root_ / "hello.txt", root_ / "link-in.txt");
    // Points at the parent of root_, so /up/secret.txt reaches the secret without any ".." in the
    // path. Only resolving the link reveals that it leaves the root.
    fs::create_directory_symlink(base_, root_ / "up");
  }
  // remove_all deletes symlinks themselves and does not follow them, so the "up" link back to
  // base_ causes no loop.
  void TearDown() override { fs::remove_all(base_); }

  // The temporary stream is closed at the end of the statement, so the data is written before the
  // next step runs. The parent directory must exist already, as the stream reports no error here.
  static void Write(const fs::path& p, const std::string& data) { std::ofstream(p) << data; }

  struct Res {
    int status;
    std::string body;  // the body, or the file's selected bytes
    Response raw;
  };

  // Splits the target as a server would: "/docs?x=1" gives the path "/docs" and the raw query
  // "x=1". Without a '?', q is npos and substr takes the whole target.
  Res Serve(const std::string& target, HeaderList headers = {}, std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    req.target = target;
    auto q = target.find('?');
    // Decoding happens before ServeFile, so "%2e%2e" arrives there as ".." and "%00" as a real NUL
    // byte.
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
      // pread takes an explicit offset and leaves the descriptor's position alone. For "bytes=7-"
      // on hello.txt it reads 5 bytes from offset 7. The resize afterwards trims a short read, and
      // a failed read leaves an empty body, so either shows up as a body mismatch.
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
  // Sends back the date just received. HTTP dates carry whole seconds while a file time may be
  // finer, so this holds only if the fraction is left out of the comparison.
  auto r = Serve("/hello.txt", {{"If-Modified-Since", lm}});
  EXPECT_EQ(r.status, 304);
  EXPECT_FALSE(r.raw.file);
  // A date before the modification serves the file.
  r = Serve("/hello.txt", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}});
  EXPECT_EQ(r.status, 200);
}

TEST_F(FileTest, Ranges) {
  // "bytes=-5" means the last five bytes: 12 - 5 = 7, hence 7-11. An end past the file, as in
  // 7-100, is cut to 11, but a start of 12 is already past the last byte and gives 416.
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
  // The query has to survive the redirect, placed after the added slash.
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
    // The redirect comes from the request path, not from hello.txt: dropping "index.html" leaves
    // "javascript:alert(1)//", and the leading slash makes it a path.
    EXPECT_EQ(res.Header("Location"), "/javascript:alert(1)//");
  }

  // Despite its name this directory has two entries; what it lacks is an index.html, so the answer
  // is a listing.
  r = Serve("/empty/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw.Header("Content-Type"), "text/html; charset=utf-8");
  // The same name is escaped in two ways: percent-encoded in the href, as HTML entities in the
  // visible text.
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
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here would
  // show as a hanging test rather than a failed check.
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
      {"/link-out.txt", 404},   // a symlink to a file outside
      {"/up/secret.txt", 404},  // a symlinked directory leading outside
      {"/up/", 404},
  };
  for (const auto& c : cases) {
    auto r = Serve(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // A listing of /up/ would contain the name secret.txt, so this catches leaked names as well as
    // leaked contents.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
}

TEST_F(FileTest, IndexFallbackAndServeFileAt) {
  // SetUp puts no index.html directly in the root, so the fallback target is created here. Its 10
  // bytes are the length checked below.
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
  // The request path plays no part in finding the file: the missing file_path alone leads to the
  // 404.
  ServeFileAt(c2, (root_ / "missing.json").string());
  EXPECT_EQ(res2.status, 404);
  EXPECT_EQ(res2.Body(), "404 page not found");
}

// A built console: index.html, hashed assets with precompressed siblings, and files
// whose names only look hashed.
TEST_F(FileTest, PrecompressedSiblingsAndCacheLifetimes) {
  fs::create_directories(root_ / "assets");
  fs::create_directories(root_ / "img");
  Write(root_ / "index.html", "<p>app</p>");
  // Written after the plain file, so it is not older than it; an older sibling would be passed
  // over.
  Write(root_ / "index.html.gz", "GZ-INDEX");
  // The part after the first dash, "Ab_3-x9Z", has eight characters and itself contains a dash.
  // Splitting at the last dash would leave only "x9Z" and lose the immutable lifetime.
  Write(root_ / "assets" / "index-Ab_3-x9Z.js", "plain js");
  Write(root_ / "assets" / "index-Ab_3-x9Z.js.gz", "GZ-JS");
  Write(root_ / "assets" / "index-Ab_3-x9Z.js.br", "BR-JS");
  Write(root_ / "assets" / "style-0123abcd.css", "plain css");
  Write(root_ / "assets" / "style-0123abcd.css.gz", "GZ-CSS");
  Write(root_ / "assets" / "element-plus.js", "not hashed");
  Write(root_ / "assets" / "logo-0123abc.svg", "seven characters");
  Write(root_ / "img" / "logo-0123abcd.png", "not in assets");
  // An older sibling (a left-over of a previous build) is never served.
  Write(root_ / "hello.txt.gz", "STALE");
  // The time is set back explicitly because this file was written after hello.txt and would
  // otherwise count as current.
  fs::last_write_time(root_ / "hello.txt.gz",
                      fs::last_write_time(root_ / "hello.txt") - std::chrono::hours(1));
  // A sibling that is not a regular file, or links out of the root, is ignored.
  fs::create_directories(root_ / "app.js.gz");
  Write(base_ / "outside.gz", "OUTSIDE");
  // The target was written later than docs/index.html, so its age does not rule it out; leading
  // out of the root does.
  fs::create_symlink(base_ / "outside.gz", root_ / "docs" / "index.html.gz");

  constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
  // An empty accept or range means the header is not sent; an empty expected value means the
  // answer must lack that header. With "*" or "gzip, deflate, br" the br sibling wins whatever the
  // order listed, while an explicit q=0 overrides "*". Vary is expected even on the plain answer
  // when a usable sibling exists, since another client could get different bytes for that URL. The
  // type stays that of the plain file.
  struct Case {
    std::string target, accept, range;
    int status;
    std::string body, encoding, type, cache, vary, accept_ranges;
  } cases[] = {
      {"/assets/index-Ab_3-x9Z.js", "gzip, deflate, br", "", 200, "BR-JS", "br",
       "text/javascript; charset=utf-8", std::string(kImmutable), "Accept-Encoding", ""},
      {"/assets/index-Ab_3-x9Z.js", "gzip", "", 200, "GZ-JS", "gzip", "text/javascript; charset=utf-8",
       std::string(kImmutable), "Accept-Encoding", ""},
      {"/assets/index-Ab_3-x9Z.js", "br;q=0, GZIP;q=0.5", "", 200, "GZ-JS", "gzip",
       "text/javascript; charset=utf-8", std::string(kImmutable), "Accept-Encoding", ""},
      {"/assets/index-Ab_3-x9Z.js", "*", "", 200, "BR-JS", "br", "text/javascript; charset=utf-8",
       std::string(kImmutable), "Accept-Encoding", ""},
      {"/assets/index-Ab_3-x9Z.js", "*, br;q=0, gzip;q=0.0", "", 200, "plain js", "",
       "text/javascript; charset=utf-8", std::string(kImmutable), "Accept-Encoding", "bytes"},
      {"/assets/index-Ab_3-x9Z.js", "", "", 200, "plain js", "", "text/javascript; charset=utf-8",
       std::string(kImmutable), "Accept-Encoding", "bytes"},
      {"/assets/index-Ab_3-x9Z.js", "identity", "bytes=0-4", 206, "plain", "",
       "text/javascript; charset=utf-8", std::string(kImmutable), "Accept-Encoding", "bytes"},
      // A range of the compressed answer is not offered: the whole compressed file.
      {"/assets/index-Ab_3-x9Z.js", "gzip", "bytes=0-1", 200, "GZ-JS", "gzip",
       "text/javascript; charset=utf-8", std::string(kImmutable), "Accept-Encoding", ""},
      {"/assets/style-0123abcd.css", "br, gzip", "", 200, "GZ-CSS", "gzip", "text/css; charset=utf-8",
       std::string(kImmutable), "Accept-Encoding", ""},
      {"/", "gzip", "", 200, "GZ-INDEX", "gzip", "text/html; charset=utf-8", "no-cache", "Accept-Encoding",
       ""},
      {"/some/client/route", "gzip", "", 200, "GZ-INDEX", "gzip", "text/html; charset=utf-8", "no-cache",
       "Accept-Encoding", ""},
      {"/assets/element-plus.js", "gzip", "", 200, "not hashed", "", "text/javascript; charset=utf-8", "", "",
       "bytes"},
      {"/assets/logo-0123abc.svg", "gzip", "", 200, "seven characters", "", "image/svg+xml", "", "", "bytes"},
      {"/img/logo-0123abcd.png", "gzip", "", 200, "not in assets", "", "image/png", "", "", "bytes"},
      {"/hello.txt", "gzip", "", 200, "hello, world", "", "text/plain; charset=utf-8", "", "", "bytes"},
      {"/app.js", "gzip", "", 200, "console.log(1)", "", "text/javascript; charset=utf-8", "", "", "bytes"},
      {"/docs/", "gzip", "", 200, "<p>docs</p>", "", "text/html; charset=utf-8", "no-cache", "", "bytes"},
  };
  for (const auto& k : cases) {
    HeaderList h;
    if (!k.accept.empty()) h.emplace_back("Accept-Encoding", k.accept);
    if (!k.range.empty()) h.emplace_back("Range", k.range);
    Request req;
    req.method = "GET";
    // The target is used as the path without decoding, so the table must hold no percent escapes
    // or queries.
    req.target = req.path = k.target;
    req.headers = h;
    Response res;
    Ctx c(req, res);
    // Fallback is on for the whole table, which lets /some/client/route end at index.html and then
    // at its gzip sibling.
    ServeFile(c, root_.string(), req.path, true);
    std::string body(res.Body());
    if (res.file) {
      body.resize(res.file->length);
      ssize_t n =
          ::pread(res.file->file->fd(), body.data(), body.size(), static_cast<off_t>(res.file->offset));
      body.resize(n < 0 ? 0 : static_cast<size_t>(n));
    }
    std::string what = k.target + " [" + k.accept + "] " + k.range;
    EXPECT_EQ(res.status, k.status) << what;
    EXPECT_EQ(body, k.body) << what;
    EXPECT_EQ(res.Header("Content-Encoding"), k.encoding) << what;
    EXPECT_EQ(res.Header("Content-Type"), k.type) << what;
    EXPECT_EQ(res.Header("Cache-Control"), k.cache) << what;
    EXPECT_EQ(res.Header("Vary"), k.vary) << what;
    EXPECT_EQ(res.Header("Accept-Ranges"), k.accept_ranges) << what;
  }

  // Revalidation of index.html keeps the headers that decide caching.
  auto first = Serve("/", {{"Accept-Encoding", "gzip"}});
  // Repeats the request with the date from the compressed answer. Caches update stored headers
  // from a 304, so the caching headers must match those of the full answer.
  auto again = Serve("/", {{"Accept-Encoding", "gzip"},
                           {"If-Modified-Since", std::string(first.raw.Header("Last-Modified"))}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.raw.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(again.raw.Header("Vary"), "Accept-Encoding");
}

TEST(HTTPDateTest, RoundTrip) {
  EXPECT_EQ(FormatHTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  int64_t t = 0;
  ASSERT_TRUE(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT", &t));
  EXPECT_EQ(t, 1136214245);
  // This is the older date form with a full weekday name and a two-digit year; "06" must be read
  // as 2006 to give the same instant.
  ASSERT_TRUE(ParseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT", &t));
  EXPECT_EQ(t, 1136214245);
  EXPECT_FALSE(ParseHTTPDate("yesterday", &t));
}

}  // namespace
}  // namespace http
