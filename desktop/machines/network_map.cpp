#include "desktop/machines/network_map.hpp"

namespace quorvel::desktop {

const proto::Peer* map_entry(const proto::Map& map, const proto::EndpointId& device) {
  if (map.me.id == device) return &map.me;
  for (const auto& peer : map.peers)
    if (peer.id == device) return &peer;
  return nullptr;
}

PrivateReach private_reach(const proto::Device& device, const proto::Peer& entry) {
  if (device.kind == proto::DeviceKind::Client) return PrivateReach::no_connections;
  if (!device.online) return PrivateReach::offline;
  if (!entry.service) return PrivateReach::not_set_up;
  if (entry.ports.ranges.empty()) return PrivateReach::no_rule;
  return PrivateReach::reachable;
}

}  // namespace quorvel::desktop
