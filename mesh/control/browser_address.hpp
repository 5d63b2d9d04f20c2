#pragma once
// The pieces of a sign-in that meet the browser and the sign-in page:
// opening an address in the person's browser with the desktop's opener
// (xdg-open, not waited for: the browser may run long after the sign-in),
// the state parameter the browser brings back to the listener on 127.0.0.1,
// and the failure of that listener. What the pane shows of a sign-in is the
// sign-in tasks' SignInPane (sign_in_tasks.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view desktop_opener = "xdg-open";

// Opens a sign-in address: http or https only ("the sign-in address: {why}",
// "not a web address: {text}", "starting the browser: {cause}").
Result<void> open_sign_in_address(std::string_view address);
// Opens any web address, unchecked ("no browser opened: {cause}").
Result<void> open_browser(std::string_view address);
// Starts `program` with the one argument, its standard streams on the null
// device and the session's own environment (the opener needs the display
// and the session bus); the child is reaped when it exits, never waited for.
Result<void> start_opener(const std::string& program, const std::string& argument);

// Form data as browsers send it: "+" is a blank, then "%XX" escapes; a
// broken escape stays as it is. The bytes are not checked for UTF-8.
std::string form_decode(std::string_view text);

// The decoded value of the first "state" parameter of a request target
// (path and query), as form data; invalid UTF-8 becomes U+FFFD.
std::optional<std::string> sign_in_state_param(std::string_view target);

// The listener on 127.0.0.1 could not be bound.
Error listener_failure(Error cause, std::uint16_t port);

}  // namespace quorvel::mesh
