#pragma once
// The pieces of the settings pages: a card with a header (title,
// description, an optional action button), a titled row with
// a badge and a remove button, a checkbox and a drop-down list that the
// tests can click like the kit's buttons, and the action row that every
// settings dialog ends with.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "desktop/ui/palette.hpp"

namespace quorvel::desktop {

// The first row of a card: the title over its description, 130 points
// short of the row when there is an action, whose button (the Add icon and
// the label) sits at the top right; true in the frame it was clicked.
bool card_header_row(std::string_view title, std::string_view description, std::optional<std::string_view> action);

// A card across `width`: its header, then `body`. True in the frame in
// which the action was clicked.
bool section_card(std::string_view title, std::string_view description, std::optional<std::string_view> action,
                  float width, const std::function<void()>& body = {});

// The same card without a header: `body` draws all of it.
void content_card(float width, const std::function<void()>& body);
// A card across the area (fill, 1-point border, corner radius 10) with
// inner margins in points, and no space after it.
void framed_card(float margin_x, float margin_y, const std::function<void()>& body);
// Rows one under another across the area, each within margins of 16 and
// 12 points, without fill, a 1-point line between two.
void divided_rows(std::size_t count, const std::function<void(std::size_t)>& row);

struct TitledRow {
  bool clicked = false;  // the row itself
  bool removed = false;  // its remove button
};
// One row of a list: title, muted text, an optional badge, a remove button
// when `removable`.
TitledRow titled_section(std::string_view title, std::string_view text, std::optional<std::string_view> badge_text,
                         Rgba badge_colour, bool removable, std::string_view remove_tip = "Remove");

// ImGui's checkbox, recorded under its label.
bool checkbox(std::string_view label, bool& value);

// The main button (accent or danger, disabled while busy), then "Cancel",
// then the spinner while busy. `submit` is also set by Enter when nothing
// holds the keyboard focus and no popup is open.
void settings_action_row(std::string_view label, bool danger, bool busy, bool& submit, bool& cancel);

}  // namespace quorvel::desktop
