// Drawing a captcha: a small stroke font of the ten digits, each digit placed with its
// own rotation, shear and scale, the whole picture bent by a wave, noise lines and dots
// on top, written as PNG by libpng.
#include <png.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "pkg/captcha/captcha.h"

namespace captcha {

namespace {

constexpr float kPi = 3.14159265f;

struct Pt {
  float x, y;
};
using Stroke = std::vector<Pt>;
using Glyph = std::vector<Stroke>;

// Points of an elliptic arc from angle a0 to a1 (degrees; 0 is right, 90 is down).
Stroke Arc(float cx, float cy, float rx, float ry, float a0, float a1, int steps) {
  Stroke s;
  for (int i = 0; i <= steps; ++i) {
    float a = (a0 + (a1 - a0) * static_cast<float>(i) / static_cast<float>(steps)) * kPi / 180.f;
    s.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return s;
}

Stroke Join(Stroke a, const Stroke& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The digits in a box 0.6 wide and 1 high, y pointing down.
std::array<Glyph, 10> MakeFont() {
  std::array<Glyph, 10> f;
  f[0] = {Arc(0.3f, 0.5f, 0.27f, 0.47f, 0, 360, 48)};
  // A short steep flag and a foot, so that a turned one never reads as a seven.
  f[1] = {{{0.19f, 0.22f}, {0.33f, 0.02f}, {0.33f, 1.f}}, {{0.1f, 1.f}, {0.56f, 1.f}}};
  f[2] = {Join(Arc(0.3f, 0.3f, 0.26f, 0.27f, -170, 20, 24), {{0.04f, 1.f}, {0.58f, 1.f}})};
  f[3] = {Arc(0.3f, 0.27f, 0.24f, 0.24f, -160, 90, 28), Arc(0.3f, 0.74f, 0.27f, 0.25f, -90, 160, 28)};
  f[4] = {{{0.44f, 1.f}, {0.44f, 0.f}, {0.02f, 0.68f}, {0.58f, 0.68f}}};
  f[5] = {
      Join({{0.54f, 0.02f}, {0.12f, 0.02f}, {0.08f, 0.45f}}, Arc(0.3f, 0.69f, 0.27f, 0.3f, -145, 150, 28))};
  f[6] = {Arc(0.3f, 0.7f, 0.26f, 0.29f, 0, 360, 40), Arc(0.5f, 0.7f, 0.46f, 0.68f, 180, 275, 20)};
  f[7] = {{{0.02f, 0.02f}, {0.58f, 0.02f}, {0.28f, 1.f}}};
  f[8] = {Arc(0.3f, 0.25f, 0.21f, 0.23f, 0, 360, 36), Arc(0.3f, 0.73f, 0.26f, 0.26f, 0, 360, 40)};
  // Nine is six turned half a turn.
  for (const auto& s : f[6]) {
    Stroke t;
    for (auto p : s) t.push_back({0.6f - p.x, 1.f - p.y});
    f[9].push_back(t);
  }
  return f;
}

const std::array<Glyph, 10>& Font() {
  static const std::array<Glyph, 10> font = MakeFont();
  return font;
}

struct Color {
  float r, g, b;
};

class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 3) {}

  void Fill(const std::function<Color(int x, int y)>& f) {
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) Put(x, y, f(x, y), 1.f);
    }
  }

  // Strokes a polyline of half width hw (pixels); overlapping segments do not darken
  // each other, because coverage is the maximum over the segments.
  void Polyline(const Stroke& pts, float hw, Color c, float alpha = 1.f) {
    if (pts.empty()) return;
    float x0 = pts[0].x, x1 = x0, y0 = pts[0].y, y1 = y0;
    for (auto p : pts) {
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    int bx0 = std::max(0, static_cast<int>(std::floor(x0 - hw - 1)));
    int by0 = std::max(0, static_cast<int>(std::floor(y0 - hw - 1)));
    int bx1 = std::min(w_ - 1, static_cast<int>(std::ceil(x1 + hw + 1)));
    int by1 = std::min(h_ - 1, static_cast<int>(std::ceil(y1 + hw + 1)));
    if (bx0 > bx1 || by0 > by1) return;
    int bw = bx1 - bx0 + 1, bh = by1 - by0 + 1;
    cov_.assign(static_cast<size_t>(bw) * bh, 0.f);
    // A single point is a segment of length zero: a round dot.
    const size_t segs = pts.size() == 1 ? 1 : pts.size() - 1;
    for (size_t i = 0; i < segs; ++i) {
      Pt a = pts[i], b = pts[std::min(i + 1, pts.size() - 1)];
      int sx0 = std::max(bx0, static_cast<int>(std::floor(std::min(a.x, b.x) - hw - 1)));
      int sx1 = std::min(bx1, static_cast<int>(std::ceil(std::max(a.x, b.x) + hw + 1)));
      int sy0 = std::max(by0, static_cast<int>(std::floor(std::min(a.y, b.y) - hw - 1)));
      int sy1 = std::min(by1, static_cast<int>(std::ceil(std::max(a.y, b.y) + hw + 1)));
      float dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
      for (int y = sy0; y <= sy1; ++y) {
        for (int x = sx0; x <= sx1; ++x) {
          float px = static_cast<float>(x) + 0.5f - a.x, py = static_cast<float>(y) + 0.5f - a.y;
          float t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.f, 1.f) : 0.f;
          float ex = px - t * dx, ey = py - t * dy;
          float cov = std::clamp(hw + 0.5f - std::sqrt(ex * ex + ey * ey), 0.f, 1.f);
          float& slot = cov_[static_cast<size_t>(y - by0) * bw + (x - bx0)];
          slot = std::max(slot, cov);
        }
      }
    }
    for (int y = by0; y <= by1; ++y) {
      for (int x = bx0; x <= bx1; ++x) {
        float cov = cov_[static_cast<size_t>(y - by0) * bw + (x - bx0)];
        if (cov > 0) Put(x, y, c, cov * alpha);
      }
    }
  }

