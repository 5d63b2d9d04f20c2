#include "desktop/state/page.hpp"

#include <fmt/format.h>

namespace quorvel::desktop {

namespace {
constexpr std::array<std::string_view, page_count> display_names = {
    "Machines", "Terminals", "Screens",  "Files",   "Ports",   "Devices", "People",
    "Access",   "Names",     "Activity", "Updates", "Network", "Console", "Settings",
};
}  // namespace

std::string_view page_display_name(Page page) { return display_names.at(static_cast<std::size_t>(page)); }
std::string_view page_name(Page page) { return page_names.at(static_cast<std::size_t>(page)); }

Result<Page> page_from_name(std::string_view text) {
  for (std::size_t i = 0; i < page_names.size(); ++i)
    if (page_names[i] == text) return static_cast<Page>(i);
  return fail(fmt::format("unknown page {}", text));
}

}  // namespace quorvel::desktop
