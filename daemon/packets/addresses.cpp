// Private addresses, routes and the rights of other machines.
//
// A machine's IPv6 address is the first 6 bytes of the network's IPv6
// range followed by the first 10 bytes of its endpoint id. Its IPv4 address
// is the network's /20 with the machine's number in the low 12 bits when the
// signed rules number it, else the address the map gives it (if any).

#include <algorithm>
#include <cstdint>

#include "daemon/packets/packet_path.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::daemon {
namespace {

proto::Ipv4Addr numbered(const proto::Ipv4Addr& range, std::uint16_t number) {
  proto::Ipv4Addr out = range;
  out.octets[2] = static_cast<std::uint8_t>((range.octets[2] & 0xF0) | ((number >> 8) & 0x0F));
  out.octets[3] = static_cast<std::uint8_t>(number & 0xFF);
  return out;
}

const proto::Peer* map_entry(const proto::Map& map, const proto::EndpointId& id) {
  if (map.me.id == id) return &map.me;
  for (const auto& peer : map.peers)
    if (peer.id == id) return &peer;
  return nullptr;
}

std::optional<proto::Ipv4Addr> own_ipv4(const Trust& trust, const proto::Map& map) {
  auto host = trust.own_host();
  if (host && !trust.signed_machines().empty()) return numbered(map.ranges.v4, *host);
  return map.me.v4;
}

}  // namespace

std::optional<MachineGrant> machine_port_ranges(const Trust& trust, const proto::EndpointId& peer) {
  return trust.machine_grant(peer);
}

std::vector<proto::PortRange> incoming_port_ranges(const Trust& trust, const proto::EndpointId& peer) {
  auto ranges = trust.allowed_port_ranges(peer);
  if (auto grant = trust.machine_grant(peer)) ranges.insert(ranges.end(), grant->inbound.begin(), grant->inbound.end());
  return proto::normalize_port_ranges(std::move(ranges));
}

std::span<const proto::PortRange> IncomingPorts::of(Trust& trust, const proto::EndpointId& peer,
                                                    std::uint64_t now_ms) {
  // Read before the rules are, as the own addresses are: a change made
  // meanwhile raises it again, and the next packet works them out anew.
  const std::uint64_t generation = trust.changes();
  if (generation_ == generation && (until_ms_ == UINT64_MAX || now_ms < until_ms_)) return ranges_;
  until_ms_ = trust.control_expiry(peer).value_or(UINT64_MAX);
  ranges_ = incoming_port_ranges(trust, peer);
  generation_ = generation;
  return ranges_;
}

PrivateAddresses machine_addresses(const proto::Map& map, const proto::EndpointId& id,
                                   const std::optional<MachineGrant>& grant) {
  PrivateAddresses out;
  out.v6 = private_v6(map, id);
  if (grant && grant->number) {
    out.v4 = numbered(map.ranges.v4, *grant->number);
  } else if (const auto* entry = map_entry(map, id)) {
    out.v4 = entry->v4;
  }
  return out;
}

proto::Ipv6Addr private_v6(const proto::Map& map, const proto::EndpointId& id) {
  proto::Ipv6Addr out;
  std::copy_n(map.ranges.v6.octets.begin(), 6, out.octets.begin());
  std::copy_n(id.begin(), 10, out.octets.begin() + 6);
  return out;
}

std::optional<PrivateAddresses> own_private_addresses(const Packets& packets) {
  // Read before the rules are: a change made meanwhile raises it again, and
  // the next packet works the addresses out anew.
  const std::uint64_t generation = packets.agent.trust->generation().version();
  std::lock_guard lock(packets.inner->map_mutex);
  auto& own = packets.inner->own;
  if (own && own->generation == generation) return own->addresses;
  const auto& map = packets.inner->map;
  std::optional<PrivateAddresses> addresses;
  if (map) addresses = PrivateAddresses{own_ipv4(*packets.agent.trust, *map), private_v6(*map, map->me.id)};
  own = PacketPathState::OwnAddresses{generation, addresses};
  return addresses;
}

