// Where the Screens page draws the remote picture in its area.

#include <gtest/gtest.h>

#include "desktop/screens/screen_viewer.hpp"

namespace quorvel::desktop {
namespace {

// Runs lay_out_picture over a table of picture sizes, modes, pans and densities in one fixed area,
// and compares each returned rectangle with the expected one.
TEST(PictureLayout, FittedCentredOrOnePixelPerPixel) {
  const PictureRect area{200, 44, 1000, 600};
  const struct {
    const char* name;
    std::uint32_t w, h;
    bool one_to_one;
    // Per axis, 0 lines up the left or top edges and 1 the right or bottom ones: 200 + 1000 - 1920
    // = -720.
    std::array<float, 2> pan;
    // Divides w and h, which are pixels, into the points of area and drawn.
    float ppp;
    PictureRect drawn;
  } cases[] = {
      {"a small picture at 100% is centred", 800, 400, true, {0.5f, 0.5f}, 1, {300, 144, 800, 400}},
      {"fitted, it grows to the nearer edges", 800, 400, false, {0.5f, 0.5f}, 1, {200, 94, 1000, 500}},
      {"a large one at 100% shows its left edge with the pan at the left", 1920, 1080, true, {0, 0}, 1,
       {200, 44, 1920, 1080}},
      {"and its right edge with the pan at the right", 1920, 1080, true, {1, 1}, 1, {-720, -436, 1920, 1080}},
      {"at 2 pixels a point 1920 pixels are 960 points", 1920, 1080, true, {0.5f, 0.5f}, 2, {220, 74, 960, 540}},
      {"fitted, a square one is as high as the area", 333, 333, false, {0.5f, 0.5f}, 2, {400, 44, 600, 600}},
      {"the corner lies on a whole physical pixel", 801, 400, true, {0.5f, 0.5f}, 1, {300, 144, 801, 400}},
  };
  for (const auto& c : cases) {
    const auto r = lay_out_picture(c.w, c.h, c.one_to_one, c.pan, area, c.ppp);
    EXPECT_FLOAT_EQ(r.x, c.drawn.x) << c.name;
    EXPECT_FLOAT_EQ(r.y, c.drawn.y) << c.name;
    EXPECT_FLOAT_EQ(r.width, c.drawn.width) << c.name;
    EXPECT_FLOAT_EQ(r.height, c.drawn.height) << c.name;
    // Multiplied back into pixels, so at 2 a half point passes too; 801 wide, plain centring would
    // give 299.5.
    EXPECT_FLOAT_EQ(r.x * c.ppp, std::round(r.x * c.ppp)) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::desktop
