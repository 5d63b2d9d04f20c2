// Under the map: what is known of the selected node. The control plane and
// a relay in words; a device or machine with its header, the buttons that
// open its pages, its system, person, private address, home relay, tags,
// allowed ports, its live connections and the rules between machines that
// name it.

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "crypto/verifying_key.hpp"
#include "desktop/activity/activity_state.hpp"
#include "desktop/machines/network_map.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/pages/map_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ports/forwards.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

// Bits of what the reading device may do on a machine, as the details
// offer them.
constexpr std::uint8_t shells_bit = proto::Permissions::shell;
constexpr std::uint8_t files_bit = proto::Permissions::read;
constexpr std::uint8_t screen_bit = proto::Permissions::screen;

// The draw list does not move ImGui's layout, so an empty item of the measured size takes the
// place first, and the text is then painted at that item's corner. The end pointer goes along
// because a string_view need not end in a zero byte.
void strong_text(std::string_view text, float size) {
  ImFont* font = ui_fonts().semibold14;
  const ImVec2 ts = font->CalcTextSizeA(points(size), FLT_MAX, 0, text.data(), text.data() + text.size());
  ImGui::Dummy(ts);
  ImGui::GetWindowDrawList()->AddText(font, points(size), ImGui::GetItemRectMin(), u32(colour::text), text.data(),
                                      text.data() + text.size());
  record_item(text, false);
}

// Buttons side by side that go on to the next line where the row is full.
class WrappingRow {
 public:
  // SameLine has to come before the width test, since the room left on the row can be read only
  // with the cursor on that row. If 100 is left and the button needs 120, NewLine takes the
  // SameLine back and the button starts the next row. The first button skips all this, as there is
  // no earlier item to stand beside.
  bool button(Icon icon, std::string_view text) {
    const float width = icon_button_size(icon, text).x;
    if (any_) {
      ImGui::SameLine();
      if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
    }
    any_ = true;
    return icon_button(icon, text, plain_colours);
  }

 private:
  bool any_ = false;
};

bool valid_key(const proto::EndpointId& id) { return crypto::VerifyingKey::from(id).has_value(); }

// Devices are searched before machines, so an id found in both gives the device. The result is
// null for an id in neither list, which callers must check.
const proto::Device* node_of(const MapFrame& f, const proto::EndpointId& id) {
  for (const auto* list : {&f.devices, &f.machines})
    for (const auto* d : *list)
      if (d->id == id) return d;
  return nullptr;
}

// Compares the whole address, scheme included, so pass it as the frame holds it and not as
// shortened for display. An address with no entry counts as not own.
bool relay_is_own(const MapFrame& f, const std::string& address) {
  return std::any_of(f.relays.begin(), f.relays.end(),
                     [&](const MapRelayEntry& e) { return e.address == address && e.own; });
}

void device_node_header(const proto::Device& d) {
  strong_text(d.name, 15);
  ImGui::SameLine();
  badge(d.kind == proto::DeviceKind::Agent ? "Machine" : "Device", colour::accent);
  ImGui::SameLine();
  // The status overrides the colour but not the word: a pending device that is online reads
  // "Online" in the warning colour.
  Rgba c = d.online ? colour::success : colour::muted;
  if (d.status == proto::DeviceStatus::Pending) c = colour::warning;
  if (d.status == proto::DeviceStatus::Expired) c = colour::error;
  badge(d.online ? "Online" : "Offline", c);
}

// Without an entry only the title is drawn. An entry that is both own and fallback gets the own
// badge, as that test comes first.
void relay_node_header(const std::string& title, const MapRelayEntry* entry) {
  strong_text(title, 15);
  if (!entry) return;
  ImGui::SameLine();
  if (entry->own)
    badge("Own private relay", colour::success);
  else if (entry->fallback)
    badge("Quorvel fallback", colour::warning);
  else
    badge("Regional relay", colour::accent);
}

// The node's logs on the Activity page: a machine's as the place they
// happened, a person's device's as the device that did them, by its name.
void view_logs(const proto::Device& d, std::vector<AppEvent>& events, ActivityPageState& activity) {
  if (d.kind == proto::DeviceKind::Agent) {
    events.push_back(app_event::ActivityAt{d.name});
  } else {
    // The reset comes before the name is set, so that it cannot undo the new choice. The filter is
    // written straight into the page's state, while opening the page waits in the event list.
    reset_filter(activity.filter);
    activity.filter.by = ActivityFilter::DeviceNamed{d.name};
    events.push_back(app_event::OpenPage{Page::activity});
  }
}

