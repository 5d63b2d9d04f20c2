#pragma once
// What a run-as policy gives one machine: the uses that apply to it by their
// scope and the accounts those uses name. Machines act on it for every
// command; admins' devices show it for every machine.
//
// A use applies to a machine through its scope: all Windows machines, a tag
// the machine has, or the machine itself. For each program, and for requests
// without a program, only the uses of the most specific scope that names it
// count (the machine itself over a tag over all machines). Uses that count
// and name different accounts give one use that refuses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/run_as.hpp"
#include "proto/control_request.hpp"

namespace quorvel::mesh::rules {

namespace run_as_account {
struct Own {
  bool operator==(const Own&) const = default;
};
struct Named {
  std::string name;
  bool operator==(const Named&) const = default;
};
struct Refusal {
  std::string text;
  bool operator==(const Refusal&) const = default;
};
}  // namespace run_as_account
// The agent's own account, one account of the policy by its name, or a refusal.
using UseAccount = std::variant<run_as_account::Own, run_as_account::Named, run_as_account::Refusal>;

struct ChosenUse {
  // None: every program that no use of its own names.
  std::optional<std::string> program;
  UseAccount account;
  proto::RunAsScope scope;
  bool operator==(const ChosenUse&) const = default;
};

struct ChosenAccount {
  std::string name;
  std::uint32_t version = 0;
  // The machine keeps a password for it.
  bool with_password = false;
  // The Windows account in its usual form.
  std::string account;
  bool operator==(const ChosenAccount&) const = default;
};

// The uses and accounts that apply to one machine. Each program, and the
// requests without one, has at most one use; uses come with the most
// specific scope first (the machine, its tags by their bytes, all machines),
// within a scope in the policy's order. Accounts each once, by name.
struct RunAsChoice {
  std::vector<ChosenUse> uses;
  std::vector<ChosenAccount> accounts;
  bool operator==(const RunAsChoice&) const = default;
};

// The scope as the choice's texts name it: "all Windows machines", "tag:" and
// the tag, or "this machine".
std::string run_as_scope_text(const proto::RunAsScope& scope);

// The choice of `policy` for the machine `machine` with `tags`; fails when a
// use names an account that the policy does not hold.
Result<RunAsChoice> check_run_as_uses(const RunAsPolicy& policy, const proto::EndpointId& machine,
                                      std::span<const std::string> tags);

// Whether a use of this scope applies to the machine.
bool run_as_scope_covers(const proto::RunAsScope& scope, const proto::EndpointId& machine,
                         std::span<const std::string> tags);

}  // namespace quorvel::mesh::rules
