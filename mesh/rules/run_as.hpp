#pragma once
// The network's accounts for commands ("run-as"): which local account on a
// Windows machine runs the commands and terminals that people start there.
// The policy travels as its own body encoding: as the run-as part (kind 5)
// of the signed rules, and for networks without signed rules in what the
// control plane keeps and sends each machine. Every program reads it with decode_run_as_part, which
// also checks it, so that a machine never acts on a policy that its makers
// would not have written.
//
//   RunAsPolicy   accounts[RunAsAccount] uses[RunAsUse]   (no bytes: no accounts, no uses)
//   RunAsAccount  name logon version
//                 logon: 0 without a password {account}, 1 with one kept on the machine {account}
//                 version: of the current password; 0 for an account without one
//   RunAsUse      scope programs account?
//                 scope: 0 all Windows machines, 1 tag {text}, 2 one machine {device id}
//                 programs: sorted, each once; empty for every program
//                 account: the name of one of the accounts; none for the agent's own account
//
// Accounts are kept sorted by name, uses in the order of run_as_order.hpp,
// each at most once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/body.hpp"
#include "proto/control_request.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::rules {

using proto::ByteString;
using proto::Bytes32;

struct RunAsAccount {
  // The short name that uses refer to.
  std::string name;
  proto::AccountLogon logon;
  std::uint32_t version = 0;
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
inline constexpr std::size_t max_run_as_name_bytes = 40;
inline constexpr std::size_t max_run_as_tag_bytes = 64;
inline constexpr std::size_t max_use_programs = 16;
inline constexpr std::size_t max_program_name_bytes = 64;

// "a setting from a newer Quorvel, which this program cannot read"
inline constexpr std::string_view run_as_unreadable = "a setting from a newer Quorvel, which this program cannot read";

// Empty bytes are the empty policy. Bytes that are no one policy, or leave
// bytes over, give run_as_unreadable; a policy that fails
// check_run_as_settings gives that text with the check's in parentheses.
Result<RunAsPolicy> decode_run_as_part(std::span<const std::uint8_t> bytes);
// No bytes when both lists are empty.
ByteString encode_run_as_part(const RunAsPolicy& policy);

// The first failure, in a fixed order: the limits, each account, the order
// of the accounts, each use, the order of the uses.
Result<void> check_run_as_settings(const RunAsPolicy& policy);

// The programs of a use: at most 16, each already a program_name of 1 to 64
// bytes without white space, sorted, each once.
Result<void> check_use_programs(std::span<const std::string> programs);

// A program as uses name it: trimmed, without quotes at its ends, the part
// after its last "\" or "/", lower case, without a final ".exe".
std::string program_name(std::string_view text);

// The machines that uses are bound to, in the order of the uses.
std::vector<Bytes32> run_as_machines(const RunAsPolicy& policy);
// Drops the uses bound to one of these machines.
void drop_run_as_machines(RunAsPolicy& policy, std::span<const Bytes32> machines);

}  // namespace quorvel::mesh::rules
