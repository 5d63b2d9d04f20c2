#include "desktop/app/crash_report.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/private_file.hpp"
#include "mesh/scrub/problem_report.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

std::tm utc(std::uint64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

}  // namespace

fs::path crash_file(const fs::path& state_dir) { return state_dir / "reports" / "crash.toml"; }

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

}  // namespace quorvel::desktop
