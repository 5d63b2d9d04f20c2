#pragma once
// The application's colours, as opaque RGB unless an alpha is given. Tints
// are a colour at a share of its strength, stored premultiplied as the
// window toolkit keeps colours.

#include <cstdint>

namespace quorvel::desktop {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
  // The colour with all four channels at `share` (premultiplied).
  constexpr Rgba at(float share) const {
    auto s = [share](std::uint8_t v) { return static_cast<std::uint8_t>(v * share + 0.5f); };
    return {s(r), s(g), s(b), s(a)};
  }
};

namespace colour {
inline constexpr Rgba text{231, 234, 240};
inline constexpr Rgba muted{152, 161, 179};
inline constexpr Rgba accent{94, 224, 192};
inline constexpr Rgba on_accent{6, 34, 28};
inline constexpr Rgba card{24, 28, 37};
inline constexpr Rgba hover{33, 38, 50};
inline constexpr Rgba border{41, 47, 61};
inline constexpr Rgba dark{13, 15, 20};
inline constexpr Rgba bar{18, 21, 28};
inline constexpr Rgba error{242, 125, 133};
inline constexpr Rgba warning{240, 191, 108};
inline constexpr Rgba success{123, 216, 143};
}  // namespace colour

}  // namespace quorvel::desktop
