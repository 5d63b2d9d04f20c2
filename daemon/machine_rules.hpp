#pragma once
// What this machine's state directory says of its network, for the commands
// that report on offers and on who decides about the machine: the
// membership, the device key, the control plane's id and the newest signed
// rules the keeper verified. Reading creates nothing in the directory.

#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/membership.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::daemon {

struct MachineRules {
  mesh::Membership membership;
  crypto::SecretKey key;
  proto::EndpointId control{};
  std::shared_ptr<mesh::rules::Keeper> keeper;
  // None while the network's rules are not signed (or not verified here).
  std::shared_ptr<const mesh::rules::CheckedRules> rules;
};

// None when the machine is in no network. Errors: reading control.toml, a
// missing device key, a control plane id that does not parse.
Result<std::optional<MachineRules>> read_machine_rules(const std::filesystem::path& state_dir);

// This machine's entry in the rules, if any.
const mesh::rules::Member* own_member(const MachineRules& machine);

}  // namespace quorvel::daemon
