/*
 * Loads the membership first, since it decides whether there is anything more to read, then the
 * device key, and with both gets the keeper that holds the signed rules. own_member searches those
 * rules by the key's public half.
 */
#include "daemon/machine_rules.hpp"

#include <fmt/format.h>

#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"

namespace quorvel::daemon {

Result<std::optional<MachineRules>> read_machine_rules(const std::filesystem::path& state_dir) {
  auto membership = QV_TRY(mesh::load_membership(state_dir));
  if (!membership) return std::optional<MachineRules>();
  auto key = QV_TRY(crypto::find_device_key(state_dir));
  if (!key)
    return fail(fmt::format("{} holds no {}: run `quorveld id` to make one",
                            state_dir.string(), crypto::device_key_file_name));
  const auto control = QV_TRY(crypto::parse_endpoint_id(membership->control));
  auto keeper = mesh::rules::shared_keeper(key->public_key(), mesh::rules_network_id(membership->network, control),
                                           state_dir);
  auto rules = mesh::rules::keeper_rules(*keeper);
  // The control id and the keeper are derived above because the membership and the key are moved
  // from here.
  return std::optional<MachineRules>(
      MachineRules{std::move(*membership), std::move(*key), control, std::move(keeper), std::move(rules)});
}

// The result points into machine.rules, so it must not outlive that document.
const mesh::rules::Member* own_member(const MachineRules& machine) {
  if (!machine.rules) return nullptr;
  const auto self = machine.key.public_key();
  for (const auto& member : machine.rules->document.devices)
    if (member.id == self) return &member;
  return nullptr;
}

}  // namespace quorvel::daemon
