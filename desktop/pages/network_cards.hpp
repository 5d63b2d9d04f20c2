#pragma once
// The cards of the Network page's This computer and Names tabs: a frame
// across the width with the card's fill and border, corner radius 10 and a
// margin of 16 points, 10 points of space after it.

#include <functional>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

// `width` 0: across the area. The body lays out inside the margins.
void framed_card(const char* id, float width, const std::function<void()>& body);

}  // namespace quorvel::desktop
