/*
 * Turns a box-drawing, block, Braille or scan-line character into rectangles and strokes on an
 * ImGui draw list. draw_builtin_glyph measures the cell once into a Box and hands it to the drawer
 * for the character's range. Positions are in points; line, dash, block and dot sizes are rounded
 * to pixels through p (pixels per point) and px (its inverse). The rounding is relative to the
 * cell's corner, so edges are sharp only when the caller puts that corner on a pixel.
 */
#include "desktop/terminal/terminal_glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvel::desktop {
namespace {

// One hex digit per arm: up, right, down, left; 0 none, 1 light, 2 heavy,
// 3 double. 0 for the characters drawn otherwise (dashes, arcs, diagonals).
constexpr std::uint16_t arms[128] = {
    0x0101, 0x0202, 0x1010, 0x2020, 0, 0, 0, 0, 0, 0, 0, 0, 0x0110, 0x0210, 0x0120, 0x0220,
    0x0011, 0x0012, 0x0021, 0x0022, 0x1100, 0x1200, 0x2100, 0x2200, 0x1001, 0x1002, 0x2001, 0x2002,
    0x1110, 0x1210, 0x2110, 0x1120, 0x2120, 0x2210, 0x1220, 0x2220, 0x1011, 0x1012, 0x2011, 0x1021,
    0x2021, 0x2012, 0x1022, 0x2022, 0x0111, 0x0112, 0x0211, 0x0212, 0x0121, 0x0122, 0x0221, 0x0222,
    0x1101, 0x1102, 0x1201, 0x1202, 0x2101, 0x2102, 0x2201, 0x2202, 0x1111, 0x1112, 0x1211, 0x1212,
    0x2111, 0x1121, 0x2121, 0x2112, 0x2211, 0x1122, 0x1221, 0x2212, 0x1222, 0x2122, 0x2221, 0x2222,
    0, 0, 0, 0, 0x0303, 0x3030, 0x0310, 0x0130, 0x0330, 0x0013, 0x0031, 0x0033,
    0x1300, 0x3100, 0x3300, 0x1003, 0x3001, 0x3003, 0x1310, 0x3130, 0x3330, 0x1013, 0x3031, 0x3033,
    0x0313, 0x0131, 0x0333, 0x1303, 0x3101, 0x3303, 0x1313, 0x3131, 0x3333, 0, 0, 0,
    0, 0, 0, 0, 0x0001, 0x1000, 0x0100, 0x0010, 0x0002, 0x2000, 0x0200, 0x0020,
    0x0201, 0x1020, 0x0102, 0x2010,
};

// t is the thickness of a light line and e half of it; cx and cy are the middle of a light line
// through the cell. Shapes that use the same fraction in snap_x or snap_y get the same edge, so
// halves meet without a gap.
struct Box {
  float x0, y0, x1, y1, w, h, p, px, t, e, cx, cy;
  float snap_x(float f) const { return x0 + std::round(f * w * p) * px; }
  float snap_y(float f) const { return y0 + std::round(f * h * p) * px; }
};

Box box_of(ImVec2 a, ImVec2 b, float ppp) {
  Box k{a.x, a.y, b.x, b.y, b.x - a.x, b.y - a.y, ppp, 1 / ppp, 0, 0, 0, 0};
  // An eighth of the width, in whole pixels and at least one. With w 9 at one pixel per point, t
  // is 1 and cx is x0 + 4.5, so the line fills exactly the pixel from 4 to 5.
  k.t = std::max(std::round(k.w * ppp / 8), 1.f) * k.px;
  k.e = k.t / 2;
  k.cx = k.x0 + std::floor((k.w - k.t) / 2 * ppp) * k.px + k.e;
  k.cy = k.y0 + std::floor((k.h - k.t) / 2 * ppp) * k.px + k.e;
  return k;
}

void fill(ImDrawList* d, float x0, float y0, float x1, float y1, ImU32 c) {
  if (x1 > x0 && y1 > y0) d->AddRectFilled({x0, y0}, {x1, y1}, c);
}

// Each arm runs from its cell edge to a distance o from the centre; a negative o carries it past
// the centre. l shifts a line sideways, positive towards the next arm clockwise, which is why the
// signs differ between the four cases below.
void draw_arms(ImDrawList* d, const Box& k, std::uint16_t code, ImU32 c) {
  int arm[4];  // up, right, down, left
  for (int i = 0; i < 4; ++i) arm[i] = (code >> (12 - 4 * i)) & 0xF;
  const float t = k.t, e = k.e;
  for (int i = 0; i < 4; ++i) {
    if (arm[i] == 0) continue;
    const int next = arm[(i + 1) % 4], prev = arm[(i + 3) % 4], opposite = arm[(i + 2) % 4];
    struct Line {
      float l, width, o;
    };
    Line lines[2];
    int count = 1;
    if (arm[i] == 3) {
      // The lines of a double arm lie 2t either side of the centre. Beside one other double arm,
      // the line on that side stops at the inner corner (2t - e) and the other goes on to the
      // outer corner, unless an opposite arm draws that stretch.
      float o1 = -e, o2 = -e;
      if (next == 3 && prev == 3) {
        o1 = o2 = 2 * t - e;
      } else if (next == 3) {
        o1 = 2 * t - e;
        o2 = opposite ? -e : -(2 * t + e);
      } else if (prev == 3) {
        o2 = 2 * t - e;
        o1 = opposite ? -e : -(2 * t + e);
      }
      lines[0] = {2 * t, t, o1};
      lines[1] = {-2 * t, t, o2};
      count = 2;
    } else {
      // A single arm must reach what it joins. In 0x0310 the down arm has a double arm on one side
      // and nothing opposite, so it goes up to 2t + e above the centre, the far edge of the upper
      // line. Between two double arms it starts at the nearer line.
      float o;
      if (opposite) {
        o = -e;
      } else if ((next == 3) != (prev == 3)) {
        o = -(2 * t + e);
      } else if (next == 3 && prev == 3) {
        o = 2 * t - e;
      } else {
        o = (next == 2 || prev == 2) ? -t : -e;
      }
      lines[0] = {0, arm[i] == 2 ? 2 * t : t, o};
    }
    for (int j = 0; j < count; ++j) {
      const float l = lines[j].l, m = lines[j].width / 2, o = lines[j].o;
      switch (i) {
        case 0: fill(d, k.cx + l - m, k.y0, k.cx + l + m, k.cy - o, c); break;
        case 1: fill(d, k.cx + o, k.cy + l - m, k.x1, k.cy + l + m, c); break;
        case 2: fill(d, k.cx - l - m, k.cy + o, k.cx - l + m, k.y1, c); break;
        case 3: fill(d, k.x0, k.cy - l - m, k.cx - o, k.cy - l + m, c); break;
      }
    }
  }
}

// Bit 0 of the code point means heavy and bit 1 vertical, so 0x250B is four heavy vertical dashes.
// A dash takes 0.6 of its share with 0.2 free at both ends, which keeps the rhythm across cells:
// two dashes in 10 pixels cover 1 to 4 and 6 to 9, and the next cell goes on at 11.
void draw_dashes(ImDrawList* d, const Box& k, char32_t cp, ImU32 c) {
  const int n = cp <= 0x2507 ? 3 : cp <= 0x250B ? 4 : 2;
  const float thick = (cp & 1) ? 2 * k.t : k.t;
  const bool vertical = (cp & 2) != 0;
  const float length = (vertical ? k.h : k.w) / n;
  const float dash = std::max(std::round(0.6f * length * k.p), 1.f) * k.px;
  for (int i = 0; i < n; ++i) {
    const float start = (vertical ? k.y0 : k.x0) + std::round((length * i + 0.2f * length) * k.p) * k.px;
    if (vertical)
      fill(d, k.cx - thick / 2, start, k.cx + thick / 2, start + dash, c);
    else
      fill(d, start, k.cy - thick / 2, start + dash, k.cy + thick / 2, c);
  }
}

ImU32 scaled(ImU32 c, float a) {
  auto ch = [&](int shift) {
    const float v = ((c >> shift) & 0xFF) * a + 0.5f;
    return static_cast<ImU32>(std::clamp(v, 0.f, 255.f)) << shift;
  };
  return ch(0) | ch(8) | ch(16) | ch(24);
}

void draw_block(ImDrawList* d, const Box& k, char32_t cp, ImU32 c) {
  auto rect = [&](float fx0, float fy0, float fx1, float fy1) {
    fill(d, k.snap_x(fx0), k.snap_y(fy0), k.snap_x(fx1), k.snap_y(fy1), c);
  };
  if (cp == 0x2580) return rect(0, 0, 1, 0.5f);
  if (cp >= 0x2581 && cp <= 0x2588) return rect(0, 1 - (cp - 0x2580) / 8.f, 1, 1);
  if (cp >= 0x2589 && cp <= 0x258F) return rect(0, 0, 1 - (cp - 0x2588) / 8.f, 1);
  if (cp == 0x2590) return rect(0.5f, 0, 1, 1);
  if (cp >= 0x2591 && cp <= 0x2593) {
    d->AddRectFilled({k.x0, k.y0}, {k.x1, k.y1}, scaled(c, 0.25f * (cp - 0x2590)));
    return;
  }
  if (cp == 0x2594) return rect(0, 0, 1, 0.125f);
  if (cp == 0x2595) return rect(0.875f, 0, 1, 1);
  // Quadrants: bits upper left, upper right, lower left, lower right.
  static constexpr std::uint8_t quadrants[10] = {0b0010, 0b0001, 0b1000, 0b1011, 0b1001,
                                                 0b1110, 0b1101, 0b0100, 0b0110, 0b0111};
  if (cp >= 0x2596 && cp <= 0x259F) {
    const std::uint8_t q = quadrants[cp - 0x2596];
    if (q & 0b1000) rect(0, 0, 0.5f, 0.5f);
    if (q & 0b0100) rect(0.5f, 0, 1, 0.5f);
    if (q & 0b0010) rect(0, 0.5f, 0.5f, 1);
    if (q & 0b0001) rect(0.5f, 0.5f, 1, 1);
  }
}

// Dots sit at 1/4 and 3/4 of the width and at odd eighths of the height. The bottom row comes last
// in the grid because bits 6 and 7 hold it. Pattern 0 draws nothing but still counts as drawn.
void draw_braille(ImDrawList* d, const Box& k, char32_t cp, ImU32 c) {
  const unsigned bits = cp - 0x2800;
  const float ux = k.w / 4, uy = k.h / 8;
  const float dot = std::max(std::round(ux * k.p), 1.f) * k.px;
  static constexpr int grid[8][2] = {{1, 1}, {1, 3}, {1, 5}, {3, 1}, {3, 3}, {3, 5}, {1, 7}, {3, 7}};
  for (int i = 0; i < 8; ++i) {
    if (!(bits & (1u << i))) continue;
    const float x = k.x0 + std::round((grid[i][0] * ux - dot / 2) * k.p) * k.px;
    const float y = k.y0 + std::round((grid[i][1] * uy - dot / 2) * k.p) * k.px;
    fill(d, x, y, x + dot, y + dot, c);
  }
}

}  // namespace

