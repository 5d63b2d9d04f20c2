#pragma once
// What the commands print: results on standard output, hints and warnings on
// standard error, each a line of its own. A write that fails is an error of
// the command ("failed printing to stdout: <cause>", or stderr), so that one
// that made a secret undoes it when its ticket could not be shown; the
// process then ends as a fatal stop (status 101), never as a command that
// merely failed, and a command whose answer was lost never looks done.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::control {

// The status of a process that could not build its run time or met an
// exception nobody caught.
inline constexpr int exit_fatal = 101;

[[nodiscard]] Result<void> print_out(std::string_view line);
[[nodiscard]] Result<void> print_err(std::string_view line);
// Whether a write to standard output or standard error failed in this process.
bool printing_failed();

// The report of a failed command, without "Error: ": the message, then, when
// there are causes, an empty line, "Caused by:" and one line per cause. One
// cause is indented by four blanks; several are numbered from 0, the number
// right-aligned in five columns followed by ": ". A cause of several lines
// continues under its text (four or seven blanks). Other control characters
// are written as escapes ("\u{1b}").
std::string error_report(const Error& error);

}  // namespace quorvel::control
