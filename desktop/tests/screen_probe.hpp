#pragma once
// What a windowed test reads off its virtual display: the pixels of a
// rectangle, whether they changed and settled, and where a colour shows
// (a button's fill, a row's amber text) to point the mouse at.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/ui/palette.hpp"

namespace quorvel::desktop::testing {

// The screen's pixels in a rectangle, without the metadata a PNG carries:
// two reads of the same picture compare equal.
inline std::string screen_pixels(Display& display, const std::filesystem::path& scratch, int x, int y, int w, int h) {
  const auto path = scratch / "screen.ppm";
  if (display
          .tool("/usr/bin/import", {"-window", "root", "-crop", fmt::format("{}x{}+{}+{}", w, h, x, y), "-depth", "8",
                                    "ppm:" + path.string()})
          .status != 0)
    return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until the rectangle shows something other than `before` and then
// holds still across two reads: the window has drawn what the input asked.
inline bool screen_changes(Display& display, const std::filesystem::path& scratch, const std::string& before, int x,
                           int y, int w, int h) {
  std::string last = before;
  return eventually([&] {
    auto now = screen_pixels(display, scratch, x, y, w, h);
    const bool settled = !now.empty() && now != before && now == last;
    last = std::move(now);
    return settled;
  });
}

struct Rect {
  int x, y, w, h;
};

// Where the rectangle shows the colour, as text or a fill (the warning
// amber of a transfer's row that tries again, the accent of a button that
// can be pressed): the centre of the pixels near it on the screen (each
// channel within `near_by`), when at least `at_least` are. Thin text wants
// a wider `near_by`: its smoothed edges are mostly the ground's colour.
inline std::optional<std::pair<int, int>> where_colour(Display& display, const std::filesystem::path& scratch,
                                                       const Rect& r, Rgba colour, int at_least = 30,
                                                       int near_by = 16) {
  const auto ppm = screen_pixels(display, scratch, r.x, r.y, r.w, r.h);
  // "P6\n<w> <h>\n255\n" and then the pixels.
  std::size_t at = 0;
  for (int lines = 0; lines < 3 && at != std::string::npos; ++lines) at = ppm.find('\n', at == 0 ? 0 : at + 1);
  if (at == std::string::npos) return std::nullopt;
  int near = 0;
  long sx = 0, sy = 0;
  for (std::size_t i = at + 1; i + 2 < ppm.size(); i += 3) {
    const auto c = [&](std::size_t k) { return static_cast<int>(static_cast<unsigned char>(ppm[i + k])); };
    if (std::abs(c(0) - colour.r) < near_by && std::abs(c(1) - colour.g) < near_by &&
        std::abs(c(2) - colour.b) < near_by) {
      const auto pixel = static_cast<long>((i - at - 1) / 3);
      sx += pixel % r.w;
      sy += pixel / r.w;
      ++near;
    }
  }
  if (near < at_least) return std::nullopt;
  return std::pair{r.x + static_cast<int>(sx / near), r.y + static_cast<int>(sy / near)};
}

inline bool shows_colour(Display& display, const std::filesystem::path& scratch, const Rect& r, Rgba colour) {
  return where_colour(display, scratch, r, colour).has_value();
}

}  // namespace quorvel::desktop::testing
