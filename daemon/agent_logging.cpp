#include "daemon/agent_logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/log_filter.hpp"
#include "base/text.hpp"
#include "mesh/program_logging.hpp"
#include "mesh/report.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

bool use_colours() { return mesh::use_log_colours(); }

void init_agent_logging(const std::optional<fs::path>& state_dir, std::string_view program,
                        std::string_view default_filter, bool also_stderr) {
  (void)mesh::init_program_logging(state_dir, program, default_filter, also_stderr);
}

std::vector<LogFilePlace> collect_log_files(const fs::path& state_dir, const fs::path& home_root) {
  const auto logs = state_dir / "logs";
  std::vector<LogFilePlace> out{{"agent", logs / "agent.log"},
                                {"agent (older)", logs / "agent.old.log"},
                                {"agent output", logs / "output.log"}};
  std::vector<std::pair<std::string, fs::path>> users{{"root", "/root"}};
  std::error_code ec;
  for (fs::directory_iterator it(home_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) users.emplace_back(it->path().filename().string(), it->path());
  }
  std::sort(users.begin(), users.end());
  for (const auto& [user, home] : users) {
    const auto desktop_logs = home / ".local/share/Quorvel/desktop/logs";
    out.push_back({"app of " + user, desktop_logs / "app.log"});
    out.push_back({"app of " + user + " (older)", desktop_logs / "app.old.log"});
  }
  return out;
}

std::vector<LogFileTail> read_log_files(const std::vector<LogFilePlace>& places, std::size_t line_count) {
  const std::size_t lines = std::clamp<std::size_t>(line_count, 1, max_log_lines);
  std::vector<LogFileTail> out;
  for (const auto& place : places) {
    struct stat st {};
    if (::stat(place.path.c_str(), &st) != 0) continue;
    auto text = read_owned_log_tail(place.path, ::geteuid(), lines, max_log_tail_bytes);
    if (!text) continue;
    LogFileTail tail{place.label, place.path, std::move(*text), std::nullopt};
    if (st.st_mtim.tv_sec >= 0)
      tail.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    out.push_back(std::move(tail));
  }
  std::stable_sort(out.begin(), out.end(), [](const LogFileTail& a, const LogFileTail& b) {
    if (a.modified_ms && b.modified_ms) return *a.modified_ms > *b.modified_ms;
    return a.modified_ms.has_value() && !b.modified_ms.has_value();
  });
  return out;
}

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

namespace {

bool escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The character at the start of `text` and its length; a byte that starts no
// well-formed character stands for itself.
std::pair<char32_t, std::size_t> next_char(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (n <= 1 || n > text.size()) return {b0 < 0x80 ? b0 : 0xFFFD, 1};
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, n};
}

}  // namespace

std::string escape_controls(std::string_view text) {
  bool any = false;
  for (std::size_t i = 0; i < text.size() && !any;) {
    const auto [c, n] = next_char(text.substr(i));
    any = escaped(c);
    i += n;
  }
  if (!any) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = next_char(text.substr(i));
    if (!escaped(c)) out.append(text.substr(i, n));
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    i += n;
  }
  return out;
}

std::vector<std::string> error_lines(const Error& error) {
  std::vector<std::string> lines{"Error: " + escape_controls(error.message())};
  const auto causes = error.causes();
  if (!causes.empty()) lines.emplace_back("Caused by:");
  for (const auto& cause : causes) lines.push_back("    " + escape_controls(cause));
  return lines;
}

}  // namespace quorvel::daemon
