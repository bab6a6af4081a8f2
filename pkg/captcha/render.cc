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

}  // namespace

errors::Err RenderPNG(std::string_view digits, int width, int height, std::string* png) {
  if (width < 1 || height < 1 || width > Captcha::kMaxSide || height > Captcha::kMaxSide) {
    return errors::Errorf("captcha image size {}x{} out of range 1..{}", width, height, Captcha::kMaxSide);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return errors::Errorf("captcha digits \"{}\" are not decimal digits", digits);
  }
  auto rng = Seeded();
  auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  Canvas cv(width, height);

  // A pale background shading from one tint to another, sprinkled with faint specks.
  Color bg0{uni(0.86f, 0.97f), uni(0.86f, 0.97f), uni(0.86f, 0.97f)};
  Color bg1{uni(0.86f, 0.97f), uni(0.86f, 0.97f), uni(0.86f, 0.97f)};
  cv.Fill([&](int x, int) {
    float t = static_cast<float>(x) / w;
    return Color{bg0.r + (bg1.r - bg0.r) * t, bg0.g + (bg1.g - bg0.g) * t, bg0.b + (bg1.b - bg0.b) * t};
  });
  auto ink = [&] { return Color{uni(0.05f, 0.45f), uni(0.05f, 0.45f), uni(0.05f, 0.45f)}; };
  for (int i = 0, n = width * height / 90; i < n; ++i) {
    cv.Dot(uni(0, w), uni(0, h), uni(0.5f, 1.4f), Color{uni(0.3f, 0.8f), uni(0.3f, 0.8f), uni(0.3f, 0.8f)},
           0.5f);
  }

  // One wave bends the whole picture, so strokes are curved rather than straight.
  const float wave_ax = h * uni(0.02f, 0.04f), wave_px = h * uni(0.8f, 1.4f), wave_fx = uni(0, 2 * kPi);
  const float wave_ay = h * uni(0.03f, 0.06f), wave_py = w * uni(0.3f, 0.6f), wave_fy = uni(0, 2 * kPi);
  auto warp = [&](Pt p) {
    return Pt{p.x + wave_ax * std::sin(2 * kPi * p.y / wave_px + wave_fx),
              p.y + wave_ay * std::sin(2 * kPi * p.x / wave_py + wave_fy)};
  };

  const size_t n = digits.size();
  const float cell = w / static_cast<float>(n);
  float stroke_hw = 0;
  for (size_t i = 0; i < n; ++i) {
    // A glyph is 0.6 of its height wide; keep it inside its cell and the picture.
    float gh = std::min(h * uni(0.52f, 0.64f), cell * 0.85f / 0.6f);
    float hw = std::max(1.f, gh * uni(0.045f, 0.06f));
    stroke_hw = std::max(stroke_hw, hw);
    float cx = cell * (static_cast<float>(i) + 0.5f) + cell * uni(-0.08f, 0.08f);
    float cy = h * 0.5f + h * uni(-0.06f, 0.06f);
    float rot = uni(-18.f, 18.f) * kPi / 180.f, shear = uni(-0.15f, 0.15f), sx = uni(0.85f, 1.15f);
    float cr = std::cos(rot), sr = std::sin(rot);
    std::vector<Stroke> strokes;
    for (const Stroke& s : Font()[static_cast<size_t>(digits[i] - '0')]) {
      // Short pieces, so that the wave bends each stroke.
      Stroke out;
      for (size_t k = 0; k < s.size(); ++k) {
        Pt a = s[k], b = k + 1 < s.size() ? s[k + 1] : s[k];
        int pieces =
            k + 1 < s.size() ? std::max(1, static_cast<int>(std::hypot(b.x - a.x, b.y - a.y) / 0.03f)) : 1;
        for (int j = 0; j < pieces; ++j) {
          float t = static_cast<float>(j) / static_cast<float>(pieces);
          float gx = a.x + (b.x - a.x) * t - 0.3f, gy = a.y + (b.y - a.y) * t - 0.5f;
          float lx = (gx * sx + shear * gy) * gh, ly = gy * gh;
          out.push_back(warp({cx + lx * cr - ly * sr, cy + lx * sr + ly * cr}));
        }
      }
      strokes.push_back(std::move(out));
    }
    // Moved back inside the picture when rotation and wave pushed it over an edge.
    float x0 = w, x1 = 0, y0 = h, y1 = 0;
    for (const auto& s : strokes) {
      for (auto p : s)
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    const float margin = hw + 2;
    float dx = std::max(0.f, margin - x0) - std::max(0.f, x1 - (w - margin));
    float dy = std::max(0.f, margin - y0) - std::max(0.f, y1 - (h - margin));
    Color c = ink();
    for (auto& s : strokes) {
      for (auto& p : s) p.x += dx, p.y += dy;
      cv.Polyline(s, hw, c);
    }
  }

  // Noise lines across the digits, thinner than their strokes so the digits stay legible.
  for (int l = 0, lines = 2 + static_cast<int>(rng() % 2); l < lines; ++l) {
    float y0 = h * uni(0.25f, 0.75f), amp = h * uni(0.05f, 0.18f), per = w * uni(0.3f, 0.9f),
          ph = uni(0, 2 * kPi);
    float slope = uni(-0.25f, 0.25f) * h / w;
    Stroke s;
    for (float x = -4; x <= w + 4; x += 3) {
      s.push_back({x, y0 + amp * std::sin(2 * kPi * x / per + ph) + slope * (x - w / 2)});
    }
    cv.Polyline(s, std::max(0.8f, stroke_hw * 0.4f), ink(), 0.9f);
  }
  for (int i = 0, dots = width * height / 700; i < dots; ++i) {
    cv.Dot(uni(0, w), uni(0, h), uni(0.8f, 2.2f), ink(), 0.8f);
  }

  std::vector<png_byte> rgb = cv.Bytes();
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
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

}  // namespace captcha
