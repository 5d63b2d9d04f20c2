#pragma once
// Commands for peers with the exec permission.
//
//   exec   argv run without a terminal; one answer: ExecResult with the exit
//          code, each output cut at the cap (4 MiB by default and at most)
//          with its truncation flag, and whether the time limit killed it
//   run    a command line for the shell, streamed: RunStarted, then RunEvent
//          frames; what the client sends is the command's standard input
//
// Each command leads a process group of its own; stopping it (time limit,
// the exec permission lost, the client gone) kills the whole group.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/run/request_services.hpp"

namespace quorvel::daemon {

inline constexpr std::uint64_t default_exec_timeout_ms = 60'000;
inline constexpr std::uint64_t max_exec_timeout_ms = 900'000;
inline constexpr std::uint64_t max_exec_output_bytes = 4'194'304;
inline constexpr std::size_t max_command_words = 256;
inline constexpr std::size_t max_command_word_bytes = 16'384;
inline constexpr std::size_t max_command_text_bytes = 102'400;

// The refusal text of an argument list and time limit, if any.
std::optional<std::string> check_command_line(const std::vector<std::string>& argv, std::uint64_t timeout_ms);
// The refusal text of a command line for the shell, if any.
std::optional<std::string> check_command_text(const std::string& command);
// 0 and anything at or over 4 MiB mean 4 MiB.
std::uint64_t exec_output_cap(std::uint64_t requested);

Task<proto::AgentAnswer> serve_exec(ServedRequest& served, const proto::AgentRequest& request);
Task<Result<void>> serve_run(ServedRequest& served, proto::AgentRequest request);

}  // namespace quorvel::daemon
