#pragma once
// What the network link publishes for the window: where this device stands
// with its network, and the network as the control plane last showed it.
//
//   status  0 not in a network             5 connected
//           1 joining: starting (the step) 6 reconnecting (the error)
//           2 joining: in the browser      7 failed to start (the error)
//             (the page, the user code)     8 removed from the network
//           3 joining: e-mail code (the error, if any, and the address)
//           4 connecting

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/address.hpp"
#include "proto/control_stream.hpp"
#include "p2p/tls_parameters.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

enum class LinkStatus : std::uint8_t {
  none = 0,
  starting = 1,
  browser = 2,
  email_code = 3,
  connecting = 4,
  connected = 5,
  reconnecting = 6,
  failed = 7,
  removed = 8,
};

struct LinkState {
  LinkStatus status = LinkStatus::none;
  // 1: what the sign-in waits for; 2: the sign-in page; 3: the address;
  // 6, 7: the error.
  std::string text;
  // 2: the user code (may be empty); 3: the error of the last attempt.
  std::optional<std::string> detail;
  bool operator==(const LinkState&) const = default;
};

// The badge text and colour of a state.
struct Badge {
  const char* text;
  std::uint8_t r, g, b;
};
Badge link_badge(const LinkState& state);

struct LinkSnapshot {
  LinkState state;
  // This device as the network shows it; none outside a network.
  std::optional<proto::Device> me;
  // The network's 32-byte id, from the membership.
  std::optional<std::array<std::uint8_t, 32>> network_id;
  std::optional<std::string> network_name;
  std::optional<std::string> my_name;
  std::optional<proto::EndpointId> control;
  // What protects the watch's connection to the control plane, while it stands.
  std::optional<p2p::TlsParameters> control_tls;
  std::vector<proto::Device> members;
  // The devices whose key the control plane sees on two computers at once.
  std::vector<proto::watch_event::Twin> twins;
  // Whether the network keeps connection reports, when the control plane says.
  std::optional<proto::Reports> reports;
  // The ports this device may use on each machine (ranges disjoint and
  // ascending), as the network's map gives them; none until a map came.
  std::optional<std::map<proto::EndpointId, std::vector<proto::PortRange>>> allowed_ports;
  // The network's map itself: the machines' private names and addresses.
  std::optional<proto::Map> map;
  // Moves whenever the network's data changes.
  std::uint64_t changes = 0;
  // A sign-in by e-mail address is offered (an e-mail sign-in ticket was given).
  bool email_offered = false;
  // Signed rules of a network left behind in the state folder.
  bool rules_left_behind = false;
  // This device turned signed rules on by itself for the network it had
  // just made.
  bool new_network = false;

  bool in_network() const {
    return state.status == LinkStatus::connecting || state.status == LinkStatus::connected ||
           state.status == LinkStatus::reconnecting;
  }
  bool is_admin() const { return me && me->role == proto::Role::Admin; }
};

}  // namespace quorvel::desktop
