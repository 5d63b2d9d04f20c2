#pragma once
// A start of the app that ends before its window opens, for a reason the
// person has to deal with (a state folder that others may write, one the
// app cannot write): the reason goes to standard error, as for every start
// that fails, and into a small window of its own too, since a person who
// started the app from a menu has no terminal to read it in. The window
// says it until the person closes it (Close, Enter, Escape, or the window's
// own close).

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/window/window.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view start_failure_title = "Quorvel cannot start";

// Shows `reason` until the person closes the window. Errors: the window
// could not be made (no display, no way to draw).
Result<void> show_start_failure(std::string reason, const WindowIcon& icon);

}  // namespace quorvel::desktop
