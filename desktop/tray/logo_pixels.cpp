/*
 * Packs the look of the mark into one 64-bit word and draws that word at a given size.
 * rasterize_logo unpacks the word, takes 4 × 4 samples in each pixel and asks the shape tests,
 * which work in grid units, what covers each sample. No state is kept, so the pixels follow from
 * the size and the word alone.
 */
#include "desktop/tray/logo_pixels.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvel::desktop {

namespace {

struct P {
  double x, y;
};

double segment_distance(P p, P a, P b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  // The clamp gives strokes round ends: for the stroke from (7.2, 6.2) to (13, 12.2), the point
  // (7.2, 4.2) gets a negative t, raised to 0, and distance 2. A segment of no length counts as
  // its start point.
  double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

bool in_rounded_square(P p, double size, double radius) {
  if (p.x < 0 || p.y < 0 || p.x > size || p.y > size) return false;
  // Distance is measured from the nearest point of the inner square, so only corners are cut. With
  // size 26 and radius 7.28, (1, 1) gives 78.9 against 53.0 and is outside. The radius must not
  // exceed half the size, or the clamp bounds cross.
  const double cx = std::clamp(p.x, radius, size - radius), cy = std::clamp(p.y, radius, size - radius);
  const double dx = p.x - cx, dy = p.y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

bool in_mark(P p, bool ring) {
  // A "V" of two strokes meeting at the middle, and the dot under it.
  constexpr P a{7.2, 6.2}, b{13, 12.2}, c{18.8, 6.2}, dot{13, 18.6};
  if (segment_distance(p, a, b) <= 1.55 || segment_distance(p, b, c) <= 1.55) return true;
  const double d = std::hypot(p.x - dot.x, p.y - dot.y);
  return ring ? (d >= 1.9 && d <= 3.3) : d <= 3.0;
}

}  // namespace

std::uint64_t logo_style(bool background, std::uint8_t r, std::uint8_t g, std::uint8_t b, bool ring, std::uint8_t mr,
                         std::uint8_t mg, std::uint8_t mb) {
  // Each byte is widened before its shift, because a shift by 32 or more is undefined on an int.
  return (background ? 1ull : 0ull) | std::uint64_t(r) << 8 | std::uint64_t(g) << 16 | std::uint64_t(b) << 24 |
         (ring ? 1ull : 0ull) << 32 | std::uint64_t(mr) << 40 | std::uint64_t(mg) << 48 | std::uint64_t(mb) << 56;
}

std::vector<std::uint8_t> rasterize_logo(int n, std::uint64_t style) {
  const bool background = style & 1;
  const std::array<int, 3> bg{int(style >> 8 & 0xFF), int(style >> 16 & 0xFF), int(style >> 24 & 0xFF)};
  const bool ring = (style >> 32) & 1;
  const std::array<int, 3> mark{int(style >> 40 & 0xFF), int(style >> 48 & 0xFF), int(style >> 56 & 0xFF)};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n) * n * 4, 0);
  if (n <= 0) return out;
  const double unit = 26.0 / n;  // grid units per pixel
  const double mark_scale = background ? 1.0 : 1.4;
  for (int py = 0; py < n; ++py)
    for (int px = 0; px < n; ++px) {
      int covered = 0;
      std::array<int, 3> sum{0, 0, 0};
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const P p{(px + (sx + 0.5) / 4) * unit, (py + (sy + 0.5) / 4) * unit};
          // Dividing the sample's offset from the centre enlarges the mark: at scale 1.4, the
          // sample x = 21.12 reads the mark at 18.8.
          const P m{13 + (p.x - 13) / mark_scale, 13 + (p.y - 13) / mark_scale};
          const std::array<int, 3>* colour = nullptr;
          if (in_mark(m, ring))
            colour = &mark;
          else if (background && in_rounded_square(p, 26, 0.28 * 26))
            colour = &bg;
          if (!colour) continue;
          ++covered;
          for (int i = 0; i < 3; ++i) sum[i] += (*colour)[i];
        }
      auto* pixel = &out[(static_cast<std::size_t>(py) * n + px) * 4];
      if (covered) {
        // The average is over covered samples only, so edges keep their full colour and coverage
        // goes into alpha alone: 8 of 16 samples give 127.
        for (int i = 0; i < 3; ++i) pixel[i] = static_cast<std::uint8_t>(sum[i] / covered);
        pixel[3] = static_cast<std::uint8_t>(255 * covered / 16);
      }
    }
  return out;
}

}  // namespace quorvel::desktop