// Clicks that lead elsewhere are only queued in events. In each condition the permission or data
// test stands left of row.button, so a button that does not apply is neither drawn nor given room
// in the row.
void node_actions(const MapFrame& f, const proto::Device& d, std::vector<AppEvent>& events,
                  std::optional<std::string>& notice, bool admin, ActivityPageState& activity) {
  WrappingRow row;
  const auto& state = *f.state;
  // The session buttons need a machine that is online and whose id parses as a verifying key. The
  // copy and admin buttons below do not depend on this and also show for a node that is offline.
  if (d.kind == proto::DeviceKind::Agent && valid_key(d.id) && d.online) {
    if (d.access.has(shells_bit) && row.button(Icon::terminal, "Terminal"))
      events.push_back(app_event::OpenTerminal{d.name, d.id, std::nullopt});
    if (d.access.has(files_bit) && row.button(Icon::file_folder, "Files"))
      events.push_back(app_event::OpenFiles{d.name, d.id});
    if (d.access.has(screen_bit) && row.button(Icon::screen, "Screen"))
      events.push_back(app_event::OpenScreen{d.name, d.id});
    // Ports has no permission bit of its own here: the button shows as soon as at least one port
    // is allowed on this machine.
    if (!allowed_ports_on(state.link, d.id).empty() && row.button(Icon::port, "Ports"))
      events.push_back(app_event::NewPort{d.id});
  }
  // The address is looked up anew in each frame and is part of the label, so the width that
  // decides the wrapping includes it.
  if (auto ip = shown_ipv4(state.link, f.service, d.id); ip && row.button(Icon::copy, "Copy " + ip->address.to_string())) {
    copy_to_clipboard(ImGui::GetID("copy-ip"), ip->address.to_string());
    notice = "Copied " + ip->address.to_string();
  }
  if (admin) {
    if (row.button(Icon::activity, "View logs")) view_logs(d, events, activity);
    if (row.button(Icon::shield, "Access rules")) events.push_back(app_event::OpenPage{Page::access});
  }
}

// A flow that is not relayed reads "direct" even if a relay is set on it. When the relay is
// absent, or nothing is left of it without its scheme, the text is just "relayed".
std::string way_text(const LiveFlow& flow) {
  if (!flow.relayed) return "direct";
  const std::string shown = flow.relay ? url_without_scheme(*flow.relay) : std::string();
  return shown.empty() ? std::string("relayed") : "relayed via " + shown;
}

void control_plane_details(const MapFrame& f, std::vector<AppEvent>& events) {
  strong_text("Control Plane", 15);
  plain_label(
      "Handles enrollment, signed-rule distribution, and the audit log index. Never sees terminal, file, or screen "
      "traffic.");
  // What the watch's connection to it settled on, not what it might have.
  const auto& tls = f.state->link.control_tls;
  // Group and cipher are added only once the connection has reported them; until then the line
  // names the transport alone.
  muted_label(tls ? fmt::format("Transport: QUIC with TLS 1.3 \u00b7 {} \u00b7 {}", tls->group, tls->cipher)
                  : std::string("Transport: QUIC with TLS 1.3"));
  if (f.network_wide && icon_button(Icon::activity, "View network logs", plain_colours))
    events.push_back(app_event::OpenPage{Page::activity});
}

// An address may have no entry in this frame, for instance when a selected relay has gone from the
// list. The general title is used then, and the rest is still drawn.
void relay_details(const MapFrame& f, const std::string& address, std::vector<AppEvent>& events) {
  const MapRelayEntry* entry = nullptr;
  for (const auto& r : f.relays)
    if (r.address == address) {
      // Points into f.relays, so it holds only as long as the frame's list is left unchanged.
      entry = &r;
      break;
    }
  relay_node_header(entry ? entry->label : std::string("Encrypted Relays"), entry);
  vspace(4);
  plain_label(
      "Forwards end-to-end encrypted QUIC packets when UDP hole-punching cannot form a direct path. Devices "
      "automatically pick the lowest-latency regional relay.");
  muted_label("Relays see only timing and packet sizes, never session content.");
  // An empty address stands for relays in general, so there is no single relay whose homed nodes
  // and flows could be counted.
  if (!address.empty()) {
    std::vector<std::string> homed;
    for (const auto* list : {&f.devices, &f.machines})
      for (const auto* d : *list)
        if (auto it = f.homes.find(d->id); it != f.homes.end() && it->second == address) homed.push_back(d->name);
    if (!homed.empty()) {
      vspace(4);
      plain_label(fmt::format("Homed here ({}): {}", homed.size(), fmt::join(homed, ", ")));
    }
    // Each true condition adds 1. A relayed flow whose relay is not known is left out, and testing
    // flow.relay first keeps the dereference from touching an empty optional.
    std::size_t through = 0;
    for (const auto& flow : f.flows) through += flow.relayed && flow.relay && *flow.relay == address;
    plain_label(fmt::format("Active relayed flows through this relay: {}", through));
  }
  if (f.network_wide) {
    vspace(4);
    if (icon_button(Icon::shield, "Manage relays", plain_colours))
      events.push_back(app_event::OpenNetworkTab{NetworkTab::relays});
  }
}

