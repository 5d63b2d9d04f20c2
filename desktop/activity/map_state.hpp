#pragma once
// What the Network page's Map tab keeps between frames: the network's
// connection map, port rules and relays as the control plane last gave
// them, the live flows as last rebuilt, this computer's own connection
// halves as last taken here, the selected node and the map's switches.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/activity/map_model.hpp"
#include "desktop/state/page_jobs.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

// Devices and machines by id, the control plane, a relay by its address.
struct MapNodeKey {
  struct ControlPlane {
    bool operator==(const ControlPlane&) const = default;
  };
  std::variant<proto::EndpointId, ControlPlane, std::string> node;
  bool operator==(const MapNodeKey&) const = default;
};

struct MapSwitches {
  bool online_only = false;
  bool active_only = false;
  bool animate = true;
  bool control_links = true;
  bool home_relays = true;
  bool machine_rules = true;
};

// One fetch of the map job: the map or why it could not be had, and the
// port rules and relays that came beside it (none when they did not).
struct MapFetch {
  std::variant<proto::ConnectionMap, std::string> map;
  std::vector<proto::PortRule> port_rules;
  std::optional<proto::NetworkRelays> relays;
};

struct MapTabState {
  // The network the values below belong to; none before the first frame
  // in a network. Everything below goes when this computer's network
  // changes or it leaves it.
  std::optional<std::array<std::uint8_t, 32>> network;
  std::optional<proto::ConnectionMap> map;
  std::optional<std::string> unavailable;
  std::vector<proto::PortRule> port_rules;
  std::optional<proto::NetworkRelays> relays;
  std::optional<MapClock::time_point> last_fetch, last_flows;
  std::optional<UiJob<MapFetch>> fetch_job;
  std::optional<UiJob<NoValue>> reports_job;
  std::vector<LiveFlow> flows;
  // The last map said that the network keeps no reports: while the control
  // plane's watch has not said otherwise, nothing more is fetched until
  // the reports are turned on here.
  bool map_said_off = false;
  // This computer on the map while it is in no network: its own
  // connections still have an end to be drawn from.
  std::optional<proto::Device> standing_in;
  std::optional<MapNodeKey> selected;
  // The details' status line ("Copied …"), for the node it was said of.
  std::optional<std::string> notice;
  MapSwitches switches;
  // This computer's own halves: live on the map without waiting for the
  // control plane, and there while the network keeps no reports.
  std::optional<UiJob<std::vector<proto::Half>>> halves_job;
  std::optional<std::vector<proto::Half>> own_halves;
  // Set by the drawing when a dot moved this frame.
  bool animating = false;
};

}  // namespace quorvel::desktop
