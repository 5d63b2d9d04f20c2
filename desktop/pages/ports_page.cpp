// The Ports page: the saved port forwards of this computer in one card,
// each with its title, status and actions (open or close, the browser, the
// address, removal); and the "Open a port" dialog that adds one, telling
// before anything is typed which ports the rules let this device use.

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/files/file_names.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ports/forwards.hpp"
#include "desktop/ui/address_opening.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/choice_fields.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/settings_cards.hpp"

namespace quorvel::desktop {

namespace {

// The network's machines, then those saved by their ID. This computer is
// none of them: its ports are here already.
std::vector<PortMachine> port_machines(DesktopApp& app, bool& only_this_computer) {
  std::vector<PortMachine> out;
  only_this_computer = false;
  for (const auto& m : app.state.machines) {
    if (app.state.local_agent.is_local_agent(m.id, &m.info)) {
      only_this_computer = true;
      continue;
    }
    out.push_back({m.name, m.id, allowed_ports_on(app.state.link, m.id)});
  }
  for (const auto& h : app.machines.hosts)
    if (auto id = crypto::parse_endpoint_id(h.endpoint)) out.push_back({h.name, *id, {{1, 65535}}});
  only_this_computer = only_this_computer && out.empty();
  return out;
}

// The text in the small style: the muted captions and notes of the dialog.
void small_text(std::string_view text, Rgba colour = colour::muted) {
  ImGui::PushFont(ui_fonts().small);
  coloured_label(text, colour);
  ImGui::PopFont();
}

// The ports the chosen machine allows, told before a port is typed: an
// amber notice when none, nothing for all of them, else the list.
void allowed_ports_line(const DesktopApp& app, const PortMachine& chosen, bool admin, bool& go_to_access) {
  if (chosen.allowed.empty()) {
    const std::string text =
        !app.state.link.allowed_ports
            ? std::string(
                  "The control plane has not said yet which ports you may use. If this stays, it needs an "
                  "update.")
        : admin ? fmt::format("No rule lets you use ports of {}. Being an admin opens no port, and neither do the "
                              "rules for commands, shells, files, the screen and devices: add a rule for ports on "
                              "the Access page.",
                              chosen.name)
                : fmt::format("No rule lets you use ports of {}. Ask an admin for one.", chosen.name);
    notice_box(colour::warning, text);
    if (admin && text_button("Go to Access")) go_to_access = true;
    return;
  }
  if (chosen.allowed.size() == 1 && chosen.allowed[0].first == 1 && chosen.allowed[0].second == 65535) return;
  std::string ranges = proto::format_ports(proto::Ports{chosen.allowed});
  std::string spaced;
  for (char c : ranges) {
    spaced += c;
    if (c == ',') spaced += ' ';
  }
  small_text("You may use: " + spaced);
}

// One quiet button a quick choice, six at most, wrapping with 6 points
// between them both ways.
void port_suggestion_row(const std::vector<std::uint16_t>& ports, std::string& port_text) {
  if (ports.empty()) return;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(6), points(6)});
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  bool first = true;
  for (const auto port : ports) {
    const auto label = quick_choice_label(port);
    const float w = icon_button_size(std::nullopt, label).x;
    if (!first) {
      ImGui::SameLine();
      if (ImGui::GetCursorScreenPos().x + w > right) ImGui::NewLine();
    }
    first = false;
    ImGui::PushID(port);
    if (plain_button(std::nullopt, label)) port_text = std::to_string(port);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

void open_port_buttons(bool& submit, const Result<Saved>& check, bool& cancel, const std::string& port) {
  ImGui::BeginDisabled(!check);
  if (accent_button(std::nullopt, "Open")) submit = true;
  ImGui::EndDisabled();
  if (!check && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", check.error().text().c_str());
  ImGui::SameLine();
  if (plain_button(std::nullopt, "Cancel")) cancel = true;
  // Before a port is typed, the reason is only the tooltip's.
  if (!check && !trim(port).empty()) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    coloured_label(check.error().text(), colour::warning);
  }
}

void open_port_dialog(DesktopApp& app, UiContext& ui) {
  auto& ports = app.ports;
  if (!ports.form) return;
  auto& form = *ports.form;
  bool only_this_computer = false;
  const auto machines = port_machines(app, only_this_computer);
  const auto check = check_open_port_form(form, machines);
  const bool admin = app.state.is_admin();
  bool submit = false, cancel = false, go_to_access = false;
  const bool open = modal_dialog("open-port", "Open a port", 460, [&](bool&) {
    if (machines.empty() && only_this_computer) {
      muted_label(
          "The only machine of your network is this computer, and its ports are here already: programs on it reach "
          "them at localhost. Add another machine to open one of its ports.");
      return;
    }
    if (machines.empty()) {
      muted_label("There is no machine to choose yet.");
      return;
    }
    small_text("Machine");
    std::vector<SearchEntry> entries;
    for (const auto& m : machines) entries.push_back({crypto::format_endpoint_id(m.id), m.name});
    searchable_combo("##port-machine", "Choose a machine", 0, form.machine, entries);
    const PortMachine* chosen = nullptr;
    for (const auto& m : machines)
      if (!chosen && crypto::format_endpoint_id(m.id) == form.machine) chosen = &m;
    if (chosen) allowed_ports_line(app, *chosen, admin, go_to_access);
    vspace(2);
    labelled_text_field("Host behind the machine", "##host", form.host, "None: the machine itself");
    const bool behind = !trim(form.host).empty();
    if (behind)
      small_text(
          "A name or an address in the machine's own network, such as printer.lan. The machine looks the name up "
          "each time, and a rule for that address and port must let you use it.");
    labelled_text_field("Port", "##port", form.port, "5432");
    if (chosen && !behind) port_suggestion_row(port_quick_choices(chosen->allowed), form.port);
    labelled_text_field("Port on this computer", "##local", form.local, "The same when it is free");
    vspace(2);
    small_text("Every program on this computer can use the port while it is open.");
    vspace(6);
    // Enter opens while no field has the keys and no list is open.
    submit = check && key_pressed(ImGuiKey_Enter) && !ImGui::IsAnyItemActive() &&
             !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    open_port_buttons(submit, check, cancel, form.port);
  });
  if (submit && check) {
    // An equal forward (machine, host and port) is replaced where it is.
    auto& list = ports.forwards;
    auto equal = std::find_if(list.begin(), list.end(), [&](const PortEntry& e) {
      return e.saved.endpoint == check->endpoint && e.saved.host == check->host && e.saved.port == check->port;
    });
    if (equal != list.end()) {
      stop_port_forward(*equal);
      *equal = PortEntry{};
      equal->saved = *check;
    } else {
      PortEntry entry;
      entry.saved = *check;
      list.push_back(std::move(entry));
    }
    save_ports_file(ports, app.state);
    // The new row shows at once, not at the next input.
    ui.request_repaint();
  }
  if (go_to_access) app.state.events.push_back(app_event::OpenPage{Page::access});
  if ((submit && check) || cancel || go_to_access || !open) ports.form.reset();
}

// Ports that answer in their own protocol, not a web page's.
constexpr std::uint16_t not_web[] = {22, 445, 1433, 1521, 3306, 3389, 5432, 5900, 6379, 27017};

// The forward's title and, under it, its status; an open port's green is
// the status dot's alone.
void port_title(const Saved& saved, Rgba status_colour, const std::string& status) {
  const std::string target = saved.host ? fmt::format("{} via {}", *saved.host, saved.machine) : saved.machine;
  const auto service = service_name(saved.port);
  const std::string title = service ? fmt::format("{} of {}, port {}", *service, target, saved.port)
                                    : fmt::format("Port {} of {}", saved.port, target);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, points(2)});
  ImGui::PushFont(ui_fonts().semibold14);
  plain_label(title);
  ImGui::PopFont();
  coloured_label(status, status_colour == colour::success ? colour::muted : status_colour);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", status.c_str());
  ImGui::PopStyleVar();
}

