#include "desktop/agent/ssh_access.hpp"

#include "base/text.hpp"
#include "base/timeout.hpp"
#include "desktop/agent/agent.hpp"
#include "mesh/rules/ssh_access.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;

bool ssh_access_is_on(const std::optional<fs::path>& home) {
  if (!home) return false;
  return mesh::rules::ssh_access_is_on(*home / ".ssh").value_or(false);
}

std::optional<SshStatusLine> parse_ssh_status_line(std::string_view line) {
  if (line.size() <= 2 || !line.starts_with("  ")) return std::nullopt;
  const std::string_view rest = line.substr(2);
  const auto split = rest.find("  ");
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(rest.substr(0, split));
  const std::string_view status = trim(rest.substr(split + 2));
  if (name.empty()) return std::nullopt;
  if (status == "allowed") return SshStatusLine{std::string(name), SshKind::allowed};
  if (status.starts_with("new")) return SshStatusLine{std::string(name), SshKind::added_since};
  if (status.starts_with("no rule")) return SshStatusLine{std::string(name), SshKind::no_rule};
  return std::nullopt;
}

std::vector<SshStatusLine> parse_ssh_status(std::string_view output) {
  std::vector<SshStatusLine> out;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto parsed = parse_ssh_status_line(line)) out.push_back(std::move(*parsed));
  }
  return out;
}

Task<Result<std::string>> ssh_command_job(fs::path tool, std::string word) {
  std::vector<std::string> prefix, words{"ssh", std::move(word)};
  auto answered =
      co_await with_timeout(ssh_command_limit, run_agent_command(std::move(tool), std::move(prefix), std::move(words)));
  if (!answered && answered.error().kind() == ErrorKind::timed_out) co_return fail(std::string(ssh_no_answer_text));
  co_return answered;
}

}  // namespace quorvel::desktop
