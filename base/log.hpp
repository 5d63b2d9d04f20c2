#pragma once
// Structured logging by target. A target is a module path such as
// `quorvel_mesh::trust` or `quorveld::audit`; the filter (see log_filter.hpp)
// decides per target which levels are written.
//
//   init_logging("error,quorveld=info,quorvel_mesh=warn", {.file = state / "logs/agent.log"});
//   static const Logger log = log_for("quorveld::audit");
//   log.info("rotated {} to {}", from, to);
//   if (log.enabled(LogLevel::debug)) log.debug("state: {}", describe(expensive));
//
// A filtered-out call costs one atomic load: the text is formatted only when
// the level is enabled. Arguments are still evaluated by the caller, so wrap
// expensive ones (and anything secret is never to be passed at all) in
// `enabled()`. Lines go to standard error and, when asked, to a log file:
//   2026-12-21T18:07:29.123Z info quorvel_mesh::trust: message

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/log_filter.hpp"

namespace quorvel {

struct LogOptions {
  // Also append to this file (its folder is made private when missing; a new
  // file gets mode 0600).
  std::optional<std::filesystem::path> file = std::nullopt;
  bool to_stderr = true;
  // Colours on standard error; by default on for a terminal unless NO_COLOR
  // holds a value.
  std::optional<bool> color = std::nullopt;
  // Standard output in place of standard error.
  bool to_stdout = false;
  // The environment variables that may replace the default filter, the
  // first one set and not empty winning.
  std::vector<std::string> filter_variables = {"QUORVEL_LOG", "SPDLOG_LEVEL"};
  // Asked for every event that the filter lets through, with its target and
  // text, on the thread that logs it; false hides the event.
  std::function<bool(std::string_view target, std::string_view text)> show_event = nullptr;
};

// The filter a program runs with: QUORVEL_LOG when set and not empty, else
// SPDLOG_LEVEL, else the program's default.
std::string effective_log_filter(std::string_view default_filter,
                                 const std::vector<std::string>& variables = {"QUORVEL_LOG", "SPDLOG_LEVEL"});

// Sets up (or again replaces) the filter and outputs for the whole process.
// An unreadable filter from the environment falls back to the default and
// says so in a warning; an unreadable default is an error. Until it is called,
// errors go to standard error.
Result<void> init_logging(std::string_view default_filter, LogOptions options = {});

// Writes out what the outputs keep buffered.
void flush_logs();

namespace detail {
struct LogTarget;
}

class Logger {
 public:
  bool enabled(LogLevel level) const;
  std::string_view target() const;

  template <class... A>
  void trace(fmt::format_string<A...> format, A&&... args) const {
    if (enabled(LogLevel::trace)) write(LogLevel::trace, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void debug(fmt::format_string<A...> format, A&&... args) const {
    if (enabled(LogLevel::debug)) write(LogLevel::debug, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void info(fmt::format_string<A...> format, A&&... args) const {
    if (enabled(LogLevel::info)) write(LogLevel::info, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void warn(fmt::format_string<A...> format, A&&... args) const {
    if (enabled(LogLevel::warn)) write(LogLevel::warn, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void error(fmt::format_string<A...> format, A&&... args) const {
    if (enabled(LogLevel::error)) write(LogLevel::error, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void log(LogLevel level, fmt::format_string<A...> format, A&&... args) const {
    if (enabled(level)) write(level, format, fmt::make_format_args(args...));
  }

 private:
  friend Logger log_for(std::string_view target);
  explicit Logger(detail::LogTarget* target) : target_(target) {}
  void write(LogLevel level, fmt::string_view format, fmt::format_args args) const;

  detail::LogTarget* target_;
};

// The logger of one target. Cheap to keep: loggers of the same target share
// their state, and they follow later calls of init_logging.
Logger log_for(std::string_view target);

}  // namespace quorvel