struct RowClicks {
  bool open_or_close = false;
  bool remove = false;
};

// The actions at the right of a row, from the right edge leftwards.
void port_row_actions(DesktopApp& app, UiContext& ui, const PortEntry& entry, float right, float middle,
                      RowClicks& clicks) {
  // Widths and heights as the buttons take them at the text size.
  auto place = [&](float width, float height) {
    right -= width;
    ImGui::SetCursorScreenPos({right, middle - height / 2});
    right -= points(6);
  };
  const float icon = points(28);
  place(icon, icon);
  clicks.remove = icon_only_button(Icon::trash, "Remove from this list");
  const char* label = !entry.saved.on ? "Open" : entry.error ? "Try again" : "Close";
  const ImVec2 button = icon_button_size(std::nullopt, label);
  place(button.x, button.y);
  clicks.open_or_close = plain_button(std::nullopt, label);
  if (!entry.handle) return;
  const std::string address = fmt::format("localhost:{}", entry.handle->local().port());
  const std::uint16_t port = entry.saved.port;
  if (std::find(std::begin(not_web), std::end(not_web), port) == std::end(not_web)) {
    place(icon, icon);
    if (icon_only_button(Icon::open_outside, "Open in the browser"))
      open_address_or_explain(ui, fmt::format("{}://{}", port == 443 || port == 8443 ? "https" : "http", address));
  }
  place(icon, icon);
  if (icon_only_button(Icon::copy, "Copy the address")) {
    copy_to_clipboard(ImGui::GetItemID(), address);
    success_toast(app.state, fmt::format("{} copied", address));
  }
  ImGui::PushFont(ui_fonts().text13);
  const ImVec2 size = ImGui::CalcTextSize(address.c_str());
  place(size.x, size.y);
  plain_label(address);
  ImGui::PopFont();
}

