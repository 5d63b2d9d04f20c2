#pragma once
// The cards of the Network page's This computer and Names tabs: a frame
// across the width with the card's fill and border, corner radius 10 and a
// margin of 16 points, 10 points of space after it; and the header row that
// a card of settings begins with.

#include <functional>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

// Sizes in points at the current text size.
float page_points(float points);

// `width` 0: across the area. The body lays out inside the margins.
void framed_card(const char* id, float width, const std::function<void()>& body);

// The card's title and description, and its action's button at the right;
// true in the frame the action was clicked.
bool card_header_row(std::string_view title, std::string_view description,
                     std::optional<std::string_view> action = std::nullopt);

}  // namespace quorvel::desktop
