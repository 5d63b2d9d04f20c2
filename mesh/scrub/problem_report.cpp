/*
 * Turns a crash record into the plain text of a report, one labelled field per line, followed by
 * the stack and the end of the log. A request goes through the cache first; on a miss a new
 * Scrubber is seeded with this machine's names, then with the caller's, before any text is
 * formatted. Formatting runs once in full and, if that throws, a second time on a copy of the
 * record stripped of its free texts.
 */
#include "mesh/scrub/problem_report.hpp"

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "mesh/report.hpp"
#include "mesh/scrub/log_line.hpp"

namespace quorvel::mesh::scrub {

namespace {

std::string clean(std::string_view text) { return report::keep_report_chars(text); }

// One character outside the plain ASCII set rejects the whole value, not just that character:
// "a/b" gives "other". An empty value passes and is returned empty.
std::string doing_text(const std::optional<std::string>& doing) {
  if (!doing) return "unknown";
  for (unsigned char c : *doing) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '-' || c == '.' || c == '_';
    if (!plain) return "other";
  }
  return *doing;
}

// The programs record their version text, which names its build already
// ("0.5.0-beta (build 314)"): the build is not said twice.
std::string version_with_build(std::string version, std::uint64_t build) {
  const std::string named = fmt::format(" (build {})", build);
  if (!version.ends_with(named)) version += named;
  return version;
}

// A final newline ends the last line and opens no new one: "a\nb\n" counts 2, while an empty log
// counts 0.
std::size_t line_count(std::string_view log) {
  if (log.empty()) return 0;
  std::size_t n = 1;
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i] == '\n' && i + 1 < log.size()) ++n;
  return n;
}

// The flag is cleared however formatting ends.
struct ReportingScope {
  ReportingScope() { report::set_thread_reporting(true); }
  ~ReportingScope() { report::set_thread_reporting(false); }
  ReportingScope(const ReportingScope&) = delete;
  ReportingScope& operator=(const ReportingScope&) = delete;
};

}  // namespace

std::string format_problem_report(const proto::Crash& crash, Scrubber& scrubber) {
  const bool app = crash.program == "app";
  std::string out = "Quorvel problem report, format 1\n\n";
  out += fmt::format("{:<15}{}\n", "Program:", clean(crash.program));
  out += fmt::format("{:<15}{}\n", "Version:", version_with_build(clean(crash.version), crash.build));
  out += fmt::format("{:<15}{} {}\n", "System:", clean(crash.os), scrub_log_line(scrubber, crash.os_version));
  out += fmt::format("{:<15}{}\n", "Architecture:", clean(crash.arch));
  if (app)
    out += fmt::format("{:<15}{}\n", "Graphics:", crash.gpu ? scrub_log_line(scrubber, *crash.gpu) : "unknown");
  out += fmt::format("{:<15}{}\n", app ? "Page:" : "Task:", doing_text(crash.doing));
  out += fmt::format("{:<15}{}\n", "Thread:", clean(crash.thread));
  // Only the hour is filled in and the minutes are a literal "00", so 13:47 UTC reads 13:00.
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  const auto t = static_cast<std::time_t>(crash.at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  out += fmt::format("{:<15}{:04}-{:02}-{:02} {:02}:00 UTC\n", "When:", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour);
  out += fmt::format("{:<15}{}\n", "Where:", clean(crash.location));
  // Continued lines of the message stand under its first.
  std::string message;
  // The 15 spaces equal the label column's width; change both together.
  for (char c : scrub_log(scrubber, crash.message)) {
    message += c;
    if (c == '\n') message.append(15, ' ');
  }
  out += fmt::format("{:<15}{}\n", "What failed:", message);
  out += "\nStack, in Quorvel's own code:\n";
  if (crash.stack.empty()) out += "  (none)\n";
  for (const auto& line : crash.stack) out += "  " + clean(line) + "\n";
  out += fmt::format("\nThe last {} lines of the {} log, with names, addresses and keys taken out:\n",
                     line_count(crash.log), clean(crash.program));
  out += scrub_log(scrubber, crash.log);
  out += '\n';
  return out;
}

std::string build_problem_report(const proto::Crash& crash, Scrubber& scrubber) {
  try {
    ReportingScope scope;
    return format_problem_report(crash, scrubber);
  } catch (...) {
  }
  // Unwinding has already destroyed the scope, so the thread's reporting flag is off during this
  // second pass. It uses a Scrubber of its own, leaving behind whatever state the failed pass left
  // in the caller's.
  proto::Crash reduced = crash;
  reduced.os_version.clear();
  reduced.gpu.reset();
  reduced.message = std::string(left_out_text);
  reduced.log.clear();
  Scrubber empty;
  return format_problem_report(reduced, empty);
}

std::string problem_report_text(ProblemReportCache& cache, const proto::Crash& crash,
                                const std::map<std::string, std::string>& known_names) {
  // The crash itself is not compared, so a cache must serve a single crash record.
  if (cache.text && cache.names == known_names.size()) return *cache.text;
  Scrubber scrubber = new_scrubber();
  // add_name ignores a name whose words it already holds, so a name seeded from this machine keeps
  // its first label.
  for (const auto& [name, kind] : known_names) {
    const std::string_view label = kind == "email" || kind == "host" || kind == "name" ? std::string_view(kind)
                                                                                       : std::string_view("device");
    scrubber.add_name(name, label);
  }
  cache.text = build_problem_report(crash, scrubber);
  cache.names = known_names.size();
  return *cache.text;
}

}  // namespace quorvel::mesh::scrub