  void Dot(float x, float y, float r, Color c, float alpha = 1.f) { Polyline({{x, y}}, r, c, alpha); }

  std::vector<png_byte> Bytes() const {
    std::vector<png_byte> out(px_.size());
    for (size_t i = 0; i < px_.size(); ++i) {
      out[i] = static_cast<png_byte>(std::lround(std::clamp(px_[i], 0.f, 1.f) * 255.f));
    }
    return out;
  }

 private:
  void Put(int x, int y, Color c, float a) {
    float* p = &px_[(static_cast<size_t>(y) * w_ + x) * 3];
    p[0] += (c.r - p[0]) * a;
    p[1] += (c.g - p[1]) * a;
    p[2] += (c.b - p[2]) * a;
  }

  int w_, h_;
  std::vector<float> px_;
  std::vector<float> cov_;
};

// Noise needs no secrecy (the digits do, and come from the kernel); a generator seeded
// from the kernel is plenty.
std::mt19937 Seeded() {
  uint32_t seed[8] = {};
  ssize_t got = getrandom(seed, sizeof seed, 0);
  (void)got;  // a short read leaves zeros: still a valid seed
  std::seed_seq seq(std::begin(seed), std::end(seed));
  return std::mt19937(seq);
}

// One picture: the random choices it is drawn with, and its canvas.
class Picture {
 public:
  Picture(int width, int height)
      : width_(width),
        height_(height),
        w_(static_cast<float>(width)),
        h_(static_cast<float>(height)),
        rng_(Seeded()),
        cv_(width, height) {}

  // A pale background shading from one tint to another, sprinkled with faint specks.
  void Background() {
    Color bg0{Uni(0.86f, 0.97f), Uni(0.86f, 0.97f), Uni(0.86f, 0.97f)};
    Color bg1{Uni(0.86f, 0.97f), Uni(0.86f, 0.97f), Uni(0.86f, 0.97f)};
    cv_.Fill([&](int x, int) {
      float t = static_cast<float>(x) / w_;
      return Color{bg0.r + (bg1.r - bg0.r) * t, bg0.g + (bg1.g - bg0.g) * t, bg0.b + (bg1.b - bg0.b) * t};
    });
    for (int i = 0, n = width_ * height_ / 90; i < n; ++i) {
      cv_.Dot(Uni(0, w_), Uni(0, h_), Uni(0.5f, 1.4f),
              Color{Uni(0.3f, 0.8f), Uni(0.3f, 0.8f), Uni(0.3f, 0.8f)}, 0.5f);
    }
  }

  // One wave bends the whole picture, so strokes are curved rather than straight.
  void ChooseWave() {
    wave_ax_ = h_ * Uni(0.02f, 0.04f), wave_px_ = h_ * Uni(0.8f, 1.4f), wave_fx_ = Uni(0, 2 * kPi);
    wave_ay_ = h_ * Uni(0.03f, 0.06f), wave_py_ = w_ * Uni(0.3f, 0.6f), wave_fy_ = Uni(0, 2 * kPi);
  }

  // Draws digit i of n; returns the half width of its strokes.
  float Digit(size_t i, size_t n, int digit) {
    const float cell = w_ / static_cast<float>(n);
    // A glyph is 0.6 of its height wide; keep it inside its cell and the picture.
    float gh = std::min(h_ * Uni(0.52f, 0.64f), cell * 0.85f / 0.6f);
    float hw = std::max(1.f, gh * Uni(0.045f, 0.06f));
    float cx = cell * (static_cast<float>(i) + 0.5f) + cell * Uni(-0.08f, 0.08f);
    float cy = h_ * 0.5f + h_ * Uni(-0.06f, 0.06f);
    float rot = Uni(-18.f, 18.f) * kPi / 180.f, shear = Uni(-0.15f, 0.15f), sx = Uni(0.85f, 1.15f);
    float cr = std::cos(rot), sr = std::sin(rot);
    // Maps a point of the glyph's unit box into the picture.
    auto place = [&](float gx, float gy) {
      float lx = (gx * sx + shear * gy) * gh, ly = gy * gh;
      return Warp({cx + lx * cr - ly * sr, cy + lx * sr + ly * cr});
    };
    std::vector<Stroke> strokes;
    for (const Stroke& s : Font()[static_cast<size_t>(digit)]) strokes.push_back(Bend(s, place));
    KeepInside(strokes, hw + 2);
    Color c = Ink();
    for (auto& s : strokes) cv_.Polyline(s, hw, c);
    return hw;
  }

