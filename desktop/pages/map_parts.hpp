#pragma once
// The pieces of the Map tab: the diagram (map_drawing.cpp), the details of
// the selected node and its actions (map_details.cpp), and the filters row
// with its notices (map_tab.cpp). They read one frame's MapFrame, which the
// tab gathers from its state and the app's.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/activity/activity_state.hpp"
#include "desktop/activity/map_state.hpp"
#include "desktop/app/app_state.hpp"

namespace quorvel::desktop {

struct MapFrame {
  // The whole network, as an admin sees it, rather than what this device reaches.
  bool network_wide = false;
  std::vector<const proto::Device*> devices, machines;
  std::vector<MapRelayEntry> relays;
  HomeRelays homes;
  std::span<const LiveFlow> flows;
  std::span<const proto::PortRule> port_rules;
  MapSwitches switches;
  // The window's input time in seconds: every animation's clock.
  double clock = 0;
  // Idle highlighted links pulse.
  bool pulse_idle = false;
  MapClock::time_point now{};
  bool control_known = false;
  const AppState* state = nullptr;
  // The network service's status here, when it answered: machines' private
  // addresses read as this computer's programs reach them.
  const mesh::ServiceStatus* service = nullptr;
};

inline constexpr float map_top_offset = 36, map_row_step = 56;

// The diagram in an area of `width` × `height` (its cards, links and
// moving dots, and the hint below), every length and text of it times
// `scale`; a click on a card selects it, or clears the selection when it
// was selected. `animating` is set when a dot moved.
void draw_network_map(const MapFrame& frame, float width, float height, std::optional<MapNodeKey>& selection,
                      bool& animating, float scale = 1);
// The map's own width at the text size: a narrower frame draws it smaller.
inline constexpr float map_natural_width = 720;

// What is known of the selected node; its buttons append to `events`
// (a person's device without a person narrows `activity` to its name
// first), and "Copy" leaves its words in `notice`.
void show_map_details(const MapFrame& frame, const MapNodeKey& selected, std::vector<AppEvent>& events,
                      std::optional<std::string>& notice, ActivityPageState& activity);

// A machine's card subtitle: its private IPv4 address, else its system.
std::string machine_subtitle(const LinkSnapshot& link, const mesh::ServiceStatus* service, const proto::Device& device);

}  // namespace quorvel::desktop
