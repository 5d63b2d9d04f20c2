#pragma once
// The pages of the window and the tabs of its Network page, by the numbers
// that the command line, the app link and the saved state use.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::desktop {

enum class Page : std::uint8_t {
  machines = 0,
  terminals = 1,
  screens = 2,
  files = 3,
  ports = 4,
  devices = 5,
  people = 6,
  access = 7,
  names = 8,
  activity = 9,
  updates = 10,
  network = 11,
  console = 12,
  settings = 13,
};
inline constexpr std::size_t page_count = 14;

// The names in page order, lower case: "machines", ..., "settings".
inline constexpr std::array<std::string_view, page_count> page_names = {
    "machines", "terminals", "screens",  "files",   "ports",   "devices", "people",
    "access",   "names",     "activity", "updates", "network", "console", "settings",
};

// The name as the window's page record shows it ("Machines").
std::string_view page_display_name(Page page);
std::string_view page_name(Page page);

// Exact, lower case; "unknown page {text}" otherwise.
Result<Page> page_from_name(std::string_view text);

enum class NetworkTab : std::uint8_t {
  this_computer = 0,
  map = 1,
  joining = 2,
  relays = 3,
  names = 4,
  who_decides = 5,
};

}  // namespace quorvel::desktop
