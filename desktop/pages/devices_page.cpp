// The Devices page: a serial device plugged into a machine, used here as if
// it were plugged in here. The person chooses a machine, asks it for its
// serial ports, gives the speed and frame and how programs here find the
// device, and attaches a port; the attached devices are listed until they
// are taken off.

#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/devices/serial_devices.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ui/choice_fields.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "mesh/session/device_session.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::desktop {

namespace {

// Indexed by the numeric value of DeviceWay, as where_hints is: attach_form casts page.way to an
// index and the picked index back to a DeviceWay. The order of both arrays must therefore follow
// the enum, and a new way needs an entry in each.
constexpr std::string_view way_texts[] = {"As a serial device (a pseudo-terminal)",
                                          "At a network address, like a Wi-Fi adapter",
                                          "Through a COM port pair on this computer"};
constexpr std::string_view where_hints[] = {"A link, such as ~/scanner (optional)", "127.0.0.1:35000",
                                            "The pair's other end, such as COM11"};

// One machine in the picker. The list is rebuilt every frame, so the page remembers the key rather
// than a pointer or an index; the id is what the mesh calls take.
struct Choice {
  std::string key;  // the endpoint ID in hexadecimal
  std::string name;
  proto::EndpointId id{};
};

// The machines that let this device use their serial devices.
std::vector<Choice> machine_choices(const DesktopApp& app) {
  std::vector<Choice> out;
  for (const auto& m : app.state.machines)
    if (m.access.has(proto::Permissions::device)) out.push_back({crypto::format_endpoint_id(m.id), m.name, m.id});
  std::sort(out.begin(), out.end(), [](const Choice& a, const Choice& b) { return a.name < b.name; });
  return out;
}

// The result points into `choices`, so it is good only while that vector lives unchanged. It is
// null when nothing was picked yet, or when the picked machine has since dropped out of the list,
// for instance because it lost the permission.
const Choice* chosen(const std::vector<Choice>& choices, const std::string& key) {
  for (const auto& c : choices)
    if (c.key == key) return &c;
  return nullptr;
}

struct LinkLook {
  Rgba colour;
  std::string text;
};
// The link's status and colour: while open, the bytes it moved both ways
// (the sum held at the largest count rather than wrapping).
LinkLook serial_link_status(const AttachedDevice& device) {
  using Phase = mesh::session::SerialRelayStatus::Phase;
  // One copy of the state, so that the phase and the end reason come from the same reading even if
  // the session moves on meanwhile.
  const auto status = device.relay.state().get();
  switch (status.phase) {
    case Phase::connecting:
      return {colour::warning, "Connecting\u2026"};
    case Phase::open: {
      // The two counts are read one after the other without ordering, so their sum may mix
      // slightly different moments. That is enough for a figure on screen.
      const std::uint64_t received = device.relay.counts().received.load(std::memory_order_relaxed);
      const std::uint64_t sent = device.relay.counts().sent.load(std::memory_order_relaxed);
      std::uint64_t moved = 0;
      // Without the check, the largest count received plus 1 byte sent would wrap to 0 and show a
      // busy link as idle.
      if (__builtin_add_overflow(received, sent, &moved)) moved = std::numeric_limits<std::uint64_t>::max();
      return {colour::success, fmt::format("Open \u00B7 {}", byte_size_text(moved))};
    }
    case Phase::ended:
      break;
  }
  return {colour::error, as_sentence(status.end_reason)};
}

// A filled, bordered box around what `body` draws, as wide as the area.
template <class F>
void card(const char* id, F body) {
  ImGui::PushID(id);
  auto* draw = ImGui::GetWindowDrawList();
  const float pad = points(10);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The box must lie under the body, but its height is known only after the body is drawn. So the
  // body goes to channel 1 first, the box to channel 0 afterwards, and the merge puts channel 0
  // beneath. A draw list's split does not nest, so `body` must not split this same list.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start.x + pad, start.y + pad});
  // The group turns everything the body draws into one item, which is how GetItemRectMax below can
  // give the bottom of the whole body.
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width - 2 * pad);
  body();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + pad;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, {start.x + width, bottom}, u32(colour::card), points(8));
  draw->AddRect(start, {start.x + width, bottom}, u32(colour::border), points(8));
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos({start.x, bottom});
  // A cursor move alone does not grow the window's content. This empty item registers the box's
  // full width and its bottom edge, so that scrolling and whatever follows take the box into
  // account.
  ImGui::Dummy({width, 0});
  ImGui::PopID();
}