  // Noise lines across the digits, thinner than their strokes so the digits stay legible,
  // and dots.
  void Noise(float stroke_hw) {
    for (int l = 0, lines = 2 + static_cast<int>(rng_() % 2); l < lines; ++l) {
      float y0 = h_ * Uni(0.25f, 0.75f), amp = h_ * Uni(0.05f, 0.18f), per = w_ * Uni(0.3f, 0.9f),
            ph = Uni(0, 2 * kPi);
      float slope = Uni(-0.25f, 0.25f) * h_ / w_;
      Stroke s;
      for (float x = -4; x <= w_ + 4; x += 3) {
        s.push_back({x, y0 + amp * std::sin(2 * kPi * x / per + ph) + slope * (x - w_ / 2)});
      }
      cv_.Polyline(s, std::max(0.8f, stroke_hw * 0.4f), Ink(), 0.9f);
    }
    for (int i = 0, dots = width_ * height_ / 700; i < dots; ++i) {
      cv_.Dot(Uni(0, w_), Uni(0, h_), Uni(0.8f, 2.2f), Ink(), 0.8f);
    }
  }

  errors::Err Encode(std::string* png) const {
    std::vector<png_byte> rgb = cv_.Bytes();
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(width_);
    img.height = static_cast<png_uint_32>(height_);
    img.format = PNG_FORMAT_RGB;
    // Room for the worst case, so that the picture is compressed once.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
    png->resize(size);
    if (!png_image_write_to_memory(&img, png->data(), &size, 0, rgb.data(), 0, nullptr)) {
      std::string msg = img.message;
      png_image_free(&img);
      return errors::Errorf("png: {}", msg);
    }
    png->resize(size);
    return {};
  }

 private:
  float Uni(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
  Color Ink() { return Color{Uni(0.05f, 0.45f), Uni(0.05f, 0.45f), Uni(0.05f, 0.45f)}; }

  Pt Warp(Pt p) const {
    return Pt{p.x + wave_ax_ * std::sin(2 * kPi * p.y / wave_px_ + wave_fx_),
              p.y + wave_ay_ * std::sin(2 * kPi * p.x / wave_py_ + wave_fy_)};
  }

  // The stroke cut into short pieces, so that the wave bends it, each point placed.
  template <typename Place>
  static Stroke Bend(const Stroke& s, const Place& place) {
    Stroke out;
    for (size_t k = 0; k < s.size(); ++k) {
      Pt a = s[k], b = k + 1 < s.size() ? s[k + 1] : s[k];
      int pieces =
          k + 1 < s.size() ? std::max(1, static_cast<int>(std::hypot(b.x - a.x, b.y - a.y) / 0.03f)) : 1;
      for (int j = 0; j < pieces; ++j) {
        float t = static_cast<float>(j) / static_cast<float>(pieces);
        out.push_back(place(a.x + (b.x - a.x) * t - 0.3f, a.y + (b.y - a.y) * t - 0.5f));
      }
    }
    return out;
  }

  // Moves the strokes back inside the picture when rotation and wave pushed them over an
  // edge.
  void KeepInside(std::vector<Stroke>& strokes, float margin) const {
    float x0 = w_, x1 = 0, y0 = h_, y1 = 0;
    for (const auto& s : strokes) {
      for (auto p : s)
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    float dx = std::max(0.f, margin - x0) - std::max(0.f, x1 - (w_ - margin));
    float dy = std::max(0.f, margin - y0) - std::max(0.f, y1 - (h_ - margin));
    for (auto& s : strokes) {
      for (auto& p : s) p.x += dx, p.y += dy;
    }
  }

  int width_, height_;
  float w_, h_;
  std::mt19937 rng_;
  Canvas cv_;
  float wave_ax_ = 0, wave_px_ = 1, wave_fx_ = 0, wave_ay_ = 0, wave_py_ = 1, wave_fy_ = 0;
};

}  // namespace

errors::Err RenderPNG(std::string_view digits, int width, int height, std::string* png) {
  if (width < 1 || height < 1 || width > Captcha::kMaxSide || height > Captcha::kMaxSide) {
    return errors::Errorf("captcha image size {}x{} out of range 1..{}", width, height, Captcha::kMaxSide);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return errors::Errorf("captcha digits \"{}\" are not decimal digits", digits);
  }
  Picture pic(width, height);
  pic.Background();
  pic.ChooseWave();
  float stroke_hw = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    stroke_hw = std::max(stroke_hw, pic.Digit(i, digits.size(), digits[i] - '0'));
  }
  pic.Noise(stroke_hw);
  return pic.Encode(png);
}

}  // namespace captcha
