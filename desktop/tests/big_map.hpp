#pragma once
// A large network as the Map tab sees it, put straight into the app's
// state (no control plane): an admin's device, `machines` online machines
// homed on four relays, and `links` connections between them, every third
// relayed, the same connection map each time. The machines are kept from
// the members as the app's logic frame keeps them (keep_machines).

#include <array>
#include <string>

#include "crypto/ed25519.hpp"
#include "desktop/app/desktop_app.hpp"
#include "mesh/rules/machine_endpoints.hpp"

namespace quorvel::desktop::testing {

// A key of its own for each number, the same every time: the map leaves out
// a machine whose id names no endpoint.
inline proto::EndpointId big_map_id(int i) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(i);
  seed[1] = static_cast<std::uint8_t>(i >> 8);
  seed[2] = 1;
  return crypto::SecretKey::from_seed(seed).public_key();
}

// What the logic frame does once the network's data moved.
inline void keep_machines(DesktopApp& app) {
  app.state.machines = mesh::rules::machine_endpoints(app.state.link.members);
}

inline void fill_big_map(DesktopApp& app, int machines, int links) {
  auto& link = app.state.link;
  link.network_id = proto::Bytes32{};
  (*link.network_id)[0] = 9;
  proto::Device me;
  me.id = app.state.endpoint->id();
  me.name = "desk";
  me.kind = proto::DeviceKind::Client;
  me.role = proto::Role::Admin;
  me.online = true;
  link.me = me;
  link.members = {me};
  for (int i = 0; i < machines; ++i) {
    proto::Device d;
    d.id = big_map_id(i);
    d.name = "m" + std::to_string(i);
    d.kind = proto::DeviceKind::Agent;
    d.online = true;
    d.addrs.relays = {"https://relay-" + std::to_string(i % 4) + ".example"};
    link.members.push_back(d);
  }
  keep_machines(app);
  proto::ConnectionMap map;
  for (int i = 0; i < links && machines > 0; ++i) {
    proto::MapConnection c;
    c.connection = static_cast<std::uint64_t>(i);
    c.a = link.members[1 + static_cast<std::size_t>(i % machines)].id;
    c.b = proto::other_end::Device{link.members[1 + static_cast<std::size_t>((i * 7 + 1) % machines)].id};
    proto::KeptHalf h;
    h.half.way = i % 3 ? proto::Way(proto::way::Direct{}) : proto::Way(proto::way::Relayed{"https://relay-1.example"});
    h.half.rtt_ms = 4;
    c.from_a = h;
    map.connections.push_back(c);
  }
  app.map_tab.network = link.network_id;
  app.map_tab.map = std::move(map);
  // Fetched just now: nothing is asked of a control plane for a while.
  app.map_tab.last_fetch = MapClock::now();
}

}  // namespace quorvel::desktop::testing