void device_details(const MapFrame& f, const proto::Device& d, std::vector<AppEvent>& events,
                    std::optional<std::string>& notice, ActivityPageState& activity) {
  const auto& state = *f.state;
  device_node_header(d);
  vspace(6);
  node_actions(f, d, events, notice, f.network_wide, activity);
  // Read after node_actions, so the text set by a click on the copy button appears in the same
  // frame.
  if (notice) muted_label(*notice);
  vspace(6);
  plain_label(fmt::format("System: {} {} \u00b7 Version: {}", d.info.os, d.info.arch, d.info.version));
  if (d.user) plain_label("Person: " + *d.user);
  if (auto ip = shown_ipv4(state.link, f.service, d.id))
    plain_label(fmt::format("Private IPv4: {}{}", ip->address.to_string(), ip->translated ? " (local remapped)" : ""));
  // The lookup for the own relay takes the stored address, while the text shows it without its
  // scheme. A node with no known home gets no line.
  if (auto home = f.homes.find(d.id); home != f.homes.end())
    plain_label(fmt::format("Home relay: {} ({})", url_without_scheme(home->second),
                            relay_is_own(f, home->second) ? "own private relay" : "regional / fallback relay"));
  if (!d.tags.empty()) plain_label(fmt::format("Tags: {}", fmt::join(d.tags, ", ")));
  if (d.kind == proto::DeviceKind::Agent && valid_key(d.id))
    if (auto ports = allowed_ports_on(state.link, d.id); !ports.empty())
      plain_label("Allowed ports for this device: " + proto::format_ports(proto::Ports{std::move(ports)}));

  // The lines are collected before anything is drawn because the heading above them shows their
  // number.
  std::vector<std::string> lines;
  for (const auto& flow : f.flows) {
    // Either end may be absent, so each is tested before it is compared. A flow that does not
    // touch this node is skipped.
    const bool a = flow.a && *flow.a == d.id, b = flow.b && *flow.b == d.id;
    if (!a && !b) continue;
    const FlowEnd& other = a ? flow.b : flow.a;
    // An absent other end means the control plane, and an id found in neither list is called
    // "peer". For a flow whose end a is empty and whose end b is this node, other is a and the
    // name stays "Control Plane".
    std::string name = "Control Plane";
    if (other) {
      const auto* node = node_of(f, *other);
      name = node ? node->name : "peer";
    }
    std::string line = "\u2022 " + name + " \u2014 " + way_text(flow);
    if (flow.rtt_ms) line += fmt::format(" \u00b7 {} ms", *flow.rtt_ms);
    // Live flows show their statistics and both byte totals. One that is not live shows totals
    // only if either is above zero, so a silent one ends in plain "open", as in "• name — direct ·
    // 12 ms · open".
    if (map_entry_is_live(flow, f.now))
      line += fmt::format(" \u00b7 {} ({} / {})", link_stats_text(flow, true), byte_size_text(flow.bytes_sent),
                          byte_size_text(flow.bytes_received));
    else if (flow.bytes_sent == 0 && flow.bytes_received == 0)
      line += " \u00b7 open";
    else
      line += fmt::format(" \u00b7 open ({} sent, {} recv)", byte_size_text(flow.bytes_sent),
                          byte_size_text(flow.bytes_received));
    lines.push_back(std::move(line));
  }
  vspace(6);
  strong_text(fmt::format("Live connections ({})", lines.size()), 14);
  for (const auto& line : lines) plain_label(line);
  if (lines.empty()) muted_label("No active QUIC connection reported right now.");

  // Rules between machines concern machines alone and are shown only in the network-wide view. A
  // section without a matching rule is left out, heading included.
  if (d.kind != proto::DeviceKind::Agent || !f.network_wide) return;
  std::vector<const proto::PortRule*> naming;
  for (const auto& rule : f.port_rules)
    if (rule_mentions_device(d, rule)) naming.push_back(&rule);
  if (naming.empty()) return;
  vspace(6);
  strong_text("Machine-to-machine rules", 14);
  for (const auto* rule : naming)
    plain_label(fmt::format("\u2022 {} \u2192 {} (ports {})", mesh::rules::selector_text(rule->spec.from),
                            mesh::rules::selector_text(rule->spec.to), proto::format_ports(rule->spec.ports)));
}

}  // namespace

// The selection holds a key rather than a pointer, so the node is looked up again in each frame.
// If its id has left both lists, nothing is drawn. The std::get in the last branch relies on the
// two tests before it: a further kind of node would need its own branch ahead of it, or std::get
// would throw.
void show_map_details(const MapFrame& f, const MapNodeKey& selected, std::vector<AppEvent>& events,
                      std::optional<std::string>& notice, ActivityPageState& activity) {
  if (std::holds_alternative<MapNodeKey::ControlPlane>(selected.node)) {
    control_plane_details(f, events);
  } else if (const auto* address = std::get_if<std::string>(&selected.node)) {
    relay_details(f, *address, events);
  } else if (const auto* d = node_of(f, std::get<proto::EndpointId>(selected.node))) {
    device_details(f, *d, events, notice, activity);
  }
}

}  // namespace quorvel::desktop
