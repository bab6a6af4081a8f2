/*
 * Checks the QR images from the outside, without reusing the encoder's drawing code. Decode
 * unpacks a PNG into one palette index per pixel, which the main test compares with the expected
 * grid of modules, while ChunkTypes walks the raw bytes to see which chunks were written. Zbar
 * hands the same bytes to an external reader to confirm the text, where that tool is installed.
 * The remaining tests cover distinct ids and the texts Encode refuses.
 */
#include "pkg/qrcode/qrcode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Image {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  std::vector<std::array<int, 3>> palette;
  // Once Decode succeeds it holds width × height entries, with pixel (x, y) at y × width + x.
  std::vector<uint8_t> index;  // palette index per pixel, row by row
};

// Read cursor handed to libpng; it borrows the string, which must outlive the decoding.
struct Reader {
  const std::string* data;
  size_t pos;
};

void ReadFromString(png_structp p, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(p));
  // png_error doesn't return: it jumps to the setjmp in Decode, so the copy below never runs past
  // the string.
  if (r->pos + n > r->data->size()) png_error(p, "read past the end");
  std::memcpy(out, r->data->data() + r->pos, n);
  r->pos += n;
}

// Reads an indexed PNG with libpng's own decoder; false when libpng refuses it.
bool Decode(const std::string& bytes, Image* img) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Reader reader{&bytes, 0};
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, ReadFromString);
  png_read_info(png, info);
  png_get_IHDR(png, info, &img->width, &img->height, &img->bit_depth, &img->color_type, nullptr, nullptr,
               nullptr);
  png_colorp plte = nullptr;
  int n = 0;
  if (png_get_PLTE(png, info, &plte, &n) & PNG_INFO_PLTE) {
    for (int i = 0; i < n; ++i) img->palette.push_back({plte[i].red, plte[i].green, plte[i].blue});
  }
  // Must come before png_read_update_info. Otherwise a 256-pixel row would arrive as 32 packed
  // bytes and not fill the byte-per-pixel buffer below. Values aren't scaled, so they stay palette
  // indices 0 and 1.
  png_set_packing(png);  // one byte per pixel index
  png_read_update_info(png, info);
  img->index.assign(size_t{img->width} * img->height, 0);
  // The row pointers point into index, which must not be resized until reading is done.
  for (png_uint_32 y = 0; y < img->height; ++y) rows.push_back(img->index.data() + y * img->width);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Starts behind the 8-byte signature. A chunk is a 4-byte big-endian length, a 4-byte type, the
// data and a 4-byte CRC, hence 12 + len: IHDR with 13 data bytes moves pos from 8 to 33.
std::vector<std::string> ChunkTypes(const std::string& png) {
  std::vector<std::string> types;
  for (size_t pos = 8; pos + 8 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + pos);
    const size_t len = (size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    types.emplace_back(png.substr(pos + 4, 4));
    pos += 12 + len;
  }
  return types;
}

