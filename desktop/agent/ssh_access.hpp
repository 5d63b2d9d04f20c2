#pragma once
// SSH programs on this computer (ssh, scp, git, editors) reach the
// network's machines by name through the command-line tool `qv` beside the
// app: `qv ssh on` and `qv ssh off` switch it, `qv ssh status` lists the
// machines, one per line:
//
//   "  <name>  <status>"   status "allowed", "new ..." or "no rule ..."
//
// Whether it is on is read from the person's own files: ~/.ssh/config
// includes "quorvel/config", and ~/.ssh/quorvel/config is there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/agent/agent.hpp"
#include "desktop/state/page_jobs.hpp"

namespace quorvel::desktop {

inline constexpr auto ssh_command_limit = std::chrono::seconds(120);
inline constexpr std::string_view ssh_no_answer_text = "the command line gave no answer";

enum class SshKind : std::uint8_t { allowed = 0, added_since = 1, no_rule = 2 };

struct SshStatusLine {
  std::string name;
  SshKind kind = SshKind::allowed;
  bool operator==(const SshStatusLine&) const = default;
};

enum class SshSwitching : std::uint8_t { none = 0, on = 1, off = 2 };

struct SshState {
  std::optional<std::filesystem::path> tool;
  std::optional<std::vector<SshStatusLine>> status;
  std::optional<std::string> error;
  SshSwitching switching = SshSwitching::none;
  std::optional<UiJob<std::string>> switch_job;
  std::optional<UiJob<std::string>> status_job;
  bool on = false;
  bool show_all = false;
  // Where qv is looked for when the tab is entered.
  std::function<std::optional<std::filesystem::path>()> find_tool = [] { return find_sibling_program("qv"); };
};

bool ssh_access_is_on(const std::optional<std::filesystem::path>& home);

// One line of `qv ssh status`, or none for a line that says nothing of a machine.
std::optional<SshStatusLine> parse_ssh_status_line(std::string_view line);
std::vector<SshStatusLine> parse_ssh_status(std::string_view output);

// `qv ssh <word>` to its end: its output, or its reason.
Task<Result<std::string>> ssh_command_job(std::filesystem::path tool, std::string word);

}  // namespace quorvel::desktop
