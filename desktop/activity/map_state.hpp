#pragma once
// What the Network page's Map tab keeps between frames: the network's
// connection map as the control plane last gave it, this computer's own
// connection halves as last taken here, the selected node and the map's
// switches.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/state/page_data.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"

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
  bool animate = false;
  bool control_links = true;
  bool home_relays = true;
  bool machine_rules = true;
};

struct MapTabState {
  // The network the map and the halves below were loaded in; none before
  // the first load. Everything below goes when this computer's network
  // changes or it leaves it.
  std::optional<std::array<std::uint8_t, 32>> network;
  PageData<proto::ConnectionMap> map;
  std::optional<MapNodeKey> selected;
  MapSwitches switches;
  std::optional<UiJob<proto::NetworkSettings>> reports_job;
  // This computer's own halves: they stand in for what the control plane
  // says of this computer's connections, which lags behind its reports.
  std::optional<UiJob<std::vector<proto::Half>>> halves_job;
  std::optional<std::vector<proto::Half>> own_halves;
  std::optional<std::chrono::steady_clock::time_point> halves_taken;
};

}  // namespace quorvel::desktop
