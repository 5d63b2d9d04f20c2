/*
 * Syncs this device's keeper with the control plane and hands back the newest version only when it
 * matches what this device set out to publish; a failed sync is logged and becomes null as well.
 */
#include "mesh/trust/publish_rules.hpp"

#include "base/log.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh::trust {

Task<std::shared_ptr<const rules::CheckedRules>> publish_rules(const RulesClient& client,
                                                              const proto::Bytes32& network,
                                                              std::optional<proto::Bytes32> expected_recovery) {
  const std::optional<proto::Bytes32> expected = expected_recovery;
  const proto::Bytes32 device = client.endpoint->id();
  auto keeper = rules::shared_keeper(device, network, std::nullopt);
  auto synced = co_await sync_signed_rules(client, *keeper);
  if (!synced) {
    log_for(trust_client_log_target).debug("publishing the rules: {}", synced.error().text());
    co_return nullptr;
  }
  std::shared_ptr<const rules::CheckedRules> rules = std::move(*synced);
  const proto::SignedHeader& newest = rules->newest();
  if (expected) {
    // A version that records no recovery key compares unequal here, so it gives null too.
    if (newest.header.recovery == expected) co_return rules;
    co_return nullptr;
  }
  // Number, signer and absent recovery key must all match, since another device may have published
  // first.
  if (newest.header.number == 1 && newest.by == device && !newest.header.recovery) co_return rules;
  co_return nullptr;
}

}  // namespace quorvel::mesh::trust
