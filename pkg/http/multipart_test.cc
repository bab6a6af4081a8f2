/*
 * Runs the reader over literal request bodies and checks both what it accepts and how it refuses.
 * Two tables drive most of it: one pairs a Content-Type and body with the parts expected back, the
 * other with the exact error text. Smaller tests cover a part limit that is met exactly, an
 * unbounded header line limit, lookup by field name and the reduction of file names. Parsed parts
 * view the body, so each test that reads parts keeps its body alive while the Form is in use.
 */
#include "pkg/http/multipart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Expected values are owned strings and compare by length, so binary content with NUL bytes is
// checked in full. Rows fill the fields by position, so a reordered or inserted field changes the
// meaning of each row below.
struct WantPart {
  std::string name;
  bool has_filename;
  std::string raw_filename;
  std::string filename;
  std::string content_type;
  std::string data;
};

// The row owns the body that the parsed Form views. The table must therefore outlive the Form made
// from it, which holds because the Form is local to one loop pass.
struct GoodCase {
  const char* label;
  std::string content_type;
  std::string body;
  std::vector<WantPart> want;
};

// The boundary itself starts with dashes, and each delimiter line in the body puts two more in
// front of it. The reader must match the whole run, not stop at the first "--".
const std::string kCurlBoundary = "------------------------d74496d66958873e";
// The s suffix is what keeps all 16 bytes: built from a plain char pointer, the string would end
// at the first NUL, after 8. The CR LF inside does not end the content, because the delimiter
// search needs "\r\n--" and the boundary after it.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;  // binary, with NUL and CR LF

