#pragma once
// The pieces of a sign-in that meet the browser and the sign-in page:
// opening an address in the person's browser with the desktop's opener
// (xdg-open, not waited for: the browser may run long after the sign-in),
// the state parameter the browser brings back to the listener on 127.0.0.1,
// and the sign-in's progress as the page shows it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The decoded value of the first "state" parameter of a request target
// (path and query), as form data; invalid UTF-8 becomes U+FFFD.
std::optional<std::string> sign_in_state_param(std::string_view target);

// The listener on 127.0.0.1 could not be bound.
Error listener_failure(Error cause, std::uint16_t port);

struct SignInStarting {};
// Waiting for the person: the address to open and the code to type (empty
// when there is none).
struct SignInWaiting {
  std::string address;
  std::string code;
};
// The error's full text at the moment it failed.
struct SignInFailed {
  std::string text;
};
using SignInState = std::variant<SignInStarting, SignInWaiting, SignInFailed>;

// Written by the sign-in task, read by the page on the window's thread; each
// side replaces or copies the whole state under the lock.
class SignInProgress {
 public:
  SignInState read() const;
  void replace(SignInState state);

 private:
  mutable std::mutex mutex_;
  SignInState state_;
};

// The caller then asks the window to repaint.
void show_sign_in_address(SignInProgress& progress, std::string address, std::string code);
void show_sign_in_link(SignInProgress& progress, std::string address);
void show_sign_in_failure(SignInProgress& progress, const Error& error);

}  // namespace quorvel::mesh
