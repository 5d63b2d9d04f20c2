#pragma once
// The "logs" and "clear logs" requests: the daemon's own log files and, when
// the agent offers them, the desktop logs of the machine's users. A file
// reached through a symbolic link or owned by another user than the daemon's
// is neither read nor emptied: a user may not make the daemon touch what
// that user could not.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/agent_logging.hpp"
#include "proto/agent.hpp"

namespace quorvel::daemon {

std::vector<LogFilePlace> agent_log_files(const std::optional<std::filesystem::path>& state_dir, bool other_logs);

// Blocking: run on the blocking pool.
std::vector<proto::LogFile> read_agent_logs(const std::vector<LogFilePlace>& places, std::size_t line_count);
proto::agent_answer::LogsCleared empty_agent_logs(const std::vector<LogFilePlace>& places);

}  // namespace quorvel::daemon
