#pragma once
// The daemon's logging and the texts it prints on a terminal.
//
// One-shot commands log to standard error only; `run` also writes
// `<state>/logs/agent.log`, which moves to `agent.old.log` before a write
// would take it past 4 MiB. The filter comes from the logging layer's own
// variable (SPDLOG_LEVEL) when it is set and reads, else the default.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clean_text.hpp"
#include "base/error.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view agent_program = "agent";
inline constexpr std::string_view agent_log_filter = "error,quorveld=info,quorvel_mesh=warn";
inline constexpr std::string_view log_filter_variable = "SPDLOG_LEVEL";

// Sets up logging once per process; later calls change nothing. A log file
// that cannot be opened gives one note on standard error, never a failure.
void init_agent_logging(const std::optional<std::filesystem::path>& state_dir, std::string_view program,
                        std::string_view default_filter, bool also_stderr);

// False only when NO_COLOR holds a non-empty, valid UTF-8 value.
bool use_colours();

struct LogFilePlace {
  std::string label;
  std::filesystem::path path;
  // The user whose file it is, when not the daemon's own: the owner of the
  // home folder it lies in.
  std::optional<uid_t> owner = std::nullopt;
  bool operator==(const LogFilePlace&) const = default;
};

// The daemon's own files, then each user's two desktop logs (the folders of
// `home_root` and "root" with home /root, sorted by name), each owned by the
// owner of its home folder. The paths need not exist.
std::vector<LogFilePlace> collect_log_files(const std::filesystem::path& state_dir,
                                            const std::filesystem::path& home_root = "/home");

struct LogFileTail {
  std::string label;
  std::filesystem::path path;
  std::string text;
  std::optional<std::uint64_t> modified_ms;
};

inline constexpr std::size_t max_log_lines = 5000;
inline constexpr std::size_t max_log_tail_bytes = 512 * 1024;

// The tails of the files that can be read (line count clamped to 1..5000),
// newest first, files without a time last. A file reached through a symbolic
// link is left out, and so is one owned by another user than the daemon's;
// a daemon running as root also reads a user's desktop logs owned by that
// user. So a user may not make the daemon read what that user could not.
// Blocking: run on the blocking pool.
std::vector<LogFileTail> read_log_files(const std::vector<LogFilePlace>& places, std::size_t line_count);

std::string join_texts(const std::vector<std::string>& texts);

// "Error: {message}", then "Caused by:" and each cause indented by four blanks.
std::vector<std::string> error_lines(const Error& error);

}  // namespace quorvel::daemon
