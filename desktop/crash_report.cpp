/*
 * Reads the crash record kept under a state directory, words it for the user and removes it once
 * it has been dealt with. load_crash_record turns the TOML file into a proto::Crash, and the
 * title, file name and report text are made from that value alone, without touching the disk.
 * dismiss_crash_record takes the same value back, to compare it with what the file holds by then.
 */
#include "desktop/crash_report.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/private_file.hpp"
#include "mesh/report.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

std::tm utc(std::uint64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

std::string clean(std::string_view text) { return mesh::report::keep_report_chars(text); }

// Lets a page or task name through only if it consists of ASCII letters, digits, spaces and - . _
// characters; a single other character, such as a slash, turns the whole name into "other".
std::string doing_text(const std::optional<std::string>& doing) {
  if (!doing) return "unknown";
  for (unsigned char c : *doing)
    if (!(std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_') || c >= 0x80) return "other";
  return *doing;
}

}  // namespace

fs::path crash_file(const fs::path& state_dir) { return state_dir / "reports" / "crash.toml"; }

// A file that is absent, is not TOML or does not describe a crash gives the same empty result, so
// callers cannot tell these cases apart.
std::optional<proto::Crash> load_crash_record(const fs::path& state_dir) {
  auto text = read_text_file(crash_file(state_dir));
  if (!text) return std::nullopt;
  auto table = proto::parse_toml_document(*text);
  if (!table) return std::nullopt;
  auto crash = proto::crash_from_toml(*table);
  if (!crash) return std::nullopt;
  return *crash;
}

void dismiss_crash_record(const fs::path& state_dir, const proto::Crash& shown) {
  auto now = load_crash_record(state_dir);
  // A different record means another crash was written since this one was shown, and it must stay.
  // A file that cannot be loaded is removed as well.
  if (now && !(*now == shown)) return;
  std::error_code ec;
  fs::remove(crash_file(state_dir), ec);
}

std::string problem_report_file_name(const proto::Crash& crash) {
  const auto t = utc(crash.at);
  return fmt::format("quorvel-problem-report-{:04}-{:02}-{:02}.txt", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string problem_report_title(const proto::Crash& crash) {
  return crash.thread == "main" ? "Quorvel stopped unexpectedly last time" : "Something in Quorvel failed last time";
}

std::string problem_report_text(const proto::Crash& crash) {
  const auto t = utc(crash.at);
  const bool app = crash.program == "app";
  std::string out = "Quorvel problem report, format 1\n\n";
  out += fmt::format("{:<15}{}\n", "Program:", clean(crash.program));
  out += fmt::format("{:<15}{} (build {})\n", "Version:", clean(crash.version), crash.build);
  out += fmt::format("{:<15}{} \n", "System:", clean(crash.os));
  out += fmt::format("{:<15}{}\n", "Architecture:", clean(crash.arch));
  if (app) out += fmt::format("{:<15}{}\n", "Graphics:", "unknown");
  out += fmt::format("{:<15}{}\n", app ? "Page:" : "Task:", doing_text(crash.doing));
  out += fmt::format("{:<15}{}\n", "Thread:", clean(crash.thread));
  // Only the hour is given: a crash at 14:37 is reported as 14:00.
  out += fmt::format("{:<15}{:04}-{:02}-{:02} {:02}:00 UTC\n", "When:", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour);
  out += fmt::format("{:<15}{}\n", "Where:", clean(crash.location));
  out += fmt::format("{:<15}{}\n", "What failed:", left_out_text);
  out += "\nStack, in Quorvel's own code:\n";
  if (crash.stack.empty()) out += "  (none)\n";
  for (const auto& line : crash.stack) out += "  " + clean(line) + "\n";
  out += fmt::format("\nThe last 0 lines of the {} log, with names, addresses and keys taken out:\n\n",
                     clean(crash.program));
  return out;
}

}  // namespace quorvel::desktop
