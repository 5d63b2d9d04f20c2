#pragma once
// What the one-shot commands print: reports on standard output, extra lines
// on standard error, each line written whole and flushed.

#include <string_view>

namespace quorvel::daemon {

void print_out(std::string_view line);
void print_err(std::string_view line);

// The hint word of printed command lines: "--system " with --system, else "".
inline std::string_view system_hint(bool system) { return system ? "--system " : ""; }

}  // namespace quorvel::daemon