bool is_builtin_glyph(char32_t cp) {
  return (cp >= 0x2500 && cp <= 0x259F) || (cp >= 0x2800 && cp <= 0x28FF) || (cp >= 0x23BA && cp <= 0x23BD);
}

bool draw_builtin_glyph(ImDrawList* draw, ImVec2 min, ImVec2 max, char32_t cp, ImU32 colour, float ppp) {
  if (!is_builtin_glyph(cp)) return false;
  const bool block = cp >= 0x2580 && cp <= 0x259F, braille = cp >= 0x2800;
  const Box k = box_of(min, max, ppp);
  // The order of these tests matters: once scan lines, blocks and Braille are gone, what is left
  // is 0x2500 to 0x257F, which is what keeps the index into arms below 128.
  if (cp <= 0x23BD) {
    // The DEC set's scan lines 1, 3, 7 and 9 (of nine, 5 being the middle
    // line): no face of the system's has them.
    static constexpr float at[4] = {0, 0.25f, 0.75f, 1};
    const float y = std::clamp(k.snap_y(at[cp - 0x23BA]) - k.e, k.y0, k.y1 - k.t);
    fill(draw, k.x0, y, k.x1, y + k.t, colour);
  } else if (block) {
    draw_block(draw, k, cp, colour);
  } else if (braille) {
    draw_braille(draw, k, cp, colour);
  } else if (const std::uint16_t code = arms[cp - 0x2500]; code != 0) {
    draw_arms(draw, k, code, colour);
  } else if ((cp >= 0x2504 && cp <= 0x250B) || (cp >= 0x254C && cp <= 0x254F)) {
    draw_dashes(draw, k, cp, colour);
  } else if (cp >= 0x256D && cp <= 0x2570) {
    static constexpr float signs[4][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    const float sx = signs[cp - 0x256D][0], sy = signs[cp - 0x256D][1];
    // The arc is a quarter circle in eight steps, from r below or above the centre to r beside it.
    // In an 8 by 16 cell r is 4, so a straight piece on the long axis joins it to the cell's edge.
    const float r = std::min(k.w, k.h) / 2;
    draw->PathLineTo({k.cx, sy > 0 ? k.y1 : k.y0});
    for (int i = 0; i <= 8; ++i) {
      const float a = i * 11.25f * 3.14159265f / 180;
      draw->PathLineTo({k.cx + sx * r * (1 - std::cos(a)), k.cy + sy * r * (1 - std::sin(a))});
    }
    draw->PathLineTo({sx > 0 ? k.x1 : k.x0, k.cy});
    draw->PathStroke(colour, 0, k.t);
  } else {
    if (cp == 0x2571 || cp == 0x2573) draw->AddLine({k.x1, k.y0}, {k.x0, k.y1}, colour, k.t);
    if (cp == 0x2572 || cp == 0x2573) draw->AddLine({k.x0, k.y0}, {k.x1, k.y1}, colour, k.t);
  }
  return true;
}

}  // namespace quorvel::desktop
