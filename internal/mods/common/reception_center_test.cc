// Reception centres: the pattern with two not-found texts, plus the check-in code image
// and the check of a scanned code.
#include "internal/mods/common/schema/reception_center.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/mods/testing/conformance.h"

// PUT and DELETE answer not_found_write; the other routes answer not_found.
QUENDO_RESOURCE_CONFORMANCE(ReceptionCenter,
                            {.prefix = "reception_center",
                             .schema = &common::schema::ReceptionCenter::Describe(),
                             .not_found = "ReceptionCenter not found",
                             .not_found_write = "recep not found",
                             .body = R"({"name":"南京售楼处","introduce":"近地铁","areaId":4,)"
                                     R"("status":"open"})"});

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Runs each test once per database engine. SetUp obtains the server for the engine and empties the
// centre table, so tests start without centres; the fixture does not free s_.
class ReceptionCenterTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QUENDO_MODULE_SERVER(GetParam(), s_);
    s_->Clear(common::schema::ReceptionCenter::Describe());
  }
  // Posts a centre and returns its id, or 0 when the request fails. The check is an EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  uint64_t Create(const std::string& body = R"({"name":"c","areaId":1,"status":"open"})") {
    auto a = s_->Do("POST", "/api/v1/reception_center", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.data().at("id").to_number<uint64_t>() : 0;
  }
  // The code image of the centre, decoded from the answer's Base64.
  std::string Image(uint64_t id) {
    auto a = s_->Do("GET", "/api/v1/reception_center/qr_code/" + std::to_string(id));
    EXPECT_EQ(a.status, 200) << a.body;
    // A failed answer has no image string to decode, so the caller gets an empty string.
    if (a.status != 200) return {};
    std::string b64(a.data().as_string());
    EXPECT_EQ(b64.size() % 4, 0u);
    EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << "standard alphabet, no line breaks, no data-URL prefix";
    // Every four Base64 characters give three bytes. For example, "QUJDRA==" has 8 characters, so
    // the buffer is 6 bytes and the decoder returns 6; pad is 8 - 6 = 2, which leaves the 4 bytes
    // "ABCD".
    std::string out(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    EXPECT_GE(n, 0);
    const size_t pad = b64.size() - (b64.find_last_not_of('=') + 1);
    out.resize(static_cast<size_t>(std::max(n, 0)) - pad);  // the decoder counts padding as zero bytes
    return out;
  }
  modtest::Server* s_ = nullptr;
};

// Reads four bytes, most significant first: 00 00 01 00 gives 256. The caller must make sure that
// at + 3 lies inside b. The cast through unsigned char keeps a byte such as 0xff from being
// sign-extended where char is signed.
uint32_t BigEndian(const std::string& b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The text zbarimg reads from a PNG; empty when it reads none.
std::string Zbar(const std::string& png) {
  // The process id separates test processes running at once, and the counter separates calls
  // within one process.
  static int n = 0;
  fs::path path = fs::temp_directory_path() /
                  ("quendo-rc-" + std::to_string(getpid()) + "-" + std::to_string(++n) + ".png");
  // The temporary stream is closed at the end of this statement, so the whole image is on disk
  // before zbarimg opens it.
  std::ofstream(path, std::ios::binary) << png;
  std::string out;
  if (FILE* f = popen(("zbarimg --raw -q '" + path.string() + "' 2>/dev/null").c_str(), "r")) {
    char buf[256];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    pclose(f);
  }
  fs::remove(path);
  // zbarimg ends its text with a newline, which must go for the exact comparisons below.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_P(ReceptionCenterTest, CodeImageNamesTheCentre) {
  // A missing zbarimg skips the test on a developer's machine but fails it in CI, where a skip
  // could go unnoticed.
  if (std::system("zbarimg --version >/dev/null 2>&1") != 0) {
    if (dbtest::InCI()) FAIL() << "zbarimg is not installed";
    GTEST_SKIP() << "zbarimg is not installed";
  }
  uint64_t id = Create();
  std::string png = Image(id);
  // The PNG signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
  // so the next chunk starts at 33. Width is at 16, height at 20 and colour type at 25; the
  // palette's length is at 33, its type at 37 and its colours at 41.
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian(png, 16), 256u);
  EXPECT_EQ(BigEndian(png, 20), 256u);
  EXPECT_EQ(png[25], 3) << "indexed colour";
  ASSERT_EQ(png.substr(37, 4), "PLTE");
  EXPECT_EQ(BigEndian(png, 33), 6u) << "two palette entries";
  // The explicit length 6 is needed because the literal holds zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(png.substr(41, 6), std::string("\xff\xff\xff\x00\x00\x00", 6)) << "white, then black";
  EXPECT_EQ(Zbar(png), "checkin:reception_center_id=" + std::to_string(id));

  // The same bytes on every call; name, status and area do not enter the code.
  EXPECT_EQ(Image(id), png);
  // Changes every field named above, so that the comparison after it shows the image depends on
  // none of them.
  ASSERT_EQ(s_->Do("PUT", "/api/v1/reception_center/" + std::to_string(id),
                   R"({"name":"renamed","areaId":9,"status":"closed"})")
                .status,
            200);
  EXPECT_EQ(Image(id), png);
  uint64_t other = Create();
  std::string other_png = Image(other);
  EXPECT_NE(other_png, png);
  EXPECT_EQ(Zbar(other_png), "checkin:reception_center_id=" + std::to_string(other));
}

