#pragma once
// The notice of a page's failed load: an amber box that says what could not
// be loaded (and, when an older copy is shown, that it may be out of date),
// the failure as its hover text, and "Try again".

#include <string>
#include <string_view>

namespace quorvel::desktop {

// True in the frame "Try again" was clicked.
bool load_error_notice(std::string_view what, const std::string& error, bool data_shown);

}  // namespace quorvel::desktop
