// The application's icons: line drawings on a 20 × 20 grid, centred in the
// rectangle they are painted into, with a stroke of 1.5 grid units (never
// thinner than 1.125 points). Nothing is filled but the dots.

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {

namespace {

// Maps the 20-unit grid to the screen for one icon: `origin` is where grid point (0, 0) falls, `u`
// the pixels in a grid unit, `stroke` a line width already in pixels. The shape helpers take grid
// units, so a case in paint_icon never scales a number itself. The draw list is borrowed and must
// outlive the pen.
struct Pen {
  ImDrawList* draw;
  ImVec2 origin;
  float u;
  float stroke;
  ImU32 colour;

  ImVec2 p(float x, float y) const { return {origin.x + x * u, origin.y + y * u}; }
  // PathLineTo appends to a path kept in the draw list, and PathStroke strokes that path and
  // empties it. The two must stay paired: a point left behind would become the start of the next
  // shape.
  void path(std::initializer_list<ImVec2> points, bool closed = false) const {
    for (auto pt : points) draw->PathLineTo(p(pt.x, pt.y));
    draw->PathStroke(colour, closed ? ImDrawFlags_Closed : ImDrawFlags_None, stroke);
  }
  void line(float x0, float y0, float x1, float y1) const { draw->AddLine(p(x0, y0), p(x1, y1), colour, stroke); }
  // `k` is the corner radius in grid units, rounded to whole pixels: 1.5 at u = 1 becomes 2, at u
  // = 0.8 (1.2 pixels) it becomes 1.
  void rect(float x0, float y0, float x1, float y1, float k) const {
    draw->AddRect(p(x0, y0), p(x1, y1), colour, std::clamp(std::round(k * u), 0.f, 255.f), 0, stroke);
  }
  // The radius runs to the middle of the stroke, so the ring reaches half a stroke further out.
  // Zero segments lets the toolkit choose the number from the radius.
  void circle(float x, float y, float r) const { draw->AddCircle(p(x, y), r * u, colour, 0, stroke); }
  void dot(float x, float y, float r) const { draw->AddCircleFilled(p(x, y), r * u, colour); }
};

// A sheet with its top right corner cut off between (11.8, 2.8) and (15, 6). The page icon joins
// the same two points for its fold, so they must move together.
void page_outline(const Pen& pen) { pen.path({{5, 2.8f}, {11.8f, 2.8f}, {15, 6}, {15, 17.2f}, {5, 17.2f}}, true); }
void eye(const Pen& pen) {
  pen.path({{2, 10}, {4.6f, 6.7f}, {7.8f, 5}, {12.2f, 5}, {15.4f, 6.7f}, {18, 10}, {15.4f, 13.3f}, {12.2f, 15},
            {7.8f, 15}, {4.6f, 13.3f}},
           true);
  pen.circle(10, 10, 2.4f);
}
// The shaft and the tray are common to download and upload; the head alone differs, with its tip
// at y = 2.8 for up and at 12.8 for down.
void arrow_tray(const Pen& pen, bool up) {
  pen.line(10, 3, 10, 12.5f);
  if (up)
    pen.path({{6, 6.8f}, {10, 2.8f}, {14, 6.8f}});
  else
    pen.path({{6, 8.8f}, {10, 12.8f}, {14, 8.8f}});
  pen.path({{3.5f, 13}, {3.5f, 16.8f}, {16.5f, 16.8f}, {16.5f, 13}});
}

}  // namespace

// The shorter side sets the scale and the drawing is centred along the longer one. In a rectangle
// 32 wide and 20 high, u is 1 and the origin lies 6 to the right of `min`, so the icon covers 6 to
// 26.
void paint_icon(ImDrawList* draw, ImVec2 min, ImVec2 max, Icon icon, ImU32 colour) {
  const float w = max.x - min.x, h = max.y - min.y;
  const float u = std::min(w, h) / 20.f;
  const ImVec2 centre{(min.x + max.x) / 2, (min.y + max.y) / 2};
  // The lower bound on `u` applies to the stroke and not to the shape: at a size of 10, u is 0.5
  // and the stroke stays 1.125 where 0.75 would be too faint.
  const Pen pen{draw, {centre.x - 10 * u, centre.y - 10 * u}, u, std::max(u, 0.75f) * 1.5f, colour};
  // There is no default case, so a compiler that checks switches over enums can point out an icon
  // without a drawing. At run time such a value paints nothing.
  switch (icon) {
    case Icon::servers:
      pen.rect(3, 3.5f, 17, 9, 1.5f);
      pen.rect(3, 11, 17, 16.5f, 1.5f);
      pen.dot(6, 6.25f, 0.9f);
      pen.dot(6, 13.75f, 0.9f);
      break;
    case Icon::terminal:
      pen.rect(2.5f, 3.5f, 17.5f, 16.5f, 2);
      pen.path({{5.5f, 7.5f}, {8, 10}, {5.5f, 12.5f}});
      pen.line(10, 12.8f, 14, 12.8f);
      break;
    case Icon::screen:
      pen.rect(2.5f, 3.5f, 17.5f, 13.5f, 2);
      pen.line(10, 13.5f, 10, 16.8f);
      pen.line(6.5f, 16.8f, 13.5f, 16.8f);
      break;
    case Icon::file_folder:
    case Icon::folder:
      pen.path({{2.5f, 5}, {7.5f, 5}, {9.2f, 7}, {17.5f, 7}, {17.5f, 15.8f}, {2.5f, 15.8f}}, true);
      break;
    case Icon::page:
      page_outline(pen);
      pen.path({{11.8f, 2.8f}, {11.8f, 6}, {15, 6}});
      break;
    case Icon::people:
      pen.circle(7.5f, 7, 2.7f);
      pen.path({{2.5f, 16}, {3.2f, 13.4f}, {5.2f, 12}, {9.8f, 12}, {11.8f, 13.4f}, {12.5f, 16}});
      pen.path({{12.6f, 4.5f}, {14.4f, 5.4f}, {14.9f, 7.2f}, {14, 9}, {12.6f, 9.6f}});
      pen.path({{14.4f, 12.3f}, {16.7f, 13.6f}, {17.5f, 16}});
      break;
    case Icon::shield:
      // Symmetrical about x = 10: the x values of a pair add up to 20, as 16.5 and 3.5 do. Move
      // both points of a pair or the shield leans.
      pen.path({{10, 2.5f},
                {16.5f, 5},
                {16.2f, 10.5f},
                {13.8f, 14.8f},
                {10, 17.5f},
                {6.2f, 14.8f},
                {3.8f, 10.5f},
                {3.5f, 5}},
               true);
      pen.path({{7.2f, 10}, {9.2f, 12}, {12.9f, 8}});
      break;
    case Icon::activity:
      pen.path({{2, 10.5f}, {5.8f, 10.5f}, {8, 4.5f}, {11.8f, 15.8f}, {14, 10.5f}, {18, 10.5f}});
      break;
    case Icon::settings:
      // Three sliders. A line breaks where its knob sits, since an unfilled circle would let it
      // show through: the knob at 12.5 with radius 2 fills the gap from 10.5 to 14.5.
      pen.line(3, 5, 10.5f, 5);
      pen.line(14.5f, 5, 17, 5);
      pen.circle(12.5f, 5, 2);
      pen.line(3, 10, 5, 10);
      pen.line(9, 10, 17, 10);
      pen.circle(7, 10, 2);
      pen.line(3, 15, 11.5f, 15);
      pen.line(15.5f, 15, 17, 15);
      pen.circle(13.5f, 15, 2);
      break;
    case Icon::add:
      pen.line(4.5f, 10, 15.5f, 10);
      pen.line(10, 4.5f, 10, 15.5f);
      break;
    case Icon::close:
      pen.line(5.5f, 5.5f, 14.5f, 14.5f);
      pen.line(14.5f, 5.5f, 5.5f, 14.5f);
      break;
    case Icon::search:
      pen.circle(8.8f, 8.8f, 5);
      // The handle begins just outside the ring, which crosses the diagonal at about 8.8 + 5 ×
      // 0.71 = 12.3.
      pen.line(12.5f, 12.5f, 16.8f, 16.8f);
      break;
    case Icon::refresh:
      // Ten straight pieces stand for the arc. It is left open at the right, where the arrowhead
      // goes.
      pen.path({{16.2f, 8},
                {14.6f, 5.4f},
                {11.8f, 3.9f},
                {8.6f, 3.9f},
                {5.6f, 5.6f},
                {3.9f, 8.6f},
                {4, 12},
                {5.8f, 14.8f},
                {8.8f, 15.9f},
                {11.8f, 15.6f},
                {14.7f, 14.2f}});
      pen.path({{16.6f, 3.6f}, {16.4f, 8.2f}, {12, 7.6f}});
      break;
    case Icon::download:
      arrow_tray(pen, false);
      break;
    case Icon::upload:
      arrow_tray(pen, true);
      break;
    case Icon::up:
      // The shaft stops 0.2 short of the head's tip at 4.3, so its flat end does not stick out
      // past the point. The back and forward arrows do the same.
      pen.line(10, 16, 10, 4.5f);
      pen.path({{5, 9.3f}, {10, 4.3f}, {15, 9.3f}});
      break;
    case Icon::split_right:
      pen.rect(2.5f, 3.5f, 17.5f, 16.5f, 2);
      pen.line(10, 3.5f, 10, 16.5f);
      break;
    case Icon::broadcast:
      pen.dot(10, 10, 1.7f);
      pen.path({{6.6f, 6.4f}, {5.2f, 10}, {6.6f, 13.6f}});
      pen.path({{13.4f, 6.4f}, {14.8f, 10}, {13.4f, 13.6f}});
      pen.path({{4, 4}, {1.9f, 10}, {4, 16}});
      pen.path({{16, 4}, {18.1f, 10}, {16, 16}});
      break;
    case Icon::copy:
      // The sheet in front is a whole rectangle. The one behind is an open path that ends before
      // reaching it, because without a fill nothing would hide the covered edges.
      pen.rect(7, 7, 16.5f, 16.5f, 1.8f);
      pen.path({{4, 13}, {4, 5.3f}, {4.6f, 4.1f}, {5.8f, 3.5f}, {13, 3.5f}});
      break;
    case Icon::trash:
      pen.line(3.5f, 5.5f, 16.5f, 5.5f);
      pen.path({{7.5f, 5.2f}, {7.5f, 3.2f}, {12.5f, 3.2f}, {12.5f, 5.2f}});
      pen.path({{5.2f, 5.5f}, {6, 16.8f}, {14, 16.8f}, {14.8f, 5.5f}});
      break;
    case Icon::check:
      pen.path({{4, 10.5f}, {8.2f, 14.7f}, {16, 5.8f}});
      break;
    case Icon::more:
      pen.dot(4.5f, 10, 1.4f);
      pen.dot(10, 10, 1.4f);
      pen.dot(15.5f, 10, 1.4f);
      break;
    case Icon::back:
      pen.line(16, 10, 4.5f, 10);
      pen.path({{9.3f, 5}, {4.3f, 10}, {9.3f, 15}});
      break;
    case Icon::forward:
      pen.line(4, 10, 15.5f, 10);
      pen.path({{10.7f, 5}, {15.7f, 10}, {10.7f, 15}});
      break;
    case Icon::chevron_down:
      pen.path({{5, 7.5f}, {10, 12.5f}, {15, 7.5f}});
      break;
    case Icon::chevron_up:
      pen.path({{5, 12.5f}, {10, 7.5f}, {15, 12.5f}});
      break;
    case Icon::eye:
      eye(pen);
      break;
    case Icon::eye_off:
      eye(pen);
      pen.line(4, 17, 16, 3);
      break;
    case Icon::open_outside:
      page_outline(pen);
      pen.line(7.5f, 13.5f, 12.2f, 8.8f);
      pen.path({{8.8f, 8.6f}, {12.4f, 8.6f}, {12.4f, 12.2f}});
      break;
    case Icon::split_down:
      pen.rect(2.5f, 3.5f, 17.5f, 16.5f, 2);
      pen.line(2.5f, 10, 17.5f, 10);
      break;
    case Icon::expand:
      // Here the two corners sit at the outer ends of the diagonals; in shrink they sit at the
      // inner ends, which turns the arrows inward.
      pen.path({{11.5f, 3.5f}, {16.5f, 3.5f}, {16.5f, 8.5f}});
      pen.path({{8.5f, 16.5f}, {3.5f, 16.5f}, {3.5f, 11.5f}});
      pen.line(3.8f, 16.2f, 8.7f, 11.3f);
      pen.line(11.3f, 8.7f, 16.2f, 3.8f);
      break;
    case Icon::shrink:
      pen.path({{16.2f, 8.5f}, {11.5f, 8.5f}, {11.5f, 3.8f}});
      pen.path({{3.8f, 11.5f}, {8.5f, 11.5f}, {8.5f, 16.2f}});
      pen.line(8.2f, 11.8f, 3.5f, 16.5f);
      pen.line(11.8f, 8.2f, 16.5f, 3.5f);
      break;
    case Icon::keyboard:
      pen.rect(2, 5, 18, 15, 1.8f);
      for (float x : {5.2f, 8.4f, 11.6f, 14.8f}) pen.dot(x, 8.4f, 0.9f);
      pen.line(6.2f, 11.9f, 13.8f, 11.9f);
      break;
    case Icon::prompt:
      pen.path({{4, 5}, {9, 10}, {4, 15}});
      pen.line(10.5f, 15.5f, 16.5f, 15.5f);
      break;
    case Icon::edit:
      pen.path({{3.2f, 16.8f}, {4.2f, 12.8f}, {13.4f, 3.6f}, {16.4f, 6.6f}, {7.2f, 15.8f}}, true);
      pen.line(11.4f, 5.6f, 14.4f, 8.6f);
      break;
    case Icon::warning:
      pen.path({{10, 3}, {18, 16.8f}, {2, 16.8f}}, true);
      pen.line(10, 8.2f, 10, 12);
      pen.dot(10, 14.4f, 0.95f);
      break;
    case Icon::blocked:
      pen.circle(10, 10, 7);
      // The ends lie on the ring: 10 − 7 × 0.71 is about 5.1, and 14.9 on the other side.
      pen.line(5.1f, 5.1f, 14.9f, 14.9f);
      break;
    case Icon::chevron_right:
      pen.path({{8, 5.5f}, {12.5f, 10}, {8, 14.5f}});
      break;
    case Icon::port:
      // The frame is open on the left between y = 6.5 and 13.5, which lets the arrow at y = 10
      // pass in without crossing an edge.
      pen.path({{8.5f, 6.5f}, {8.5f, 3.5f}, {17, 3.5f}, {17, 16.5f}, {8.5f, 16.5f}, {8.5f, 13.5f}});
      pen.line(2.5f, 10, 12.5f, 10);
      pen.path({{9.7f, 7.2f}, {12.5f, 10}, {9.7f, 12.8f}});
      break;
    case Icon::tag:
      pen.path({{3.5f, 3.5f}, {10, 3.5f}, {17.2f, 10.7f}, {10.7f, 17.2f}, {3, 9.8f}}, true);
      pen.circle(6.8f, 7.2f, 1.3f);
      break;
    case Icon::browser:
      pen.rect(2.5f, 3.5f, 17.5f, 16.5f, 2);
      pen.line(2.5f, 7.5f, 17.5f, 7.5f);
      pen.dot(5.2f, 5.5f, 0.8f);
      pen.dot(7.8f, 5.5f, 0.8f);
      break;
    case Icon::help:
      pen.circle(10, 10, 7.5f);
      // The hook ends at y = 11.6 and the dot, of radius 1 around 14, begins at 13; the space
      // between keeps them apart at small sizes.
      pen.path({{7.7f, 8},
                {8.2f, 6.6f},
                {9.6f, 5.8f},
                {11.2f, 6.1f},
                {12.2f, 7.4f},
                {11.9f, 8.9f},
                {10.2f, 10.2f},
                {10, 11.6f}});
      pen.dot(10, 14, 1);
      break;
  }
}

}  // namespace quorvel::desktop
