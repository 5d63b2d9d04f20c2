#pragma once
// The network's accounts for commands: which local account on a machine runs
// the commands and terminals people start there. The control server keeps
// the policy in its body encoding; machines read it from their watch.
//
//   RunAsPolicy   accounts[RunAsAccount] uses[RunAsUse]
//   RunAsAccount  name logon version         version grows with each new password
//   RunAsUse      scope programs account?    no account: the agent itself
//
// Uses are kept in the order of mesh/rules/run_as_order.hpp, each at most once.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

struct RunAsAccount {
  std::string name;
  proto::AccountLogon logon;
  std::uint32_t version = 1;
  QV_RECORD(RunAsAccount, name, logon, version)
};

struct RunAsUse {
  proto::RunAsScope scope;
  std::vector<std::string> programs;
  std::optional<std::string> account;
  QV_RECORD(RunAsUse, scope, programs, account)
};

struct RunAsPolicy {
  std::vector<RunAsAccount> accounts;
  std::vector<RunAsUse> uses;
  QV_RECORD(RunAsPolicy, accounts, uses)
};

inline constexpr std::size_t max_run_as_accounts = 64;
inline constexpr std::size_t max_run_as_uses = 256;
inline constexpr std::size_t max_account_name_bytes = 64;

// Reads the stored form; an empty one is the empty policy.
Result<RunAsPolicy> read_run_as_policy(const std::vector<std::uint8_t>& wire);
std::vector<std::uint8_t> write_run_as_policy(const RunAsPolicy& policy);

// Applies one edit and gives its description in words. `is_machine` tells
// whether an endpoint id is a machine of the network.
Result<std::string> apply_run_as_edit(RunAsPolicy& policy, const proto::RunAsEdit& edit,
                                      const std::function<bool(const proto::EndpointId&)>& is_machine);

// A machine's report as it is kept: its first 64 accounts, names of at most
// 40 bytes and problem texts of at most 512, without control characters.
proto::Report clean_report(proto::Report report);

}  // namespace quorvel::server
