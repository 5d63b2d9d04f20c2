#pragma once
// A row of actions that runs from right to left, as a page header lays out
// its buttons.

#include <functional>
#include <span>

namespace quorvel::desktop {

// Actions one beside another from right to left, the first at the right end
// of the row. Each is placed by the width it took in the last frame; an
// empty routine is an action that is not there.
void right_to_left(std::span<const std::function<void()>> actions);

}  // namespace quorvel::desktop
