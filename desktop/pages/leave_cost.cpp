/*
 * Works out whether this device would take the last power to change the network with it, and if so
 * says what is lost and how to get it back. Signed rules decide when there are any; the member
 * list decides only without them. When somebody else can still act, or that is not known, there is
 * no text.
 */
#include "desktop/pages/leave_cost.hpp"

#include <algorithm>

#include "mesh/rules/keeper.hpp"

namespace quorvel::desktop {

std::optional<std::string> leave_cost_text(const AppState& state) {
  const auto& link = state.link;
  if (!link.network_id || !state.endpoint || !link.is_admin()) return std::nullopt;
  const proto::Bytes32 self = state.endpoint->id();
  auto keeper = mesh::rules::shared_keeper(self, *link.network_id, std::nullopt);
  if (auto rules = mesh::rules::keeper_rules(*keeper)) {
    const auto& header = rules->headers.back().header;
    // Equal only when the list holds exactly this device. A second signer, or a different one, can
    // still change the rules.
    if (header.signers != std::vector<proto::Bytes32>{self}) return std::nullopt;
    if (!header.recovery)
      return "This is the only device that signs the network\u2019s rules, and there is no recovery code: once it "
             "leaves, nobody can change them again. Make a recovery code on the Who decides tab first.";
    return "This is the only device that signs the network\u2019s rules. Once it leaves, nobody can invite people, "
           "approve devices or change who may do what, until somebody signs in on another device, by email or with an "
           "invite, and types the network\u2019s recovery code there under \u201cAll admins\u2019 devices are "
           "lost\u201d.";
  }
  {
    // Signed rules that have not come yet: who signs them is not known.
    std::lock_guard lock(keeper->state_mutex);
    // The lock guards keeper->state and ends with this block, before the members are searched.
    if (keeper->state.asked) return std::nullopt;
  }
  const bool other_admin = std::any_of(link.members.begin(), link.members.end(), [&](const proto::Device& d) {
    return d.id != self && d.kind == proto::DeviceKind::Client && d.role == proto::Role::Admin &&
           d.status == proto::DeviceStatus::Active;
  });
  if (other_admin) return std::nullopt;
  return "This is the network\u2019s only admin device. Once it leaves, nobody can invite people, approve devices or "
         "change who may do what, until the server\u2019s operator makes an admin ticket with quorvel-control key "
         "create " +
         link.network_name.value_or("NETWORK") + " --admin.";
}

}  // namespace quorvel::desktop
