// The Network page's Map tab: the network as a diagram, people's devices on
// the left, the control plane and the relays in the middle, machines on the
// right, and between them the connections the devices report (this
// computer's own as it sees them now, not as it last reported them): green
// when direct, accent when relayed (through the relay's card for a device and a
// machine), faint when another node is selected. A click on a card isolates
// its links and shows its details below the map.

#include <imgui.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/timeout.hpp"

#include "desktop/activity/activity_jobs.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/control/settings.hpp"
#include "mesh/halves.hpp"

namespace quorvel::desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto map_every = std::chrono::seconds(4);
constexpr auto own_every = std::chrono::seconds(2);
constexpr auto reports_limit = std::chrono::seconds(20);
constexpr float top_offset = 36, row_step = 56, card_height = 44;

float pts(float v) { return v * (ui_fonts().body ? ui_fonts().body->FontSize / 14.f : 1.f); }

struct Flow {
  proto::EndpointId a{};
  std::optional<proto::EndpointId> b;  // none: the control plane
  bool relayed = false;
  std::string relay;
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t sent = 0, received = 0;
};

struct MapModel {
  std::vector<const proto::MapDevice*> devices, machines;
  std::vector<std::string> relays;
  std::vector<Flow> flows;
};

std::string url_without_scheme(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// The flow of one open half of `a`'s; none for a closed half, a half with
// no way in use, or an end the switches hide.
std::optional<Flow> flow_of(const proto::EndpointId& a, const proto::OtherEnd& b, const proto::Half& half,
                            const MapSwitches& sw) {
  if (half.state != proto::HalfState::Open) return std::nullopt;
  Flow f;
  f.a = a;
  if (auto* d = std::get_if<proto::other_end::Device>(&b))
    f.b = d->id;
  else if (!std::holds_alternative<proto::other_end::Control>(b))
    return std::nullopt;
  if (!f.b && (!sw.control_links || sw.active_only)) return std::nullopt;
  if (auto* r = std::get_if<proto::way::Relayed>(&half.way)) {
    f.relayed = true;
    f.relay = r->relay;
  } else if (!std::holds_alternative<proto::way::Direct>(half.way)) {
    return std::nullopt;
  }
  f.rtt_ms = half.rtt_ms;
  f.sent = half.traffic.tx_bytes;
  f.received = half.traffic.rx_bytes;
  return f;
}

// The map's devices and flows. When this computer's own halves were taken,
// they give its connections and what the control plane last heard of them
// is left out.
MapModel model_of(const proto::ConnectionMap& map, const MapSwitches& sw, const std::optional<proto::EndpointId>& me,
                  const std::optional<std::vector<proto::Half>>& own) {
  MapModel m;
  for (const auto& d : map.devices) {
    if (sw.online_only && !d.online) continue;
    (d.kind == proto::DeviceKind::Agent ? m.machines : m.devices).push_back(&d);
    for (const auto& r : d.relays)
      if (std::find(m.relays.begin(), m.relays.end(), r) == m.relays.end()) m.relays.push_back(r);
  }
  const bool own_known = me && own;
  auto touches_me = [&](const proto::MapConnection& c) {
    if (c.a == *me) return true;
    const auto* d = std::get_if<proto::other_end::Device>(&c.b);
    return d && d->id == *me;
  };
  for (const auto& c : map.connections) {
    if (own_known && touches_me(c)) continue;
    const auto& kept = c.from_a ? c.from_a : c.from_b;
    if (!kept || kept->unknown_since_ms) continue;
    if (auto f = flow_of(c.a, c.b, kept->half, sw)) m.flows.push_back(std::move(*f));
  }
  if (own_known)
    for (const auto& half : *own)
      if (auto f = flow_of(*me, half.other, half, sw)) m.flows.push_back(std::move(*f));
  return m;
}

const proto::MapDevice* find_node(const MapModel& m, const proto::EndpointId& id) {
  for (const auto* list : {&m.devices, &m.machines})
    for (const auto* d : *list)
      if (d->id == id) return d;
  return nullptr;
}

// The band of the map that can be seen (the scroll area's clip rectangle
// widened by 48 above and below): what lies wholly outside is not painted.
struct Band {
  float top = 0, bottom = 0;
  bool meets(float y0, float y1) const { return top <= std::max(y0, y1) && bottom >= std::min(y0, y1); }
};
Band visible_band() {
  auto* draw = ImGui::GetWindowDrawList();
  return {draw->GetClipRectMin().y - pts(48), draw->GetClipRectMax().y + pts(48)};
}

// A renderer without vertex offsets takes at most 65,536 vertices a draw
// list; links beyond what is left of that are dropped rather than ending
// the program (a map of thousands of connections would).
bool room_for_vertices(ImDrawList* draw, unsigned wanted) {
  if (ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset) return true;
  return draw->_VtxCurrentIdx + wanted < (1u << 16) - 4096;
}

void bezier(ImDrawList* draw, ImVec2 p0, ImVec2 p1, ImVec2 p2, ImVec2 p3, ImU32 colour, float width) {
  if (width <= 0 || !room_for_vertices(draw, 11 * 8)) return;
  ImVec2 points[11];
  for (int i = 0; i <= 10; ++i) {
    const float t = i / 10.f, u = 1 - t;
    const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    points[i] = {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
  }
  draw->AddPolyline(points, 11, colour, 0, width);
}

void s_curve(ImDrawList* draw, ImVec2 from, ImVec2 to, ImU32 colour, float width, bool curved) {
  if (!visible_band().meets(from.y, to.y)) return;
  if (!curved) {
    if (room_for_vertices(draw, 8)) draw->AddLine(from, to, colour, width);
    return;
  }
  const float mx = (from.x + to.x) / 2;
  bezier(draw, from, {mx, from.y}, {mx, to.y}, to, colour, width);
}

struct Card {
  ImVec2 min, max;
  float cy() const { return (min.y + max.y) / 2; }
};

bool node_card(const Band& band, const Card& card, const std::string& title, const std::string& subtitle, Rgba dot,
               bool selected, const std::string& id) {
  if (!band.meets(card.min.y, card.max.y)) return false;
  ImGui::SetCursorScreenPos(card.min);
  ImGui::PushID(id.c_str());
  const bool clicked = ImGui::InvisibleButton("##node", {card.max.x - card.min.x, card.max.y - card.min.y});
  ImGui::PopID();
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(card.min, card.max, u32(colour::hover), pts(10));
  draw->AddRect(card.min, card.max, u32(selected ? colour::accent : colour::border), pts(10), 0, selected ? 2 : 1);
  paint_status_dot(draw, {card.min.x + pts(14), card.cy()}, dot);
  const std::string shown = shorten_text(title, 20);
  draw->AddText(ui_fonts().semibold14, ui_fonts().semibold14->FontSize, {card.min.x + pts(26), card.min.y + pts(6)},
                u32(colour::text), shown.c_str());
  draw->AddText(ui_fonts().small, ui_fonts().small->FontSize, {card.min.x + pts(26), card.min.y + pts(25)},
                u32(colour::muted), subtitle.c_str());
  record_item("node " + title, true);
  return clicked;
}

void draw_map(MapTabState& tab, const MapModel& m, std::map<proto::EndpointId, std::string>& names) {
  const std::size_t rows = std::max<std::size_t>({2, m.relays.size() + 1, m.devices.size(), m.machines.size()});
  const float width = std::max(pts(720), ImGui::GetContentRegionAvail().x);
  const float height = std::max(pts(240), rows * pts(row_step) + pts(60));
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::Dummy({width - pts(28), height});
  auto* draw = ImGui::GetWindowDrawList();
  const Band band = visible_band();
  const float L = origin.x, R = origin.x + width - pts(28), T = origin.y;
  const float g = pts(96);
  const float w = std::clamp((std::max(R - L - g - pts(16), pts(500)) - pts(110)) / 3, pts(150), pts(224));
  const float left = L + pts(8), right = R - g - w, middle = ((L + pts(8) + w) + (R - g - w)) / 2 - w / 2;
  auto slot = [&](float x, std::size_t row) {
    const float y = T + pts(top_offset) + pts(row_step) * row;
    return Card{{x, y}, {x + w, y + pts(card_height)}};
  };
  ImGui::PushFont(ui_fonts().small);
  draw->AddText({left, T + pts(8)}, u32(colour::muted), fmt::format("DEVICES ({})", m.devices.size()).c_str());
  std::size_t addressed = 0;
  for (const auto& r : m.relays) addressed += !r.empty();
  const auto middle_title =
      addressed ? fmt::format("CONTROL & RELAYS ({})", addressed) : std::string("CONTROL & RELAYS");
  draw->AddText({middle, T + pts(8)}, u32(colour::muted), middle_title.c_str());
  draw->AddText({right, T + pts(8)}, u32(colour::muted), fmt::format("MACHINES & M2M ({})", m.machines.size()).c_str());
  ImGui::PopFont();

  std::map<proto::EndpointId, Card> left_cards, right_cards;
  std::map<std::string, Card> relay_cards;
  for (std::size_t i = 0; i < m.devices.size(); ++i) left_cards[m.devices[i]->id] = slot(left, i);
  for (std::size_t i = 0; i < m.machines.size(); ++i) right_cards[m.machines[i]->id] = slot(right, i);
  const Card control = slot(middle, 0);
  for (std::size_t i = 0; i < m.relays.size(); ++i) relay_cards[m.relays[i]] = slot(middle, i + 1);
  const Card default_relay = m.relays.empty() ? slot(middle, 1) : relay_cards[m.relays.front()];
  if (!m.relays.empty()) {
    const Card& last = relay_cards[m.relays.back()];
    draw->AddLine({(control.min.x + control.max.x) / 2, control.max.y}, {(last.min.x + last.max.x) / 2, last.min.y},
                  u32(colour::border), 1.2f);
  }

  // Flows.
  const auto& sel = tab.selected;
  std::size_t m2m = 0;
  for (const auto& f : m.flows) {
    const bool automatic = !f.b;
    bool highlighted = !sel;
    if (sel) {
      if (std::holds_alternative<MapNodeKey::ControlPlane>(sel->node))
        highlighted = automatic;
      else if (auto* addr = std::get_if<std::string>(&sel->node))
        highlighted = f.relayed && (addr->empty() || *addr == f.relay);
      else {
        const auto& id = std::get<proto::EndpointId>(sel->node);
        highlighted = f.a == id || (f.b && *f.b == id);
      }
    }
    const Rgba base = automatic || f.relayed ? colour::accent : colour::success;
    const ImU32 c = highlighted ? u32(base) : u32(colour::muted.at(0.14f));
    const float lw = highlighted ? 2.4f : 1.0f;
    const std::string a_name = names.count(f.a) ? names[f.a] : "peer";
    if (automatic) {
      if (auto it = left_cards.find(f.a); it != left_cards.end())
        s_curve(draw, {it->second.max.x, it->second.cy()}, {control.min.x, control.cy()}, c, lw, highlighted);
      else if (auto jt = right_cards.find(f.a); jt != right_cards.end())
        s_curve(draw, {jt->second.min.x, jt->second.cy()}, {control.max.x, control.cy()}, c, lw, highlighted);
      else
        continue;
      record_item("link " + a_name + " \u2014 Control Plane", false);
      continue;
    }
    const std::string b_name = names.count(*f.b) ? names[*f.b] : "peer";
    const auto way = f.relayed
                         ? (f.relay.empty() ? std::string("relayed") : "relayed via " + url_without_scheme(f.relay))
                         : std::string("direct");
    auto la = left_cards.find(f.a), lb = left_cards.find(*f.b);
    auto ra = right_cards.find(f.a), rb = right_cards.find(*f.b);
    if (ra != right_cards.end() && rb != right_cards.end()) {
      const float d = pts(38 + (m2m++ % 3) * 22);
      const ImVec2 p0{ra->second.max.x, ra->second.cy()}, p3{rb->second.max.x, rb->second.cy()};
      if (!band.meets(p0.y, p3.y)) {
      } else if (highlighted) {
        bezier(draw, p0, {p0.x + d, p0.y}, {p3.x + d, p3.y}, p3, c, lw);
      } else if (room_for_vertices(draw, 8)) {
        draw->AddLine(p0, p3, c, lw);
      }
    } else if ((la != left_cards.end() || lb != left_cards.end()) &&
               (ra != right_cards.end() || rb != right_cards.end())) {
      const Card& lc = la != left_cards.end() ? la->second : lb->second;
      const Card& rc = ra != right_cards.end() ? ra->second : rb->second;
      if (!f.relayed) {
        s_curve(draw, {lc.max.x, lc.cy()}, {rc.min.x, rc.cy()}, c, lw, highlighted);
      } else {
        const auto rit = relay_cards.find(f.relay);
        const Card& relay = rit == relay_cards.end() ? default_relay : rit->second;
        s_curve(draw, {lc.max.x, lc.cy()}, {relay.min.x, relay.cy()}, c, lw, highlighted);
        s_curve(draw, {relay.max.x, relay.cy()}, {rc.min.x, rc.cy()}, c, lw, highlighted);
      }
    } else {
      continue;  // two people's devices, or an end not on the map
    }
    record_item("link " + a_name + " \u2014 " + b_name + " " + way, false);
  }

  // Cards over the links.
  auto pick = [&](MapNodeKey key) { tab.selected = tab.selected == key ? std::nullopt : std::optional(key); };
  auto device_card = [&](const proto::MapDevice* d, const Card& card) {
    const bool selected = sel && sel->node == decltype(MapNodeKey::node)(d->id);
    const std::string subtitle = d->online
                                     ? (d->kind == proto::DeviceKind::Agent ? "Machine · online" : "Device · online")
                                     : (d->kind == proto::DeviceKind::Agent ? "Machine · offline" : "Device · offline");
    if (node_card(band, card, d->name, subtitle, d->online ? colour::success : colour::muted, selected,
                  d->name + "#" + std::to_string(card.min.y)))
      pick(MapNodeKey{d->id});
  };
  for (std::size_t i = 0; i < m.devices.size(); ++i) device_card(m.devices[i], left_cards[m.devices[i]->id]);
  for (std::size_t i = 0; i < m.machines.size(); ++i) device_card(m.machines[i], right_cards[m.machines[i]->id]);
  if (node_card(band, control, "Control Plane", "Enrollment, rules, audit", colour::accent,
                sel && std::holds_alternative<MapNodeKey::ControlPlane>(sel->node), "control"))
    pick(MapNodeKey{MapNodeKey::ControlPlane{}});
  for (const auto& r : m.relays) {
    std::size_t homed = 0;
    for (const auto* list : {&m.devices, &m.machines})
      for (const auto* d : *list) homed += std::find(d->relays.begin(), d->relays.end(), r) != d->relays.end();
    if (node_card(band, relay_cards[r], url_without_scheme(r), fmt::format("Relay · {} homed", homed), colour::accent,
                  sel && sel->node == decltype(MapNodeKey::node)(r), "relay" + r))
      pick(MapNodeKey{r});
  }
  ImGui::SetCursorScreenPos({origin.x, origin.y + height});
  ImGui::Dummy({1, 1});
  muted_label("Click a machine, device or relay to isolate its links.");
}

void node_details(MapTabState& tab, const MapModel& m, std::map<proto::EndpointId, std::string>& names,
                  DesktopApp& app) {
  if (!tab.selected) return;
  vspace(10);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(colour::card));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, pts(16));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {pts(10), pts(10)});
  ImGui::BeginChild("map-details", {0, pts(220)}, true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  const auto& node = tab.selected->node;
  if (std::holds_alternative<MapNodeKey::ControlPlane>(node)) {
    heading_label("Control Plane");
    plain_label(
        "Handles enrollment, signed-rule distribution, and the audit log index. Never sees terminal, file, or "
        "screen traffic.");
    muted_label("Transport: QUIC with TLS 1.3 \u00b7 X25519MLKEM768 \u00b7 AES-256-GCM");
    if (icon_button(Icon::shield, "View network logs", plain_colours))
      app.state.events.push_back(app_event::OpenPage{Page::activity});
  } else if (auto* addr = std::get_if<std::string>(&node)) {
    heading_label(std::find(m.relays.begin(), m.relays.end(), *addr) != m.relays.end() ? url_without_scheme(*addr)
                                                                                       : "Encrypted Relays");
    plain_label(
        "Forwards end-to-end encrypted QUIC packets when UDP hole-punching cannot form a direct path. Devices "
        "automatically pick the lowest-latency regional relay.");
    muted_label("Relays see only timing and packet sizes, never session content.");
    std::vector<std::string> homed;
    for (const auto* list : {&m.devices, &m.machines})
      for (const auto* d : *list)
        if (std::find(d->relays.begin(), d->relays.end(), *addr) != d->relays.end()) homed.push_back(d->name);
    if (!homed.empty()) plain_label(fmt::format("Homed here ({}): {}", homed.size(), fmt::join(homed, ", ")));
    std::size_t through = 0;
    for (const auto& f : m.flows) through += f.relayed && f.relay == *addr;
    plain_label(fmt::format("Active relayed flows through this relay: {}", through));
    if (icon_button(Icon::settings, "Manage relays", plain_colours))
      app.state.events.push_back(app_event::OpenNetworkTab{NetworkTab::relays});
  } else {
    const auto& id = std::get<proto::EndpointId>(node);
    const auto* d = find_node(m, id);
    if (d) {
      heading_label(d->name);
      std::vector<std::string> lines;
      for (const auto& f : m.flows) {
        if (f.a != id && !(f.b && *f.b == id)) continue;
        std::string other = "Control Plane";
        if (f.b) {
          const auto& o = f.a == id ? *f.b : f.a;
          other = find_node(m, o) ? names[o] : "peer";
        }
        std::string way = f.relayed
                              ? (url_without_scheme(f.relay).empty() ? std::string("relayed")
                                                                     : "relayed via " + url_without_scheme(f.relay))
                              : std::string("direct");
        std::string line = "\u2022 " + other + " \u2014 " + way;
        if (f.rtt_ms) line += fmt::format(" \u00b7 {} ms", *f.rtt_ms);
        line += f.sent == 0 && f.received == 0 ? std::string(" \u00b7 open")
                                               : fmt::format(" \u00b7 open ({} sent, {} recv)", byte_size_text(f.sent),
                                                             byte_size_text(f.received));
        lines.push_back(std::move(line));
      }
      vspace(6);
      ImGui::PushFont(ui_fonts().semibold14);
      plain_label(fmt::format("Live connections ({})", lines.size()));
      ImGui::PopFont();
      for (const auto& l : lines) plain_label(l);
      if (lines.empty()) muted_label("No active QUIC connection reported right now.");
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

void filters(MapTabState& tab, const proto::ConnectionMap& map, const MapModel& m) {
  std::size_t machines = 0, devices = 0;
  for (const auto& d : map.devices)
    if (d.online) ++(d.kind == proto::DeviceKind::Agent ? machines : devices);
  badge("X25519MLKEM768 \u00b7 AES-256-GCM", colour::success);
  ImGui::SameLine();
  badge(fmt::format("{} machine{} \u00b7 {} device{} online", machines, machines == 1 ? "" : "s", devices,
                    devices == 1 ? "" : "s"),
        machines ? colour::accent : colour::muted);
  ImGui::SameLine();
  badge(fmt::format("{} live connection{} ({} sending)", m.flows.size(), m.flows.size() == 1 ? "" : "s", 0),
        m.flows.empty() ? colour::muted : colour::accent);
  std::size_t addressed = 0;
  for (const auto& r : m.relays) addressed += !r.empty();
  if (addressed) {
    ImGui::SameLine();
    badge(fmt::format("{} regional relay{}", addressed, addressed == 1 ? "" : "s"), colour::accent);
  }
  auto& sw = tab.switches;
  // The switches on a line of their own: with the badges they overrun a
  // window of ordinary width.
  ImGui::Checkbox("Online only", &sw.online_only);
  ImGui::SameLine();
  ImGui::Checkbox("Active sessions only", &sw.active_only);
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip(
        "Hide automatic Control Plane status links, home-relay links, and idle rules \u2014 show only "
        "real peer/machine connections");
  ImGui::SameLine();
  // Moving packets are not drawn yet: the switch says so instead of
  // pretending to work.
  guarded(std::string_view("Moving packets are not drawn in this version of Quorvel yet."),
          [&] { return ImGui::Checkbox("Animate packets", &sw.animate); });
  if (sw.active_only) return;
  ImGui::SameLine();
  ImGui::Checkbox("Control links", &sw.control_links);
  record_item("Control links", true);
}

Task<Result<proto::ConnectionMap>> load_map(mesh::RulesClient client) {
  co_return co_await mesh::connection_map(client);
}

// Takes this computer's own halves on the blocking pool, at most once every
// `own_every`.
void take_own_halves(MapTabState& tab, DesktopApp& app, UiContext& ui) {
  if (auto out = take_job_result(tab.halves_job))
    if (auto* done = std::get_if<Done<std::vector<proto::Half>>>(&*out)) tab.own_halves = std::move(done->value);
  const auto now = std::chrono::steady_clock::now();
  if (!app.state.endpoint || tab.halves_job || (tab.halves_taken && now - *tab.halves_taken < own_every)) return;
  tab.halves_taken = now;
  auto registry = mesh::halves_registry(*app.state.endpoint, app.state.executor);
  tab.halves_job = spawn_ui_job<std::vector<proto::Half>>(
      app.state.executor, ui.repainter(),
      [](std::shared_ptr<mesh::HalvesRegistry> r) -> Task<Result<std::vector<proto::Half>>> {
        co_return co_await run_blocking([&] { return r->local_connection_halves(); });
      }(std::move(registry)));
}

}  // namespace

void map_tab(DesktopApp& app, UiContext& ui) {
  auto& tab = app.map_tab;
  const auto& network = app.state.link.network_id;
  if (tab.network != network) {
    // Another network's map, or one this computer left, is not this one's.
    if (tab.network) {
      MapTabState fresh;
      fresh.switches = tab.switches;
      tab = std::move(fresh);
    }
    tab.network = network;
  }
  if (!network && !tab.map.value) {
    // Nothing is fetched without a network: say so rather than wait.
    empty_state(Icon::servers, "Not in a network yet",
                "Join a network or start one. Its machines and devices and their connections appear here.");
    return;
  }
  if (tab.map.started && std::chrono::steady_clock::now() - *tab.map.started > map_every) tab.map.wanted = true;
  take_own_halves(tab, app, ui);
  ui.request_repaint_after(own_every);
  refresh_page_data(tab.map, app.state, ui, [&](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
    return load_map(page_rules_client(app.state, std::move(endpoint), control));
  });
  if (auto out = take_job_result(tab.reports_job)) {
    if (std::holds_alternative<Failed>(*out))
      error_toast(app.state, "Could not enable connection reports: " + std::get<Failed>(*out).text);
    else
      success_toast(app.state, "Connection reports turned on. Devices will start reporting live flows.");
    tab.map.wanted = true;
  }
  if (!tab.map.value) {
    if (tab.map.error)
      coloured_label("Network-wide live flows unavailable from the control plane (" + *tab.map.error +
                         "). Update quorvel-control on your server to see private-network and machine-to-machine "
                         "flows.",
                     colour::warning);
    else
      spinner();
    return;
  }
  const auto& map = *tab.map.value;
  std::optional<proto::EndpointId> me;
  if (app.state.endpoint) me = app.state.endpoint->id();
  const MapModel model = model_of(map, tab.switches, me, tab.own_halves);
  std::map<proto::EndpointId, std::string> names;
  for (const auto& d : map.devices) names[d.id] = d.name;
  filters(tab, map, model);
  vspace(6);
  if (!map.reports.on) {
    coloured_label(
        "Network-wide connection reports are currently off \u2014 only this computer's own live connections "
        "are shown.",
        colour::warning);
    ImGui::SameLine();
    ImGui::BeginDisabled(tab.reports_job.has_value() || !app.state.link.network_id || !app.state.endpoint ||
                         !app.state.link.control);
    if (plain_button(std::nullopt, "Turn on connection reports")) {
      mesh::SettingsChange change;
      change.reports = true;
      auto client = page_rules_client(app.state, app.state.endpoint, *app.state.link.control);
      const auto network = *app.state.link.network_id;
      tab.reports_job = spawn_ui_job<proto::NetworkSettings>(
          app.state.executor, ui.repainter(),
          [](mesh::RulesClient c, proto::Bytes32 n, mesh::SettingsChange ch) -> Task<Result<proto::NetworkSettings>> {
            co_return co_await with_timeout(reports_limit, mesh::change_settings(c, n, std::move(ch)));
          }(std::move(client), network, std::move(change)));
    }
    ImGui::EndDisabled();
  } else if (model.flows.empty()) {
    coloured_label(
        "Connection reports are on, but no machine or network service has reported a live flow yet. Update "
        "quorveld / quorvel-network on your machines so they report live peer and machine-to-machine "
        "connections.",
        colour::muted);
  }
  if (tab.map.error) muted_label("The map may be out of date: " + *tab.map.error);
  ImGui::BeginChild("map", {0, 0}, false);
  draw_map(tab, model, names);
  node_details(tab, model, names, app);
  ImGui::EndChild();
}

}  // namespace quorvel::desktop
