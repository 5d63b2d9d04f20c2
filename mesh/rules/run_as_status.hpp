#pragma once
// How the accounts for commands stand on the network's machines, as admins'
// devices show them: the programs a use names, the kind of an account, the
// machines that still wait for an account's password and the status rows of
// one machine.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/run_as.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::rules {

// The programs typed for a use: split at commas and spaces, each made a
// program_name, sorted, each once; at most 16 names that read as programs.
Result<std::vector<std::string>> parse_program_list(std::string_view text);

// The account with its kind, such as "CORP\sql (with a password kept on the
// machine)" or "NT AUTHORITY\LOCAL SERVICE (built-in)".
std::string run_as_account_label(std::string_view account, bool with_password);

// Whether an account can be added as written: in its usual form and, with a
// password, one whose password Windows does not keep itself.
Result<void> check_run_as_account(std::string_view account, bool with_password);

// Whether a device is one of the network's Windows machines.
bool is_windows_machine(const proto::Device& device);

// The network's Windows machines whose choice gives the account `name` (the
// machines its password is sealed to), in the order of `devices`.
std::vector<const proto::Device*> machines_choosing_account(const RunAsPolicy& policy, std::string_view name,
                                                            std::span<const proto::Device> devices);

// The network's Windows machines whose choice gives the password account
// `name` and whose latest report does not hold its current password, in the
// order of `devices`. None for an account without a password.
std::vector<const proto::Device*> machines_waiting_for_password(
    const RunAsPolicy& policy, std::string_view name, std::span<const proto::Device> devices,
    std::span<const std::pair<proto::EndpointId, proto::Report>> reports);

struct RunAsStatusRow {
  // "the agent's own account", or an account's name and its Windows account.
  std::string account;
  // "nothing chosen", or "from " and where the use applies.
  std::string source;
  // None: every program.
  std::optional<std::string> programs;
  std::optional<std::string> problem;
  bool operator==(const RunAsStatusRow&) const = default;
};

// The status rows of one machine: the row for every program first ("the
// agent's own account", "nothing chosen" when no use covers every program),
// then one row per use that names programs. Problems come from the machine's
// latest report (none: it never reported) or from the policy itself.
std::vector<RunAsStatusRow> run_as_status_text(const RunAsPolicy& policy, const proto::EndpointId& machine,
                                               std::span<const std::string> tags, const proto::Report* report,
                                               const std::function<std::string(const proto::EndpointId&)>& name_of);

}  // namespace quorvel::mesh::rules
