#pragma once
// What of a captured picture the viewer has not seen yet: 64 x 64 tiles
// compared with the picture the viewer has, merged into rectangles (a run
// of tiles in a tile row, grown down through rows with the same run, never
// across a multiple of 4 tile rows) and packed as JPEG on up to four threads.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "screen/x11.hpp"

namespace quorvel::screen {

inline constexpr std::uint32_t tile_size = 64;
inline constexpr std::uint8_t sharp_quality = 92;

// The picture as the viewer has it, and each tile's last JPEG quality.
struct KeptPicture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> tile_quality;
  void clear() { *this = KeptPicture{}; }
};

struct DirtyRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DirtyRect&) const = default;
};

struct PackedTile {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::vector<std::uint8_t> jpeg;
};

std::vector<DirtyRect> merge_dirty_tiles(std::uint32_t width, std::uint32_t height, const std::vector<bool>& dirty);
// Updates `kept` to equal `picture`; the changed rectangles.
std::vector<DirtyRect> diff_screen_tiles(KeptPicture& kept, const Picture& picture, std::uint8_t quality);
// Up to `budget` tiles below the sharp quality, marked sharp.
std::vector<DirtyRect> pick_refine_tiles(KeptPicture& kept, std::size_t budget);
Result<std::vector<PackedTile>> pack_picture(const KeptPicture& kept, const std::vector<DirtyRect>& rects,
                                             std::uint8_t quality);

}  // namespace quorvel::screen