// One attached device; true when it asks to be taken off.
bool attached_row(const AttachedDevice& device, std::size_t index) {
  // Rows repeat the same button labels, so the index keeps their ImGui IDs apart.
  ImGui::PushID(static_cast<int>(index));
  const auto look = serial_link_status(device);
  status_dot(look.colour);
  ImGui::SameLine();
  ImGui::BeginGroup();
  ImGui::PushFont(ui_fonts().semibold14);
  plain_label(
      fmt::format("{} of {} \u00B7 {}", device.port, device.machine, proto::serial_settings_text(device.settings)));
  ImGui::PopFont();
  // An open link shows its colour in the dot alone and keeps the text quiet; the other states
  // colour the text as well.
  coloured_label(look.text, look.colour == colour::success ? colour::muted : look.colour);
  ImGui::EndGroup();
  ImGui::SameLine();
  const bool detach = text_button("Detach");
  ImGui::SameLine();
  muted_label(device.relay.label());
  ImGui::SameLine();
  copy_button("##copy-where", device.relay.label(), "where programs find it");
  ImGui::PopID();
  return detach;
}

// Works in steps that each need the one before: parse the settings, prepare the local end, start
// the relay. The first failure shows a toast and returns before anything is added to the attached
// list.
void attach(DesktopApp& app, const Choice& machine, const std::string& port) {
  auto& page = app.devices;
  auto settings = parse_serial_settings(page.settings);
  if (!settings) return error_toast(app.state, as_sentence(settings.error().text()));
  std::optional<std::filesystem::path> home;
  if (const char* h = std::getenv("HOME"); h && *h) home = std::filesystem::path(h);
  auto local = device_local_end(page.way, page.where, port, home);
  if (!local) return error_toast(app.state, local.error().text());
  auto relay = mesh::session::serve_serial_pty(app.state.executor, app.state.endpoint, machine.id, port, *settings,
                                               std::move(*local));
  if (!relay) return error_toast(app.state, as_sentence(relay.error().text()));
  // The label is read here because the next statement moves the relay into its list entry.
  success_toast(app.state, fmt::format("{} of {} is at {}", port, machine.name, relay->label()));
  page.attached.push_back(AttachedDevice{machine.name, port, *settings, std::move(*relay)});
}

// Draws the outcome of the last search and reports a click through `attach_port` instead of
// attaching here, so the attached list does not change while the rows are being drawn.
void found_ports(DesktopApp& app, const Choice& machine, std::optional<std::string>& attach_port) {
  auto& page = app.devices;
  // A result carries a machine's key and stays hidden while another machine is chosen.
  if (!page.found || page.found->first != machine.key) return;
  if (const auto* failed = std::get_if<Failed>(&page.found->second)) {
    notice_box(colour::error, as_sentence(failed->text));
    return;
  }
  const auto& ports = std::get<Done<std::vector<proto::SerialPortEntry>>>(page.found->second).value;
  if (ports.empty()) {
    muted_label("This machine has no serial ports.");
    return;
  }
  divided_rows(ports.size(), [&](std::size_t i) {
    const auto& port = ports[i];
    const auto description = describe_serial_port(port);
    plain_label(port.name);
    ImGui::SameLine();
    // Cuts the port's name off the front of its description, since the name was just drawn: "COM3
    // USB adapter" for port "COM3" leaves "USB adapter". The description must be at least as long
    // as the name, or substr throws.
    muted_label(std::string(trim(std::string_view(description).substr(port.name.size()))));
    ImGui::SameLine();
    bool attached = false;
    // An entry whose link has ended still counts, so its port can be attached again only after
    // Detach.
    for (const auto& a : page.attached) attached = attached || (a.machine == machine.name && a.port == port.name);
    ImGui::BeginDisabled(attached);
    if (icon_button(std::nullopt, "Attach", accent_colours)) attach_port = port.name;
    ImGui::EndDisabled();
  });
}

