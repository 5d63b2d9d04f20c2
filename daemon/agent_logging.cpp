/*
 * Finds the log files a daemon can show, reads their tails and builds the error and list texts it
 * prints. collect_log_files only names candidate places and, for desktop logs, the owner of the
 * home folder. read_log_files takes that list, drops what is absent or refused, and orders the
 * rest by time. The place's owner is the link between the two: it decides whose file a root daemon
 * may accept.
 */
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
  // The error_code forms keep the walk from throwing: a home_root that cannot be opened ends the
  // loop at once and leaves root as the one user.
  for (fs::directory_iterator it(home_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) users.emplace_back(it->path().filename().string(), it->path());
  }
  // Directory order is arbitrary, so sorting gives a stable list, with root placed among the other
  // names.
  std::sort(users.begin(), users.end());
  for (const auto& [user, home] : users) {
    const auto desktop_logs = home / ".local/share/Quorvel/desktop/logs";
    // A home folder that cannot be looked at has no owner whose logs these are.
    struct stat st {};
    std::optional<uid_t> owner;
    if (::stat(home.c_str(), &st) == 0) owner = st.st_uid;
    out.push_back({"app of " + user, desktop_logs / "app.log", owner});
    out.push_back({"app of " + user + " (older)", desktop_logs / mesh::desktop_old_log, owner});
  }
  return out;
}

std::vector<LogFileTail> read_log_files(const std::vector<LogFilePlace>& places, std::size_t line_count) {
  // A request for 0 lines reads 1, and one for 9000 reads 5000.
  const std::size_t lines = std::clamp<std::size_t>(line_count, 1, max_log_lines);
  const uid_t daemon_user = ::geteuid();
  std::vector<LogFileTail> out;
  for (const auto& place : places) {
    struct stat st {};
    if (::stat(place.path.c_str(), &st) != 0) continue;
    // A place's owner counts only when the daemon runs as root; otherwise the file must belong to
    // the daemon's own user.
    const uid_t owner = daemon_user == 0 && place.owner ? *place.owner : daemon_user;
    auto text = read_owned_log_tail(place.path, owner, lines, max_log_tail_bytes);
    if (!text) continue;
    LogFileTail tail{place.label, place.path, std::move(*text), std::nullopt};
    // A time before 1970 would wrap to a huge unsigned number, so it is left unset. 1700000000 s
    // and 250000000 ns give 1700000000250.
    if (st.st_mtim.tv_sec >= 0)
      tail.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    out.push_back(std::move(tail));
  }
  // Two files without a time compare as equal both ways, as a sort order requires, and the stable
  // sort then keeps them in the order of their places.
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

std::vector<std::string> error_lines(const Error& error) {
  std::vector<std::string> lines{"Error: " + escape_controls(error.message())};
  const auto causes = error.causes();
  if (!causes.empty()) lines.emplace_back("Caused by:");
  for (const auto& cause : causes) lines.push_back("    " + escape_controls(cause));
  return lines;
}

}  // namespace quorvel::daemon
