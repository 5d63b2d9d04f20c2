/*
 * Sets up a process's logging in one pass: the log file is opened first, then handed to
 * init_logging with the terminal and filter options, and the failure hook comes last. The hook
 * gets the same log path, so a crash record can quote the end of that log. A static flag lets just
 * the first call through.
 */
#include "mesh/program_logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/log_filter.hpp"
#include "base/text.hpp"
#include "mesh/report.hpp"

namespace quorvel::mesh {
namespace fs = std::filesystem;

bool use_log_colours() {
  const char* value = std::getenv("NO_COLOR");
  if (!value || !*value) return true;
  // Valid UTF-8 comes back unchanged, so NO_COLOR=1 gives false; a value with a stray 0xFF byte
  // comes back altered and leaves colours on.
  return utf8_lossy(value) != value;
}

std::optional<fs::path> init_program_logging(const std::optional<fs::path>& state_dir, std::string_view program,
                                             std::string_view default_filter, bool also_stderr,
                                             std::string_view old_name) {
  static std::atomic<bool> done{false};
  // A repeated call gets nullopt even when the first one opened a log, so nullopt does not prove
  // that no file is in use.
  if (done.exchange(true)) return std::nullopt;

  std::shared_ptr<RotatingLog> file;
  if (state_dir) {
    const auto logs = *state_dir / "logs";
    const auto path = logs / (std::string(program) + ".log");
    const std::string old = old_name.empty() ? std::string(program) + ".old.log" : std::string(old_name);
    auto opened = RotatingLog::open(path, logs / old);
    if (opened) {
      file = std::move(*opened);
    } else {
      const auto note = fmt::format("note: cannot write the log {}: {}\n", path.string(), opened.error().text());
      std::fputs(note.c_str(), stderr);
    }
  }
  LogOptions options;
  options.to_stderr = !state_dir || also_stderr;
  options.color = use_log_colours() && ::isatty(STDERR_FILENO) == 1;
  // A filter that does not read falls back to the default without a word.
  options.filter_variables.clear();
  const std::string variable(log_filter_variable);
  if (const char* value = std::getenv(variable.c_str()); value && *value && LogFilter::parse(value))
    options.filter_variables.push_back(variable);
  (void)init_logging(default_filter, std::move(options), file);

  std::optional<fs::path> log_path;
  if (file) log_path = file->path();
  // The hook is installed even when the log did not open; its records then hold no log lines.
  if (state_dir)
    report::install_failure_hook(report::crash_path(*state_dir), std::string(program), log_path);
  else
    report::install_failure_hook(std::nullopt, std::string(program), std::nullopt);
  return log_path;
}

}  // namespace quorvel::mesh
