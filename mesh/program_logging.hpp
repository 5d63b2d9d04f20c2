#pragma once
// How a program of the system sets up its logging, once, early in its start:
// the filter, the terminal, the log file in its state folder and the failure
// hook that turns a crash into a crash record for the next start.
//
//   <state>/logs/<program>.log       appended to, 0666 before the umask
//   <state>/logs/<program>.old.log   the older file, before a write would pass 4 MiB
//   <state>/reports/crash.toml       the record of the last failure
//
// The filter is the logging layer's own variable (SPDLOG_LEVEL) when it is
// set and reads, else the program's default; colours on a terminal unless
// NO_COLOR holds a value; the log file never has colours.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view log_filter_variable = "SPDLOG_LEVEL";

// The desktop app's older log file, beside its logs/app.log: the app rotates
// into it and the daemon gathers it for problem reports.
inline constexpr std::string_view desktop_old_log = "app.old.log";

// False only when NO_COLOR holds a non-empty, valid UTF-8 value.
bool use_log_colours();

// Without a state folder: the terminal only, and a failure hook with nowhere
// to write. With one: the file as well (and the terminal when
// `also_stderr`). A file that cannot be opened gives one note on standard
// error, never a failure. Later calls change nothing. The log file's path
// when one is in use. `old_name` names the older file in the same folder;
// none gives "<program>.old.log".
std::optional<std::filesystem::path> init_program_logging(const std::optional<std::filesystem::path>& state_dir,
                                                          std::string_view program, std::string_view default_filter,
                                                          bool also_stderr, std::string_view old_name = {});

}  // namespace quorvel::mesh