const std::optional<PrivateAddresses>& own_private_addresses(const Packets& packets, KeptOwnAddresses& kept) {
  // Read before what they guard, as above.
  const std::uint64_t rules = packets.agent.trust->changes();
  const std::uint64_t paths = packets.inner->paths_changed.load(std::memory_order_acquire);
  if (kept.known && kept.rules == rules && kept.paths == paths) return kept.addresses;
  kept.addresses = own_private_addresses(packets);
  kept.rules = rules;
  kept.paths = paths;
  kept.known = true;
  return kept.addresses;
}

quorvel::ip::AdapterSettings own_adapter_settings(const Trust& trust, const proto::Map& map,
                                                  const proto::EndpointId& me) {
  quorvel::ip::AdapterSettings settings;
  settings.range_v4 = map.ranges.v4;
  settings.range_v6 = map.ranges.v6;
  settings.ipv4 = own_ipv4(trust, map);
  settings.ipv6 = private_v6(map, me);
  settings.flag = true;
  return settings;
}

void apply_network_map(const Packets& packets, std::optional<proto::Map> map) {
  auto& inner = *packets.inner;
  const Trust& trust = *packets.agent.trust;
  {
    std::lock_guard incoming(inner.incoming_mutex);
    std::lock_guard index(inner.index_mutex);
    if (map) {
      for (auto& [id, peer] : inner.incoming) peer.addresses = machine_addresses(*map, id, trust.machine_grant(id));
    }
    inner.index.clear();
    for (const auto& [id, peer] : inner.incoming) {
      inner.index[peer.addresses.v6.ip()] = id;
      if (peer.addresses.v4) inner.index[peer.addresses.v4->ip()] = id;
    }
    std::lock_guard lock(inner.map_mutex);
    inner.map = std::move(map);
    inner.own.reset();
  }
  inner.paths_changed.fetch_add(1, std::memory_order_acq_rel);
  rebuild_peer_routes(packets);
}

void publish_private_ranges(const Packets& packets, const mesh::ip::Adapter& adapter) {
  if (!packets.forwarder) return;
  auto subnet = [](const proto::IpAddr& address, std::uint8_t length) {
    proto::Subnet out;
    out.address = proto::cut_address(address, length);
    out.length = length;
    return out;
  };
  std::vector<proto::Subnet> ranges;
  {
    std::lock_guard lock(packets.inner->map_mutex);
    if (packets.inner->map) {
      ranges.push_back(subnet(packets.inner->map->ranges.v4.ip(), 20));
      ranges.push_back(subnet(packets.inner->map->ranges.v6.ip(), 48));
    }
    // The block the network's addresses take on this computer, when it is
    // another than the network's own, is just as private.
    const auto state = adapter.state.get();
    const auto* reported = std::get_if<quorvel::ip::net_message::AdapterState>(&state);
    if (reported && reported->here) ranges.push_back(subnet(reported->here->ip(), 20));
  }
  publish_private_ranges(*packets.forwarder, std::move(ranges));
}

void rebuild_peer_routes(const Packets& packets) {
  auto& inner = *packets.inner;
  std::unordered_map<proto::IpAddr, PeerRoute> routes;
  {
    std::lock_guard lock(inner.map_mutex);
    if (inner.map) {
      for (const auto& [id, grant] : packets.agent.trust->signed_machines()) {
        if (grant.outbound.empty() || id == inner.map->me.id) continue;
        PeerRoute route{id, machine_addresses(*inner.map, id, grant)};
        routes[route.addresses.v6.ip()] = route;
        if (route.addresses.v4) routes[route.addresses.v4->ip()] = route;
      }
    }
  }
  {
    std::lock_guard lock(inner.links_mutex);
    for (const auto& [address, route] : routes) {
      auto it = inner.links.find(route.owner);
      if (it != inner.links.end()) it->second.addresses = route.addresses;
    }
  }
  {
    std::lock_guard lock(inner.routes_mutex);
    inner.routes = std::move(routes);
  }
  inner.paths_changed.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace quorvel::daemon