TEST(MultipartTest, ReadsWellFormedBodies) {
  // In the quoted boundary row, "--a b:cX" only begins like a delimiter, so it is preamble before
  // the opening line and content after it. "-y" is neither a close nor padding, and "\n--a b:c"
  // lacks the CR, so both stay in the first part too. In the filename* row, Latin-1 %E9 becomes
  // the two bytes c3 a9, while the UTF-8 escapes e2 82 AC are kept as decoded. "C:\Users" keeps
  // its backslashes because none stands before a quote or another backslash.
  const std::vector<GoodCase> cases = {
      {"curl -F file=@a.png -F note=hi",
       "multipart/form-data; boundary=" + kCurlBoundary,
       "--" + kCurlBoundary + "\r\n" +
           "Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" +
           kPNG + "\r\n--" + kCurlBoundary + "\r\n" +
           "Content-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--" + kCurlBoundary + "--\r\n",
       {{"file", true, "a.png", "a.png", "image/png", kPNG}, {"note", false, "", "", "", "hi"}}},
      {"browser: raw UTF-8 name, empty file input",
       "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"\xe7\x85\xa7\xe7\x89\x87.jpg\"\r\n"
       "Content-Type: image/jpeg\r\n\r\nJPEG\r\n"
       "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
       "Content-Disposition: form-data; name=\"other\"; filename=\"\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n\r\n"
       "------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n",
       {{"file", true, "\xe7\x85\xa7\xe7\x89\x87.jpg", "\xe7\x85\xa7\xe7\x89\x87.jpg", "image/jpeg", "JPEG"},
        {"other", true, "", "", "application/octet-stream", ""}}},
      {"quoted boundary, preamble, padding, epilogue, near-delimiters in content",
       "Multipart/Form-Data ; charset=utf-8; boundary=\"a b:c\" ;",
       "preamble --a b:c\r\n--a b:cX not a boundary\r\n--a b:c \t\r\n"
       "Content-Disposition: form-data; name=v\r\n\r\n"
       "x\r\n--a b:cX\r\n--a b:c-y\n--a b:c\r\n\r\n--a b:c  \r\n"
       "content-disposition: FORM-DATA ; NAME = \"w\" ;\r\n\r\n\r\n--a b:c--epilogue\r\n--a b:c\r\n",
       {{"v", false, "", "", "", "x\r\n--a b:cX\r\n--a b:c-y\n--a b:c\r\n"}, {"w", false, "", "", "", ""}}},
      {"filename* wins over filename; escapes; Windows paths kept raw",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"rates.png\"; "
       "filename*=UTF-8''%e2%82%AC%20rates.png\r\n\r\n1\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"g\"; filename*=iso-8859-1'fr'%E9t%E9.txt\r\n\r\n2\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"a\\\"b\"; filename=\"x\\\"y\\\\..\\\\z.png\"\r\n\r\n3\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"h\"; filename=\"C:\\Users\\me\\a.png\"\r\n\r\n4\r\n"
       "--XyZ--",
       {{"f", true, "\xe2\x82\xac rates.png", "\xe2\x82\xac rates.png", "", "1"},
        {"g", true, "\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt", "", "2"},
        {"a\"b", true, "x\"y\\..\\z.png", "z.png", "", "3"},
        {"h", true, "C:\\Users\\me\\a.png", "a.png", "", "4"}}},
      {"bare LF line endings, chosen by the opening line",
       "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"file\"; filename=\"../up.txt\"\n\nline1\r\nline2\n--b\n"
       "Content-Disposition: form-data; name=\"n\"\n\nv\n--b--\n",
       {{"file", true, "../up.txt", "up.txt", "", "line1\r\nline2"}, {"n", false, "", "", "", "v"}}},
      {"a form without parts", "multipart/form-data; boundary=b", "--b--\r\n", {}},
      {"longest boundary (70)",
       "multipart/form-data; boundary=" + std::string(70, 'q'),
       "--" + std::string(70, 'q') + "\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n--" +
           std::string(70, 'q') + "--",
       {{"k", false, "", "", "", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Default options leave bare_lf on, which the row with LF line endings depends on.
    auto parsed = multipart::Parse(c.content_type, c.body, {});
    // An ASSERT leaves the whole test, so the result is never dereferenced after an error; rows
    // after a failing one do not run.
    ASSERT_TRUE(parsed.ok()) << parsed.err().Message();
    const multipart::Form& form = *parsed;
    // Equal sizes keep the indexing below in range. For the form without parts this is the entire
    // check, since the loop body never runs.
    ASSERT_EQ(form.parts.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& got = form.parts[i];
      const auto& want = c.want[i];
      EXPECT_EQ(got.name, want.name) << i;
      EXPECT_EQ(got.has_filename, want.has_filename) << i;
      EXPECT_EQ(got.raw_filename, want.raw_filename) << i;
      EXPECT_EQ(got.filename, want.filename) << i;
      EXPECT_EQ(got.content_type, want.content_type) << i;
      EXPECT_EQ(got.data, want.data) << i;
      // Content is a view into the body, not a copy.
      EXPECT_TRUE(got.data.data() >= c.body.data() && got.data.data() <= c.body.data() + c.body.size()) << i;
    }
  }
}

// Wraps header lines, given without a final line end, as the only part of a CRLF body. OnePart("H:
// v") gives "--b", "H: v", a blank line, "x" and "--b--". The boundary is fixed, so the
// Content-Type must name b for the body to be read.
std::string OnePart(const std::string& headers, const std::string& content = "x") {
  return "--b\r\n" + headers + "\r\n\r\n" + content + "\r\n--b--\r\n";
}

// The options come last and have a default, so only rows that test a limit or strict line endings
// need to name them.
struct BadCase {
  const char* label;
  std::string content_type;
  std::string body;
  std::string error;
  multipart::Options opts = {};
};

// Each row breaks one rule and is otherwise well formed up to that point, because the reader
// reports the first problem it meets. Content-Type faults are found before the body is looked at.
TEST(MultipartTest, RefusesMalformedInputWithItsReason) {
  const std::string ct = "multipart/form-data; boundary=b";
  const std::string cd = "Content-Disposition: form-data; name=\"a\"";
  multipart::Options small;
  // The plain disposition line is 40 bytes and fits in 48. Adding the 40-character file name makes
  // it 93, so no line end turns up in the 50-byte window (48 plus CR LF).
  small.max_header_line = 48;
  // The blank line that ends the headers is not counted, so it takes a third real header, X-A, to
  // pass this limit.
  small.max_headers = 2;
  small.max_parts = 2;
  multipart::Options strict_lines;
  strict_lines.bare_lf = false;
  // Input that stops at or right after a boundary lacks its close delimiter; input that stops
  // inside headers or content is truncated. A raw NUL fails the header line check before any
  // parameter is parsed, hence "malformed part header", whereas %00 is plain text there and fails
  // only when filename* is decoded.
  const std::vector<BadCase> cases = {
      {"not multipart", "text/plain; boundary=b", OnePart(cd),
       "multipart: Content-Type is not multipart/form-data"},
      {"mixed is not a form", "multipart/mixed; boundary=b", OnePart(cd),
       "multipart: Content-Type is not multipart/form-data"},
      {"no boundary", "multipart/form-data", OnePart(cd), "multipart: no boundary in Content-Type"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", OnePart(cd),
       "multipart: no boundary in Content-Type"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'q'), OnePart(cd),
       "multipart: boundary longer than 70 characters"},
      {"boundary ends in space", "multipart/form-data; boundary=\"b \"", OnePart(cd),
       "multipart: boundary ends in a space"},
      {"two boundaries", "multipart/form-data; boundary=b; boundary=c", OnePart(cd),
       "multipart: duplicate boundary in Content-Type"},
      {"unterminated quote", "multipart/form-data; boundary=\"b", OnePart(cd),
       "multipart: malformed Content-Type parameters"},
      {"empty body", ct, "", "multipart: no opening boundary line"},
      {"boundary absent from body", ct, "--c\r\n" + cd + "\r\n\r\nx\r\n--c--\r\n",
       "multipart: no opening boundary line"},
      {"bare LF refused when disabled", ct, "--b\n" + cd + "\n\nx\n--b--\n",
       "multipart: boundary line ends in a bare LF", strict_lines},
      {"ends after a delimiter line", ct, "--b\r\n" + cd + "\r\n\r\nx\r\n--b\r\n",
       "multipart: missing close delimiter"},
      {"ends at the boundary text", ct, "--b\r\n" + cd + "\r\n\r\nx\r\n--b",
       "multipart: missing close delimiter"},
      {"only the opening line", ct, "--b", "multipart: missing close delimiter"},
      {"cut inside content", ct, "--b\r\n" + cd + "\r\n\r\nhalf a fi", "multipart: truncated body"},
      {"cut inside headers", ct, "--b\r\nContent-Disposition: form-da", "multipart: truncated body"},
      {"cut before the blank line", ct, "--b\r\n" + cd + "\r\n", "multipart: truncated body"},
      {"header line too long", ct, OnePart(cd + "; filename=\"" + std::string(40, 'n') + "\""),
       "multipart: part header line longer than 48 bytes", small},
      {"too many headers", ct, OnePart(cd + "\r\nContent-Type: text/plain\r\nX-A: 1"),
       "multipart: part has more than 2 headers", small},
      {"too many parts", ct,
       "--b\r\n" + cd + "\r\n\r\n1\r\n--b\r\n" + cd + "\r\n\r\n2\r\n--b\r\n" + cd + "\r\n\r\n3\r\n--b--",
       "multipart: more than 2 parts", small},
      {"header without colon", ct, OnePart(cd + "\r\nbroken"), "multipart: malformed part header"},
      {"folded header", ct, OnePart(cd + "\r\n  ; filename=\"a\""), "multipart: malformed part header"},
      {"NUL in a header", ct, OnePart(cd + "; filename=\"a\0.png\""s), "multipart: malformed part header"},
      {"bare LF inside a CRLF body's header", ct, OnePart(cd + "\nContent-Type: text/plain"),
       "multipart: malformed part header"},
      {"two Content-Types", ct, OnePart(cd + "\r\nContent-Type: a/b\r\nContent-Type: c/d"),
       "multipart: malformed part header"},
      {"no Content-Disposition", ct, OnePart("Content-Type: text/plain"),
       "multipart: bad Content-Disposition: missing"},
      {"attachment", ct, OnePart("Content-Disposition: attachment; name=\"a\""),
       "multipart: bad Content-Disposition: not form-data"},
      {"no name", ct, OnePart("Content-Disposition: form-data; filename=\"a.png\""),
       "multipart: bad Content-Disposition: no name parameter"},
      {"bare form-data", ct, OnePart("Content-Disposition: form-data"),
       "multipart: bad Content-Disposition: no name parameter"},
      {"duplicate filename", ct, OnePart(cd + "; filename=a; FileName=b"),
       "multipart: bad Content-Disposition: duplicate parameter"},
      {"duplicate header", ct, OnePart(cd + "\r\n" + cd),
       "multipart: bad Content-Disposition: duplicate header"},
      {"unterminated name", ct, OnePart("Content-Disposition: form-data; name=\"a"),
       "multipart: bad Content-Disposition: malformed parameters"},
      {"parameter without value", ct, OnePart("Content-Disposition: form-data; name"),
       "multipart: bad Content-Disposition: malformed parameters"},
      {"unknown charset", ct, OnePart(cd + "; filename*=KOI8-R''a.txt"),
       "multipart: bad Content-Disposition: bad filename*"},
      {"bad percent escape", ct, OnePart(cd + "; filename*=UTF-8''a%2"),
       "multipart: bad Content-Disposition: bad filename*"},
      {"percent-encoded NUL", ct, OnePart(cd + "; filename*=UTF-8''a.php%00.png"),
       "multipart: bad Content-Disposition: bad filename*"},
      {"no language quote", ct, OnePart(cd + "; filename*=UTF-8'a.txt"),
       "multipart: bad Content-Disposition: bad filename*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto form = multipart::Parse(c.content_type, c.body, c.opts);
    ASSERT_FALSE(form.ok());
    // The full message is compared, so a refusal for the wrong reason fails too, and rewording an
    // error in the reader means changing its rows here.
    EXPECT_EQ(form.err().Message(), c.error);
  }
}

// The limit is checked only when another part is about to start. After the second part "--b--"
// ends the parse first, so two parts pass with a limit of two.
TEST(MultipartTest, PartLimitCountsExactly) {
  multipart::Options opts;
  opts.max_parts = 2;
  const std::string cd = "Content-Disposition: form-data; name=\"a\"";
  const std::string body = "--b\r\n" + cd + "\r\n\r\n1\r\n--b\r\n" + cd + "\r\n\r\n2\r\n--b--";
  auto form = multipart::Parse("multipart/form-data; boundary=b", body, opts);
  ASSERT_TRUE(form.ok()) << form.err().Message();
  EXPECT_EQ(form->parts.size(), 2u);
}

TEST(MultipartTest, HeaderLineLimitMayBeUnbounded) {
  multipart::Options opts;
  // The reader adds the line end's 2 bytes to this limit. Unless it is first capped by the body
  // size, SIZE_MAX + 2 wraps to 1, and a one-byte window can never hold CR LF.
  opts.max_header_line = SIZE_MAX;
  // The body is a string literal, which lives for the whole program. A temporary std::string here
  // would leave the views read below dangling.
  auto form = multipart::Parse("multipart/form-data; boundary=b",
                               "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--b--", opts);
  ASSERT_TRUE(form.ok()) << form.err().Message();
  EXPECT_EQ(form->Value("a"), "v");
  // The capped window is larger than what remains of the body, so a missing line end is reported
  // as truncation and not as a line that is too long.
  EXPECT_EQ(multipart::Parse("multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-da", opts)
                .err()
                .Message(),
            "multipart: truncated body");
}

TEST(MultipartTest, FileAndValueLookups) {
  // The order matters: "file" first appears without a file name, so File must skip it, and "title"
  // first appears with one, so Value must skip that. The second upload, two.png, shows that the
  // first match wins.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nnot a file\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one.png\"\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"two.png\"\r\n\r\n2\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"title\"; filename=\"t.txt\"\r\n\r\nfile\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n--b--\r\n";
  auto parsed = multipart::Parse("multipart/form-data; boundary=b", body, {});
  ASSERT_TRUE(parsed.ok());
  const multipart::Form& form = *parsed;
  const multipart::Part* f = form.File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "one.png");
  EXPECT_EQ(f->data, "1");
  EXPECT_EQ(form.File("missing"), nullptr);
  EXPECT_EQ(form.File("File"), nullptr);  // field names are case-sensitive
  EXPECT_EQ(form.Value("file"), "not a file");
  EXPECT_EQ(form.Value("title"), "hello");
  // An absent field gives nullopt, which keeps it distinct from a field sent with empty content.
  EXPECT_EQ(form.Value("missing"), std::nullopt);
}

TEST(MultipartTest, LastPathElement) {
  // The cut is after the last separator of either kind: in "a/" it falls at index 2, the end of
  // the string, leaving "". Names without a separator, including "." and "..", come back
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x/y/z.png", "z.png"},
      {"..\\z.png", "z.png"},
      {"../z.png", "z.png"},
      {"C:\\dir\\a.png", "a.png"},
      {"z.png", "z.png"},
      {"..", ".."},
      {".", "."},
      {"", ""},
      {"a/", ""},
      {"/", ""},
      {"a\\..", ".."},
      {"x/.hidden", ".hidden"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(multipart::LastPathElement(in), want) << in;
}

}  // namespace
