// Change detection and merging of 64 x 64 tiles, sharpening of a still
// picture, and the JPEG parts' true sizes.

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include "screen/picture.hpp"

namespace quorvel::screen {
namespace {

Picture grey(std::uint32_t w, std::uint32_t h, std::uint8_t v = 40) {
  return Picture{std::vector<std::uint8_t>(std::size_t{w} * h * 4, v), w, h};
}

TEST(ScreenTiles, AFirstPictureComesInBandsOfFourTileRows) {
  KeptPicture kept;
  auto rects = diff_screen_tiles(kept, grey(1920, 1080), 70);
  const std::vector<DirtyRect> want{{0, 0, 1920, 256}, {0, 256, 1920, 256}, {0, 512, 1920, 256},
                                    {0, 768, 1920, 256}, {0, 1024, 1920, 56}};
  EXPECT_EQ(rects, want);
  EXPECT_EQ(kept.tile_quality.size(), 510u);
  EXPECT_TRUE(diff_screen_tiles(kept, grey(1920, 1080), 70).empty());
}

TEST(ScreenTiles, ChangedPixelsGiveTheirTilesMergedAlongRowsOnly) {
  KeptPicture kept;
  auto pic = grey(1000, 600);
  diff_screen_tiles(kept, pic, 70);
  auto set = [&](std::uint32_t x, std::uint32_t y) { pic.pixels[(std::size_t{y} * 1000 + x) * 4] ^= 0xFF; };
  set(999, 599);  // the corner tile is cut at both edges
  EXPECT_EQ(diff_screen_tiles(kept, pic, 70), (std::vector<DirtyRect>{{960, 576, 40, 24}}));
  set(10, 10);
  set(70, 10);  // side by side: one rectangle
  EXPECT_EQ(diff_screen_tiles(kept, pic, 60), (std::vector<DirtyRect>{{0, 0, 128, 64}}));
  EXPECT_EQ(kept.tile_quality[0], 60);
  set(0, 3 * 64);
  set(0, 4 * 64);  // tile rows 3 and 4 never merge
  EXPECT_EQ(diff_screen_tiles(kept, pic, 70), (std::vector<DirtyRect>{{0, 192, 64, 64}, {0, 256, 64, 64}}));
  KeptPicture none;
  EXPECT_TRUE(diff_screen_tiles(none, grey(0, 0), 70).empty());
}

TEST(ScreenTiles, AStillPictureIsSharpenedAQuarterAtATime) {
  KeptPicture kept;
  diff_screen_tiles(kept, grey(1920, 1080), 70);
  for (int step = 0; step < 4; ++step) {
    auto rects = pick_refine_tiles(kept, (510 + 3) / 4);
    std::size_t tiles = 0;
    for (const auto& r : rects) tiles += ((r.width + 63) / 64) * ((r.height + 63) / 64);
    EXPECT_LE(tiles, 128u);
    EXPECT_GT(tiles, 0u);
  }
  EXPECT_TRUE(pick_refine_tiles(kept, 128).empty());
}

TEST(ScreenTiles, PackedPartsAreJpegsOfTheirRectanglesTrueSize) {
  KeptPicture kept;
  diff_screen_tiles(kept, grey(1000, 600), 70);
  const std::vector<DirtyRect> rects{{960, 0, 40, 64}, {0, 0, 64, 64}, {0, 512, 1000, 88}};
  auto packed = pack_picture(kept, rects, 70);
  ASSERT_TRUE(packed) << packed.error().text();
  ASSERT_EQ(packed->size(), 3u);
  tjhandle tj = tjInitDecompress();
  for (const auto& t : *packed) {
    int w = 0, h = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, t.jpeg.data(), t.jpeg.size(), &w, &h, &sub, &cs), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(w), t.width);
    EXPECT_EQ(static_cast<std::uint32_t>(h), t.height);
    EXPECT_EQ(sub, TJSAMP_444);
  }
  tjDestroy(tj);
}

}  // namespace
}  // namespace quorvel::screen
