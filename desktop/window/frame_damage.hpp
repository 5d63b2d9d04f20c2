#pragma once
// What of the window a frame changes, so that only that part is drawn and
// copied to the display: with software OpenGL the whole window's drawing
// and its copy to the X server cost far more than a key's echo needs.
//
// A frame is the sequence of its triangles (each with its vertices, the
// texture and the clip rectangle it is drawn with), every draw list after
// the other in the order they are drawn. The triangles of the frame before
// that come again in the same order are kept as they were; every other
// triangle, of either frame, is damage. Outside the damage only the kept
// triangles touch a pixel, in the same order as before, so its colour is
// what is on screen already.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

struct ImDrawData;

namespace quorvel::desktop {

// Framebuffer pixels, x0 and y0 included, x1 and y1 not; y grows downwards.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  // The smallest rectangle holding both (an empty one adds nothing).
  PixelRect with(const PixelRect& o) const {
    if (o.empty()) return *this;
    if (empty()) return o;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

class FrameDamage {
 public:
  // The part of a framebuffer of this size that differs from the frame
  // compared before (nothing when the frame is the same), or the whole
  // framebuffer after `forget` or when the display's size or scale
  // changed. Remembers this frame for the next call.
  PixelRect compare(const ImDrawData& frame, int width, int height);
  // The next frame is drawn whole (the window's pixels may be lost).
  void forget() { known_ = false; }

  struct Triangle {
    std::uint64_t hash;
    float x0, y0, x1, y1;  // the bounds of what it may touch, in display units
  };

 private:
  std::vector<Triangle> before_, now_;
  std::vector<std::uint64_t> vertex_hashes_;
  bool known_ = false;
  float pos_x_ = 0, pos_y_ = 0, scale_x_ = 1, scale_y_ = 1;
  int width_ = 0, height_ = 0;
};

// Restricts drawing to `damage`: every command's clip rectangle is cut to
// it, and a command whose triangles mostly lie outside keeps only those
// that reach in, so that the renderer neither shades nor fills the rest.
void clip_to_damage(ImDrawData& frame, const PixelRect& damage);

// A picture that is all that shows in a part of the frame: one rectangle
// of a texture drawn one texel to a pixel, untinted, not clipped there, with
// nothing drawn over it in that part. Its texel (0, 0) lies at pixel (x, y).
struct SolePicture {
  void* texture = nullptr;
  int x = 0, y = 0;
};
// `size_of` gives the size of a texture that may be shown so (opaque, kept
// where the window can read it), none for any other.
using PictureSize = std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(void* texture)>;
// With `over`, what is drawn over the picture in the part (a scrollbar, a
// cursor) is let be and `over` is where, in whole pixels of the part:
// the picture shows alone in the rest of the part.
std::optional<SolePicture> sole_picture(const ImDrawData& frame, const PixelRect& part, const PictureSize& size_of,
                                        PixelRect* over = nullptr);

}  // namespace quorvel::desktop
