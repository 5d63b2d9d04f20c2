// The Network page's Map tab: the network's live connections as a diagram.
// Each frame it takes the answers of its jobs, fetches the connection map
// with the port rules and relays at most every 5 seconds, rebuilds the
// live flows from the map and from this computer's own connection halves at
// most every half second, and lays out the summary badges, the switches, the
// map and the selected node's details. While the network keeps no
// connection reports it fetches nothing and shows this computer's own
// connections alone.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/version.hpp"
#include "proto/text_forms.hpp"
#include "desktop/activity/activity_jobs.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/map_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/halves.hpp"

namespace quorvel::desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto fetch_every = 5s;
constexpr auto flows_every = 500ms;
constexpr auto animated_repaint = 80ms;
constexpr auto idle_repaint = 2s;
constexpr std::size_t pulse_below_flows = 13;

// Whether the network keeps no connection reports: as the control plane's
// watch says, else as the last map said.
bool reports_off(const AppState& state, const MapTabState& tab) {
  if (state.link.reports) return !state.link.reports->on;
  return tab.map_said_off;
}

std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// A region with a rounded fill and a 1-point border behind it, as tall as
// its content turns out; wrapping texts inside it wrap at its inner edge.
template <class Body>
void framed(float radius, float margin, Body&& body) {
  auto* draw = ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  layers.Split(draw, 2);
  layers.SetCurrentChannel(draw, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float inner = std::max(0.f, width - 2 * points(margin));
  ImGui::SetCursorScreenPos({start.x + points(margin), start.y + points(margin)});
  ImGui::BeginGroup();
  {
    // The labels wrap, and rows of buttons break, at the frame's inner edge.
    RightEdge edge(start.x + points(margin) + inner);
    body(inner);
  }
  ImGui::EndGroup();
  const float right = std::max(start.x + width, ImGui::GetItemRectMax().x + points(margin));
  const ImVec2 end{right, ImGui::GetItemRectMax().y + points(margin)};
  layers.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(start, end, u32(colour::card), points(radius));
  draw->AddRect(start, end, u32(colour::border), points(radius), 0, 1);
  layers.Merge(draw);
  ImGui::SetCursorScreenPos({start.x, end.y});
  ImGui::Dummy({end.x - start.x, 0});
}

// ---- the page's data --------------------------------------------------------------

void start_fetch(MapTabState& tab, DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  if (!state.link.control || !state.endpoint || !state.link.network_id) return;
  auto client = page_rules_client(state, state.endpoint, *state.link.control);
  tab.last_fetch = MapClock::now();
  tab.fetch_job =
      spawn_ui_job<MapFetch>(state.executor, ui.repainter(), fetch_connection_map(client, *state.link.network_id));
}

void take_jobs(MapTabState& tab, DesktopApp& app) {
  if (auto out = take_job_result(tab.reports_job)) {
    if (const auto* failed = std::get_if<Failed>(&*out)) {
      error_toast(app.state, "Could not enable connection reports: " + failed->text);
    } else {
      success_toast(app.state, "Connection reports turned on. Devices will start reporting live flows.");
      tab.map_said_off = false;
      tab.last_fetch.reset();
    }
  }
  if (auto out = take_job_result(tab.fetch_job)) {
    if (auto* done = std::get_if<Done<MapFetch>>(&*out)) {
      if (auto* map = std::get_if<proto::ConnectionMap>(&done->value.map)) {
        tab.map_said_off = !map->reports.on;
        tab.map = std::move(*map);
        tab.unavailable.reset();
      } else {
        tab.unavailable = std::get<std::string>(done->value.map);
      }
      tab.port_rules = std::move(done->value.port_rules);
      if (done->value.relays) tab.relays = std::move(done->value.relays);
    } else {
      tab.unavailable = std::get<Failed>(*out).text;
    }
    tab.last_flows.reset();
  }
  if (auto out = take_job_result(tab.halves_job))
    if (auto* done = std::get_if<Done<std::vector<proto::Half>>>(&*out)) tab.own_halves = std::move(done->value);
}

// This computer's own halves, taken on the blocking pool.
void take_own_halves(MapTabState& tab, DesktopApp& app, UiContext& ui) {
  if (!app.state.endpoint || tab.halves_job) return;
  auto registry = mesh::halves_registry(*app.state.endpoint, app.state.executor);
  tab.halves_job = spawn_ui_job<std::vector<proto::Half>>(
      app.state.executor, ui.repainter(),
      [](std::shared_ptr<mesh::HalvesRegistry> r) -> Task<Result<std::vector<proto::Half>>> {
        co_return co_await run_blocking([&] { return r->local_connection_halves(); });
      }(std::move(registry)));
}

// The devices and machines on the map, the relays and each one's home relay.
MapFrame frame_of(const MapTabState& tab, const AppState& state) {
  MapFrame f;
  f.network_wide = state.is_admin();
  f.switches = tab.switches;
  f.state = &state;
  f.control_known = state.link.control.has_value();
  const auto shown = [&](const proto::Device& d) { return !tab.switches.online_only || d.online; };
  const proto::EndpointId* me = state.link.me ? &state.link.me->id : nullptr;
  for (const auto& d : state.link.members)
    if (d.kind != proto::DeviceKind::Agent && shown(d) && (f.network_wide || (me && d.id == *me)))
      f.devices.push_back(&d);
  // The machines as the logic frame keeps them: checking every member's key
  // here, each frame, would take longer than the frame itself.
  for (const auto& m : state.machines)
    if (shown(m)) f.machines.push_back(&m);
  // Outside a network's members (before the first state, or in no
  // network) this device still stands for itself.
  const proto::Device* self = state.link.me ? &*state.link.me : tab.standing_in ? &*tab.standing_in : nullptr;
  if (!f.network_wide && f.devices.empty() && self && shown(*self)) f.devices.push_back(self);
  for (const auto* list : {&f.devices, &f.machines})
    for (const auto* d : *list)
      if (!d->addrs.relays.empty())
        if (auto host = relay_host(d->addrs.relays.front()); !host.empty()) f.homes.emplace(d->id, std::move(host));
  std::vector<const proto::Device*> all(f.devices);
  all.insert(all.end(), f.machines.begin(), f.machines.end());
  f.relays = relay_entries(tab.relays, all, f.homes);
  return f;
}

// Whether an online machine runs an older build than this app: only such a
// one may predate the connection reports, and only then is an update the
// advice. A machine that names no build is not judged.
bool older_machine_online(const MapFrame& f) {
  for (const auto* m : f.machines)
    if (m->online)
      if (const auto build = proto::build_number(m->info.version); build && *build < build_number) return true;
  return false;
}

void rebuild_flows(MapTabState& tab, const AppState& state, const MapFrame& f, MapClock::time_point now) {
  IdSet visible;
  visible.reserve(f.devices.size() + f.machines.size());
  for (const auto* list : {&f.devices, &f.machines})
    for (const auto* d : *list) visible.insert(d->id);
  const VisibleEnds ends{&visible, tab.switches.control_links};
  std::vector<FlowSample> samples;
  if (tab.map) samples = samples_of_map(*tab.map, ends);
  if (tab.own_halves && state.endpoint) {
    auto own = samples_of_halves(state.endpoint->id(), *tab.own_halves, ends);
    samples.insert(samples.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  tab.flows = merge_flows(std::move(tab.flows), std::move(samples), now);
  tab.last_flows = now;
}

// ---- the filters row ----------------------------------------------------------------

// Puts the next item on this line when it fits, else on the next.
void flow_on(float width, bool& first) {
  if (!first) {
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
  }
  first = false;
}

void badge_in_row(std::string_view text, Rgba c, bool& first) {
  flow_on(badge_size(text).x, first);
  badge(text, c);
}

bool check_in_row(const char* label, bool& value, bool& first) {
  const float w = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label).x;
  flow_on(w, first);
  const bool changed = ImGui::Checkbox(label, &value);
  record_item(label, true);
  return changed;
}

void show_map_filters(MapTabState& tab, const MapFrame& f, const AppState& state) {
  bool first = true;
  std::size_t machines = 0, devices = 0;
  for (const auto* m : f.machines) machines += m->online;
  for (const auto* d : f.devices) devices += d->online;
  std::size_t sending = 0;
  for (const auto& flow : tab.flows) sending += flow_is_sending(flow, f.now);
  // What the connection to the control plane settled on, not a promise.
  if (const auto& tls = state.link.control_tls)
    badge_in_row(fmt::format("{} \u00b7 {}", tls->group, tls->cipher), colour::success, first);
  else
    badge_in_row("TLS 1.3", colour::muted, first);
  badge_in_row(
      fmt::format("{} machine{} \u00b7 {} device{} online", machines, plural(machines), devices, plural(devices)),
      machines ? colour::accent : colour::muted, first);
  badge_in_row(fmt::format("{} live connection{} ({} sending)", tab.flows.size(), plural(tab.flows.size()), sending),
               sending              ? colour::success
               : !tab.flows.empty() ? colour::accent
                                    : colour::muted,
               first);
  if (f.network_wide) {
    std::size_t own = 0, addressed = 0;
    for (const auto& r : f.relays) {
      own += r.own;
      addressed += !r.address.empty();
    }
    if (own > 0 && tab.relays && tab.relays->fallback)
      badge_in_row(fmt::format("{} own relay{} + Quorvel fallback", own, plural(own)), colour::accent, first);
    else if (own > 0)
      badge_in_row(fmt::format("{} own relay{} only (strict)", own, plural(own)), colour::success, first);
    else if (addressed > 0)
      badge_in_row(fmt::format("{} regional relay{}", addressed, plural(addressed)), colour::accent, first);
  } else {
    badge_in_row("Scoped to your access", colour::warning, first);
  }
  auto& sw = tab.switches;
  check_in_row("Online only", sw.online_only, first);
  check_in_row("Active sessions only", sw.active_only, first);
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip(
        "Hide automatic Control Plane status links, home-relay links, and idle rules \u2014 show only real "
        "peer/machine connections");
  check_in_row("Animate packets", sw.animate, first);
  if (sw.active_only) return;
  check_in_row("Control links", sw.control_links, first);
  if (!f.network_wide) return;
  check_in_row("Home relays", sw.home_relays, first);
  check_in_row("Machine rules", sw.machine_rules, first);
}

void show_reports_off_row(MapTabState& tab, DesktopApp& app, UiContext& ui) {
  bool first = true;
  const std::string_view text =
      "Network-wide connection reports are currently off \u2014 only this computer's own live connections are shown.";
  ImGui::BeginGroup();
  coloured_label(text, colour::warning);
  ImGui::EndGroup();
  flow_on(points(200), first);
  // Open to members too: the control plane decides who may turn them on,
  // and its refusal is told like any other failure.
  const bool can = app.state.link.control && app.state.link.network_id && app.state.endpoint;
  ImGui::BeginDisabled(tab.reports_job.has_value());
  if (ImGui::Button("Turn on connection reports") && !tab.reports_job && can) {
    auto client = page_rules_client(app.state, app.state.endpoint, *app.state.link.control);
    tab.reports_job = spawn_ui_job<NoValue>(app.state.executor, ui.repainter(),
                                            turn_on_connection_reports(client, *app.state.link.network_id));
  }
  record_item("Turn on connection reports", true);
  ImGui::EndDisabled();
}

// ---- the map panel ------------------------------------------------------------------

void show_map_panel(MapTabState& tab, DesktopApp& app, MapFrame& f) {
  const std::size_t rows = std::max<std::size_t>({2, f.relays.size() + 1, f.devices.size(), f.machines.size()});
  framed(16, 10, [&](float inner) {
    // A frame narrower than the map (a small window, large text) shows the
    // whole map smaller, its machines' column too.
    const float scale = std::min(1.f, inner / points(map_natural_width));
    const float height = scale * std::max(points(240), static_cast<float>(rows) * points(map_row_step) + points(60));
    const auto before = tab.selected;
    draw_network_map(f, inner, height, tab.selected, tab.animating, scale);
    if (tab.selected != before) tab.notice.reset();
  });
  if (!tab.selected) return;
  vspace(10);
  framed(16, 10, [&](float) { show_map_details(f, *tab.selected, app.state.events, tab.notice, app.activity); });
}

}  // namespace

void map_tab(DesktopApp& app, UiContext& ui) {
  auto& tab = app.map_tab;
  auto& state = app.state;
  const auto& network = state.link.network_id;
  if (tab.network != network) {
    // Another network's map, or one this computer left, is not this one's.
    MapTabState fresh;
    fresh.switches = tab.switches;
    tab = std::move(fresh);
    tab.network = network;
  }
  const auto now = MapClock::now();
  take_jobs(tab, app);
  const bool off = network && reports_off(state, tab);
  if (!network || off) {
    // No network, or one that keeps no reports: this computer's own
    // connections only.
    tab.map.reset();
    tab.unavailable.reset();
    tab.port_rules.clear();
    tab.fetch_job.reset();
    tab.last_fetch.reset();
  } else if (!tab.fetch_job && (!tab.last_fetch || now - *tab.last_fetch >= fetch_every)) {
    start_fetch(tab, app, ui);
  }

  tab.standing_in.reset();
  if (!network && state.endpoint) {
    proto::Device self;
    self.id = state.endpoint->id();
    self.name = state.link.my_name.value_or("This computer");
    self.kind = proto::DeviceKind::Client;
    self.online = true;
    tab.standing_in = std::move(self);
  }
  MapFrame f = frame_of(tab, state);
  f.service = app.private_network.status();
  f.now = now;
  f.clock = ui.input_time();
  if (!tab.last_flows || now - *tab.last_flows >= flows_every) {
    rebuild_flows(tab, state, f, now);
    take_own_halves(tab, app, ui);
  }
  f.flows = tab.flows;
  f.port_rules = tab.port_rules;
  f.pulse_idle = tab.selected.has_value() || tab.flows.size() < pulse_below_flows;

  tab.animating = false;
  ImGui::BeginChild("map-page", {0, 0}, false, ImGuiWindowFlags_HorizontalScrollbar);
  if (off) {
    show_reports_off_row(tab, app, ui);
    vspace(6);
  }
  show_map_filters(tab, f, state);
  vspace(8);
  framed(10, 16, [&](float) {
    if (tab.flows.empty() && tab.unavailable) {
      coloured_label("Network-wide live flows unavailable from the control plane (" + *tab.unavailable +
                         "). Update quorvel-control on your server to see private-network and machine-to-machine "
                         "flows.",
                     colour::warning);
    } else if (tab.flows.empty() && !off && tab.map) {
      std::string text = "Connection reports are on, but no machine or network service has reported a live flow yet.";
      if (older_machine_online(f))
        text +=
            " Update quorveld / quorvel-network on your machines so they report live peer and machine-to-machine "
            "connections.";
      muted_label(text);
    } else {
      show_map_panel(tab, app, f);
    }
  });
  vspace(10);
  ImGui::EndChild();
  ui.request_repaint_after(tab.animating ? std::chrono::milliseconds(animated_repaint)
                                         : std::chrono::milliseconds(idle_repaint));
}

}  // namespace quorvel::desktop
