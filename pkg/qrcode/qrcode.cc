#include "pkg/qrcode/qrcode.h"

#include <png.h>
#include <qrencode.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace qrcode {
namespace {

constexpr int kRowBytes = kImageSize / 8;

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void Append(png_structp p, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
}
void Flush(png_structp) {}

struct ErrorText {
  char text[128];
};
void OnError(png_structp p, png_const_charp msg) {
  auto* e = static_cast<ErrorText*>(png_get_error_ptr(p));
  std::snprintf(e->text, sizeof e->text, "%s", msg);
  png_longjmp(p, 1);
}
void OnWarning(png_structp, png_const_charp) {}

// libpng reports failures by longjmp back into this function, so nothing here has a
// destructor to skip; out only grows inside the write callback, which always returns.
bool WritePNG(const uint8_t* pixels, std::string* out, ErrorText* err) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, OnError, OnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, Append, Flush);
  png_set_IHDR(png, info, kImageSize, kImageSize, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
  png_set_PLTE(png, info, palette, 2);
  // Fixed settings keep the bytes the same on every call. Unfiltered rows suit a
  // two-colour image of long runs; level 9 made the image a few bytes smaller at about
  // 1.6 times the cost, and the small memory level keeps zlib's state for an 8 KiB image
  // off mmap, whose page faults cost more than the compression.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 6);
  png_set_compression_mem_level(png, 5);
  std::array<png_bytep, kImageSize> rows;
  for (int y = 0; y < kImageSize; ++y) rows[y] = const_cast<png_bytep>(pixels + y * kRowBytes);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

errors::Result<std::string> Encode(std::string_view text) {
  if (text.empty()) return errors::Errorf("qrcode: empty text");
  if (text.find('\0') != std::string_view::npos) return errors::Errorf("qrcode: text holds a NUL byte");
  const std::string ctext(text);
  errno = 0;
  // The hint QR_MODE_8 only rules out Kanji: the text is still split into numeric,
  // alphanumeric and byte segments, whichever is shortest.
  std::unique_ptr<QRcode, QRFree> code(QRcode_encodeString(ctext.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) {
    if (errno == ERANGE) return errors::Errorf("qrcode: text too long for a QR code");
    return errors::Errorf("qrcode: encoding failed: {}", std::strerror(errno));
  }
  const int width = code->width;
  const int w = width + 2 * kQuietZone;
  std::array<int, kImageSize> module;  // symbol module of each pixel column/row, -1 in the quiet zone
  for (int x = 0; x < kImageSize; ++x) {
    const int m = x * w / kImageSize - kQuietZone;
    module[x] = (m >= 0 && m < width) ? m : -1;
  }
  std::vector<uint8_t> pixels(kRowBytes * kImageSize, 0);  // palette index 0: white
  // Pixel rows of one module row are alike: draw the first, copy it to the others.
  for (int y = 0; y < kImageSize; ++y) {
    if (module[y] < 0) continue;
    uint8_t* row = pixels.data() + y * kRowBytes;
    if (y > 0 && module[y] == module[y - 1]) {
      std::memcpy(row, row - kRowBytes, kRowBytes);
      continue;
    }
    const unsigned char* src = code->data + module[y] * width;
    for (int x = 0; x < kImageSize; ++x) {
      if (module[x] >= 0 && (src[module[x]] & 1)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  std::string out;
  out.reserve(1024);
  ErrorText err{};
  if (!WritePNG(pixels.data(), &out, &err)) {
    return errors::Errorf("qrcode: writing the PNG failed: {}", err.text[0] ? err.text : "out of memory");
  }
  return out;
}

errors::Result<std::string> GenerateStoreQR(uint64_t id) {
  return Encode(fmt::format("checkin:reception_center_id={}", id));
}

}  // namespace qrcode
