#pragma once
// The page guide: twenty topics that explain each page and a few things
// that cut across them, the Help window that shows them, and the help
// buttons that pages and cards place beside a title to open it.
//
// A button opens the guide on a topic by keeping it in the window's memory,
// where the Help window reads it each frame and changes it.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel::desktop {

struct GuideTopic {
  std::string_view title;
  std::string_view text;
  std::span<const std::string_view> how_to;
  std::span<const std::string_view> good_to_know;
};

inline constexpr std::size_t guide_topic_count = 20;

// In the guide's order: Machines is 0, Safety is 19.
std::span<const GuideTopic> guide_topics();
// The topic that `term` names exactly (a page or section title), or none.
std::optional<std::size_t> guide_topic_from_name(std::string_view term);
// The title as the guide shows it: "Who decides" reads "Signed rules".
std::string_view guide_shown_title(const GuideTopic& topic);

// The guide is open while the window's memory holds a topic under "help".
// Opens it on `topic`, or moves it there when it is open.
void open_guide(std::size_t topic);
// The topic the Help window shows, or none while it is closed.
std::optional<std::size_t> guide_open_topic();
void close_guide();

// The help icon with the tooltip "What is “term”?" when `term` names a
// topic; a press opens the guide there. Nothing is drawn for another term.
void guide_help_button(std::string_view term);

// The Help window, drawn while the guide is open; Close, Escape or a click
// beside it closes the guide, a topic chosen in it is the open topic.
void guide_window();

// The height in points of the content of the Help and What's new windows
// in an application window `window_height` points high: 170 less, kept
// within 200 and 470.
float tall_dialog_content_height(float window_height);
// The same for the window drawn now, in the toolkit's pixels at its zoom.
float tall_dialog_content_pixels();

}  // namespace quorvel::desktop