// The text zbarimg reads from the image; nullopt when zbarimg is not installed.
std::optional<std::string> Zbar(const std::string& png, const std::string& tag) {
  if (std::system("zbarimg --version >/dev/null 2>&1") != 0) return std::nullopt;
  // Process id and tag keep parallel runs and successive cases from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("qrcode_test_" + std::to_string(getpid()) + "_" + tag + ".png");
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // zbarimg opens it.
  std::ofstream(path, std::ios::binary) << png;
  std::string out;
  if (FILE* f = popen(("zbarimg --raw -q '" + path.string() + "' 2>/dev/null").c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  std::filesystem::remove(path);
  return out;
}

// Only the exact value "true" counts. It decides whether a missing zbarimg fails the test or
// merely skips it.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

TEST(QRCodeTest, StoreCodeImageAndContent) {
  // "checkin:reception_center_id=" takes byte mode and the id's digits numeric mode, which
  // for every id up to 20 digits fits version 3 at level M: 29 modules, 37 with the quiet zone.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0"},
      {7, "7"},
      {12, "12"},
      {4294967295u, "4294967295"},
      {18446744073709551615u, "18446744073709551615"},
  };
  constexpr int kW = 37;
  bool zbar_missing = false;
  for (const auto& [id, digits] : cases) {
    SCOPED_TRACE(digits);
    auto made = qrcode::GenerateStoreQR(id);
    ASSERT_TRUE(made.ok()) << made.err().Message();
    const std::string& png = *made;

    Image img;
    ASSERT_TRUE(Decode(png, &img));
    EXPECT_EQ(img.width, 256u);
    EXPECT_EQ(img.height, 256u);
    EXPECT_EQ(img.color_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(img.bit_depth, 1);
    EXPECT_EQ(img.palette, (std::vector<std::array<int, 3>>{{255, 255, 255}, {0, 0, 0}}));
    // No timestamp or other chunk that could differ between calls.
    const auto chunks = ChunkTypes(png);
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[0], "IHDR");
    EXPECT_EQ(chunks[1], "PLTE");
    EXPECT_EQ(chunks.back(), "IEND");
    // The bound leaves out the last chunk, already checked as IEND.
    for (size_t i = 2; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT");

    // Nearest-module sampling: every pixel shows its module floor(x*W/256), floor(y*W/256);
    // the quiet zone is white and the top-left finder's corner, ring and core read right.
    std::vector<int> module(kW * kW, -1);
    bool uniform = true;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        // Columns 0 to 27 fall in the quiet zone, as 27 × 37 / 256 gives 3, and column 28 gives 4,
        // the symbol's first module. Column 255 gives 36, the last.
        const int m = (y * kW / 256) * kW + (x * kW / 256);
        const int v = img.index[y * 256 + x];
        // The first pixel seen sets the module's colour and the others must agree. One flag
        // collects the result, so a bad image gives a single failure instead of thousands.
        if (module[m] < 0) module[m] = v;
        uniform = uniform && module[m] == v;
      }
    }
    EXPECT_TRUE(uniform) << "a module spans pixels of both colours";
    for (int my = 0; my < kW; ++my) {
      for (int mx = 0; mx < kW; ++mx) {
        if (mx < 4 || my < 4 || mx >= kW - 4 || my >= kW - 4) {
          EXPECT_EQ(module[my * kW + mx], 0) << mx << "," << my;
        }
      }
    }
    // With the quiet zone taking modules 0 to 3, the finder starts at 4: dark border at 4, light
    // ring at 5, dark core from 6 to 8.
    EXPECT_EQ(module[4 * kW + 4], 1);
    EXPECT_EQ(module[5 * kW + 5], 0);
    EXPECT_EQ(module[7 * kW + 7], 1);

    auto again = qrcode::GenerateStoreQR(id);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, png);

    const auto text = Zbar(png, digits);
    if (!text) {
      // Only noted here, so the image checks still run for the remaining ids.
      zbar_missing = true;
      continue;
    }
    EXPECT_EQ(*text, "checkin:reception_center_id=" + digits + "\n");
  }
  if (zbar_missing) {
    if (InCI()) FAIL() << "zbarimg is not installed (Debian package zbar-tools)";
    GTEST_SKIP()
        << "zbarimg is not installed (Debian package zbar-tools); image checks ran, decoding did not";
  }
}

TEST(QRCodeTest, DifferentIdsGiveDifferentImages) {
  auto a = qrcode::GenerateStoreQR(1);
  // 1 is a prefix of 10, so an id losing its last digit would show up as equal images.
  auto b = qrcode::GenerateStoreQR(10);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(QRCodeTest, TextThatCannotBeEncoded) {
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end after "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "qrcode: empty text"},
      {std::string("a\0b", 3), "qrcode: text holds a NUL byte"},
      {std::string(3000, 'a'), "qrcode: text too long for a QR code"},  // level M holds at most 2331 bytes
  };
  for (const auto& [text, want] : cases) {
    auto png = qrcode::Encode(text);
    ASSERT_FALSE(png.ok()) << want;
    EXPECT_EQ(png.err().Message(), want);
  }
}

}  // namespace
