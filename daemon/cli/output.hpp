#pragma once
// What the one-shot commands print: reports on standard output, extra lines
// on standard error, each line written whole and flushed.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::daemon {

void print_out(std::string_view line);
void print_err(std::string_view line);

// The hint word of printed command lines: "--system " with --system, else "".
inline std::string_view system_hint(bool system) { return system ? "--system " : ""; }
// The same for a command that has to find this agent again: with a state
// folder other than the person's own agent's also "--state-dir DIR ".
std::string agent_hint(const std::filesystem::path& state_dir, bool system);

}  // namespace quorvel::daemon