void attach_form(DesktopApp& app, const std::vector<Choice>& choices) {
  auto& page = app.devices;
  if (choices.empty()) {
    muted_label(
        app.state.is_admin()
            ? "No machine lets you use its devices yet. Allow \u201CUse serial devices\u201D on the Access page."
            : "No machine lets you use its devices yet. Ask an admin to allow it.");
    return;
  }
  std::vector<SearchEntry> entries;
  entries.reserve(choices.size());
  for (const auto& c : choices) entries.push_back({c.key, c.name});
  // Leaves 160 points for the button beside the picker, but never shrinks the picker below 160:
  // with 600 points free it gets 440, with 250 it gets 160 rather than 90.
  const float width = std::max(points(160), ImGui::GetContentRegionAvail().x - points(160));
  searchable_combo("##device-machine", "Choose a machine", width / points(1), page.machine, entries);
  const Choice* machine = chosen(choices, page.machine);
  ImGui::SameLine();
  // A job in progress disables the button, so one search runs at a time. devices_page collects its
  // result in a later frame.
  const bool looking = page.job.has_value();
  ImGui::BeginDisabled(looking || !machine);
  if (icon_button(Icon::refresh, looking ? "Looking…" : "Find ports", plain_colours) && machine) {
    page.job = spawn_ui_job(app.state.executor, app.presence.repaint,
                            mesh::session::list_serial_devices(app.state.endpoint, machine->id));
  }
  ImGui::EndDisabled();
  vspace(8);

  labelled_text_field("Speed and frame", "##device-settings", page.settings, "38400 8N1");
  muted_label("Programs here find it");
  const std::vector<std::string> ways(std::begin(way_texts), std::end(way_texts));
  std::size_t way = static_cast<std::size_t>(page.way);
  ComboLook look;
  look.width = 300;
  if (choice_combo("##device-way", "", ways, way, look)) page.way = static_cast<DeviceWay>(way);
  labelled_text_field("Where", "##device-where", page.where, where_hints[static_cast<std::size_t>(page.way)]);
  // The fields above stay editable without a machine; the port list and attaching need one.
  if (!machine) return;
  if (page.found && page.found->first == machine->key) vspace(8);
  std::optional<std::string> attach_port;
  found_ports(app, *machine, attach_port);
  if (attach_port) attach(app, *machine, *attach_port);
}

}  // namespace

void devices_page(DesktopApp& app, UiContext& ui) {
  auto& page = app.devices;
  // An open link's byte count moves without a frame of its own.
  for (const auto& device : page.attached)
    if (device.relay.state().get().phase == mesh::session::SerialRelayStatus::Phase::open) {
      ui.request_repaint_after(std::chrono::seconds(1));
      break;
    }
  page_header("Devices", "Use a serial device of a machine, such as a diagnostic scanner, as if it were here");
  // Collected before the form is drawn, so the ports or the failure appear in this same frame,
  // replacing the earlier result.
  if (auto outcome = take_job_result(page.job)) page.found.emplace(page.machine, std::move(*outcome));

  ImGui::BeginChild("##devices", {0, 0}, false);
  if (!page.attached.empty()) {
    // Noted during the loop and acted on after it, because erasing inside would shift the entries
    // still to be drawn.
    std::optional<std::size_t> detach;
    card("##attached", [&] {
      for (std::size_t i = 0; i < page.attached.size(); ++i) {
        if (i > 0) vspace(1);
        if (attached_row(page.attached[i], i)) detach = i;
      }
    });
    // Dropping the entry ends its session and takes its local end away.
    if (detach) page.attached.erase(page.attached.begin() + static_cast<std::ptrdiff_t>(*detach));
    vspace(16);
  }
  const auto choices = machine_choices(app);
  card("##attach-form", [&] { attach_form(app, choices); });
  vspace(8);
  muted_label(
      "Software that keeps the timing itself, such as K-line cables driven bit by bit, does not work over a "
      "distance. Adapters with their own processor (ELM327, J2534, most VCIs) do. Do not flash an ECU over a "
      "remote link.");
  // ImGui wants EndChild after every BeginChild, whatever that returned, so nothing above may
  // return early.
  ImGui::EndChild();
}

}  // namespace quorvel::desktop