// Checks the whole error body for a deleted id and for one that was never created. Reading a
// centre, its code image and the code check share one text; PUT and DELETE use the other.
TEST_P(ReceptionCenterTest, NotFoundTextsPerRoute) {
  uint64_t deleted = Create();
  ASSERT_EQ(s_->Do("DELETE", "/api/v1/reception_center/" + std::to_string(deleted)).status, 200);
  for (const std::string& id : {std::to_string(deleted), std::string("4294967295")}) {
    SCOPED_TRACE(id);
    struct Case {
      std::string method, path, body, detail;
    } cases[] = {
        {"GET", "/" + id, "", "ReceptionCenter not found"},
        {"GET", "/qr_code/" + id, "", "ReceptionCenter not found"},
        {"POST", "/qr_code", R"({"customer_id":1,"reception_center_id":)" + id + "}",
         "ReceptionCenter not found"},
        {"PUT", "/" + id, "{}", "recep not found"},
        {"DELETE", "/" + id, "", "recep not found"},
    };
    for (const auto& c : cases) {
      auto a = s_->Do(c.method, "/api/v1/reception_center" + c.path, c.body);
      EXPECT_EQ(a.body, R"({"success":false,"error":{"id":"not_found","code":404,"detail":")" + c.detail +
                            R"(","status":"Not Found"}})")
          << c.method << " " << c.path;
    }
  }
  // An id that is not a number is answered with 500, not with the 404 of an unknown centre.
  auto bad = s_->Do("GET", "/api/v1/reception_center/qr_code/abc");
  EXPECT_EQ(bad.status, 500) << bad.body;
}

// Only the centre has to exist: customer_id may be 0, absent or the largest 64-bit value.
// Negative, fractional and quoted ids fail while the body is parsed, before any lookup.
TEST_P(ReceptionCenterTest, CheckBody) {
  const std::string id = std::to_string(Create());
  struct Case {
    std::string body;
    int status;
    std::string detail_prefix;
  } cases[] = {
      {R"({"customer_id":1,"reception_center_id":)" + id + "}", 200, ""},
      {R"({"customer_id":0,"reception_center_id":)" + id + "}", 200, ""},
      {R"({"customer_id":18446744073709551615,"reception_center_id":)" + id + "}", 200, ""},
      {R"({"reception_center_id":)" + id + "}", 200, ""},
      {R"({"customer_id":5})", 404, "ReceptionCenter not found"},  // absent id counts as 0
      {"{}", 404, "ReceptionCenter not found"},
      {R"({"customer_id":-1,"reception_center_id":)" + id + "}", 400, "Failed to parse json: "},
      {R"({"customer_id":1,"reception_center_id":-)" + id + "}", 400, "Failed to parse json: "},
      {R"({"customer_id":1,"reception_center_id":1.5})", 400, "Failed to parse json: "},
      {R"({"customer_id":1,"reception_center_id":")" + id + "\"}", 400, "Failed to parse json: "},
      {"", 400, "Failed to parse json: "},
      {"not json", 400, "Failed to parse json: "},
  };
  for (const auto& c : cases) {
    auto a = s_->Do("POST", "/api/v1/reception_center/qr_code", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, R"({"success":true})");
    } else {
      // Only the start of the detail is compared, which leaves the parser's own wording after the
      // prefix free to change.
      EXPECT_TRUE(a.detail().starts_with(c.detail_prefix)) << c.body << " -> " << a.detail();
    }
  }
  // Nothing is recorded by a check.
  auto rows = dbx::Query(s_->db, util::Background()).Model(common::schema::SignIn::Describe()).Count();
  // The count is dereferenced next, so a failed query must end the test here.
  ASSERT_TRUE(rows.ok()) << rows.err().Message();
  EXPECT_EQ(*rows, 0);
}

// The engine's name becomes the suffix of each test's name, so it must be unique and hold only
// characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Engines, ReceptionCenterTest, ::testing::ValuesIn(dbtest::Engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
