#pragma once
// The crash record an earlier run left in reports/crash.toml, and the
// problem report the next start offers the person to look at and save.
// Nothing is sent anywhere: the person saves the report and sends it on.
//
// The report holds the program, its version, the system, the thread and
// place of the failure and its stack in the program's own terms; the texts
// that could carry personal data (the failure's message, the system's
// version, the graphics driver, the log's last lines) come scrubbed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "proto/toml_records.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view left_out_text = "(left out: it could not be scrubbed)";

std::filesystem::path crash_file(const std::filesystem::path& state_dir);
// None when the file is missing, unreadable or no complete record.
std::optional<proto::Crash> load_crash_record(const std::filesystem::path& state_dir);
// Removes the file when it still holds this record (or none that reads).
void dismiss_crash_record(const std::filesystem::path& state_dir, const proto::Crash& shown);
// "quorvel-problem-report-2025-12-20.txt", the crash's date in UTC.
std::string problem_report_file_name(const proto::Crash& crash);
std::string problem_report_title(const proto::Crash& crash);
// The report's text is mesh::scrub::problem_report_text, given the
// personal words this app met (ReportNames).

// The report as the dialog shows it: in a dark frame that scrolls past 320
// points, every character as it is saved.
void problem_report_box(const std::string& report);

}  // namespace quorvel::desktop
