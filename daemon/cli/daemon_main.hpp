#pragma once
// The process entry of quorveld: the command line, the hidden subcommands
// that run before anything else, the state directory, logging for the
// one-shot commands, the run time, and the exit status.
//
//   0           the command (or run) ended without error; help or version shown
//   1           an error, printed as "Error: {message}", then "Caused by:" and
//               one line per cause indented by four blanks
//   2           a usage error, or a group given without its subcommand
//   0x51560001  in-job and as-account, which work on Windows only (a parent
//               on Linux sees 1)
//
// The state directory is --state-dir (or QUORVEL_AGENT_DIR), else
// /var/lib/quorveld with --system, else <local data folder>/Quorvel/agent.

#include <cstddef>
#include <string_view>

namespace quorvel::daemon {

inline constexpr std::string_view system_state_dir = "/var/lib/quorveld";
inline constexpr int exit_windows_only = 0x51560001;

int daemon_main(int argc, char** argv);

// The threads of the daemon's io_context, and as many lanes (the HTTPS
// front's connections run on these): one for each processor the daemon may
// run on, at most four.
std::size_t daemon_io_threads();

}  // namespace quorvel::daemon
