#pragma once
// The product mark as pixels, for the tray's icons and the window's icon:
// a rounded square with a "V" and a dot below it, on a 26 × 26 unit grid
// scaled to the size, 16 samples a pixel.
//
// Style word, byte 0 the lowest: byte 0 bit 0 the background square (clear:
// no square, the mark 1.4 times larger); bytes 1-3 the square's red, green,
// blue; byte 4 bit 0 the dot as a ring; bytes 5-7 the mark's red, green, blue.

#include <cstdint>
#include <vector>

namespace quorvel::desktop {

// n × n pixels, rows top to bottom, 4 bytes a pixel (red, green, blue, alpha).
std::vector<std::uint8_t> rasterize_logo(int n, std::uint64_t style);

std::uint64_t logo_style(bool background, std::uint8_t r, std::uint8_t g, std::uint8_t b, bool ring,
                         std::uint8_t mr, std::uint8_t mg, std::uint8_t mb);

}  // namespace quorvel::desktop