RowClicks port_row(DesktopApp& app, UiContext& ui, PortEntry& entry, std::size_t index) {
  ImGui::PushID(static_cast<int>(index));
  const auto status = forward_row_status(entry, app.state);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = points(36);
  ImGui::SetCursorScreenPos({at.x, at.y + (height - points(12)) / 2});
  status_dot(status.colour);
  ImGui::SetCursorScreenPos({at.x + points(12 + 4), at.y});
  ImGui::BeginChild("##title", {std::max(width - points(330), points(140)), height}, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  port_title(entry.saved, status.colour, status.text);
  ImGui::EndChild();
  RowClicks clicks;
  port_row_actions(app, ui, entry, at.x + width, at.y + height / 2, clicks);
  ImGui::SetCursorScreenPos({at.x, at.y + height});
  ImGui::Dummy({width, 0});
  ImGui::PopID();
  return clicks;
}

}  // namespace

void start_port_entry(PortsState& ports, const proto::EndpointId& machine) {
  ports.form = OpenPortForm{crypto::format_endpoint_id(machine), {}, {}, {}};
}

void ports_page(DesktopApp& app, UiContext& ui) {
  auto& ports = app.ports;
  page_header("Ports", "Use a web page, database or desktop of a machine as if it ran here", [&] {
    if (accent_button(Icon::add, "Open a port")) ports.form = OpenPortForm{};
  });
  if (ports.load_error) {
    notice_box(colour::error, *ports.load_error);
    vspace(8);
  }
  if (ports.forwards.empty()) {
    empty_state(Icon::port, "No open ports",
                "Choose a machine and a port. Programs on this computer then find it at localhost.");
    open_port_dialog(app, ui);
    return;
  }
  std::optional<std::size_t> removed;
  bool changed = false;
  ImGui::BeginChild("##ports", {0, 0}, false);
  // The card: one row per forward, a line between two rows.
  framed_card(10, 10, [&] {
    divided_rows(ports.forwards.size(), [&](std::size_t i) {
      const auto clicks = port_row(app, ui, ports.forwards[i], i);
      if (clicks.open_or_close) {
        flip_port_forward(ports.forwards[i]);
        changed = true;
      }
      if (clicks.remove) removed = i;
    });
  });
  vspace(8);
  muted_label("While a port is open, every program on this computer can use it, whoever runs it.");
  ImGui::EndChild();
  if (removed) {
    // Dropping the entry closes its listener.
    ports.forwards.erase(ports.forwards.begin() + static_cast<std::ptrdiff_t>(*removed));
    changed = true;
  }
  if (changed) {
    save_ports_file(ports, app.state);
    ui.request_repaint();
  }
  open_port_dialog(app, ui);
}

}  // namespace quorvel::desktop
