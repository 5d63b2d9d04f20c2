#pragma once
// Log filters in the usual form "error,quorvel_control=info": a default level,
// then target=level pairs, separated by commas. A target covers itself and
// its descendants ("quorvel_mesh" covers "quorvel_mesh::trust", never
// "quorvel_meshes"); the longest matching target wins.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvel {

enum class LogLevel { trace, debug, info, warn, error, off };

// "trace", "debug", "info", "warn" (or "warning"), "error", "off", in any case.
Result<LogLevel> parse_log_level(std::string_view word);
std::string_view log_level_name(LogLevel level);

struct LogFilter {
  LogLevel default_level = LogLevel::error;
  // In the order given; a later pair for the same target replaces an earlier.
  std::vector<std::pair<std::string, LogLevel>> targets;

  // A bare level word sets the default, "target=level" one target, and a bare
  // target turns everything on for it (trace). Blank parts are skipped. A part
  // that is none of these is an error naming it.
  static Result<LogFilter> parse(std::string_view text);

  // The least severe level that `target` logs.
  LogLevel level_for(std::string_view target) const;
};

}  // namespace quorvel
