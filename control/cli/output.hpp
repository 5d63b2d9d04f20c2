#pragma once
// What the commands print: results on standard output, hints and warnings on
// standard error, each a line of its own. A write that fails is fatal: the
// process ends at once with "failed printing to stdout: <cause>" (or stderr)
// and status 101, since a command whose answer was lost must not look done.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::control {

inline constexpr int exit_fatal = 101;

void print_out(std::string_view line);
void print_err(std::string_view line);

// The report of a failed command, without "Error: ": the message, then, when
// there are causes, an empty line, "Caused by:" and one line per cause. One
// cause is indented by four blanks; several are numbered from 0, the number
// right-aligned in five columns followed by ": ". A cause of several lines
// continues under its text (four or seven blanks).
std::string error_report(const Error& error);

}  // namespace quorvel::control
