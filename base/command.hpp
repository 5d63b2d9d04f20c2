#pragma once
// The one runner of system commands (`ip`, `nft`, `resolvectl`, `systemctl`,
// `apt-get`, ...). A program gets its arguments as a list, never a shell line,
// and a fixed environment: PATH=/usr/sbin:/usr/bin:/sbin:/bin and LC_ALL=C,
// plus the variables the caller names. A program name without "/" is looked
// up in that PATH, not in ours. Standard input is the given bytes (or empty);
// standard output and error are captured. The child runs in a process group
// of its own, so that a time limit stops it with everything it started.
//
// A non-zero exit is an error carrying the trimmed error output:
//   "`nft` exited with status 1: Error: No such file or directory"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace quorvel {

struct Command {
  std::string program;
  std::vector<std::string> args;
  // Extra environment variables; they may replace PATH or LC_ALL.
  std::vector<std::pair<std::string, std::string>> env = {};
  std::string stdin_bytes = {};
  // The child is killed once this passes; the run then fails with kind timed_out.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  std::optional<std::filesystem::path> cwd = std::nullopt;
};

struct CommandOutput {
  // The exit status, or -1 when a signal ended the child.
  int status = 0;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  std::string out;
  std::string err;
};

// The program's own words for a command line in messages: `nft list ruleset`.
std::string describe_command(const Command& command);

// Runs the command and waits for it; a non-zero exit or a signal is an error
// (see above). Blocks: from tasks use run_command_async.
Result<CommandOutput> run_command(const Command& command);
// The same, but any exit status is a result; only failing to start, a signal
// or the time limit are errors.
Result<CommandOutput> run_command_unchecked(const Command& command);

// Starts the command with standard input empty and both outputs into
// `output_fd` (a log file), in the process group of the caller, and gives
// its process id at once; nothing stops it when the caller goes. Only a
// failure to start is an error.
Result<int> start_command(const Command& command, int output_fd);
// Waits for a started command to end (blocking): its status, or the signal.
Result<CommandOutput> wait_command(int pid);

// run_command and run_command_unchecked on the blocking pool of the calling
// task's io_context. Cancelling the calling task kills the child with its
// process group; the run then fails with kind cancelled:
//   "`sleep` was stopped: nobody waits for it any more"
Task<Result<CommandOutput>> run_command_async(Command command);
Task<Result<CommandOutput>> run_command_unchecked_async(Command command);

}  // namespace quorvel
