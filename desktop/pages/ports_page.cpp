// The Ports page: the saved port forwards of this computer, each with the
// machine's port it leads to, the local address and its status, a switch
// and removal; and the "Open a port" dialog that adds one.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ports/forwards.hpp"
#include "desktop/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"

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

std::string target_text(const Saved& saved) {
  return saved.host ? fmt::format("{} via {}", *saved.host, saved.machine) : saved.machine;
}

void open_port_dialog(DesktopApp& app) {
  auto& ports = app.ports;
  if (!ports.form) return;
  auto& form = *ports.form;
  bool only_this_computer = false;
  const auto machines = port_machines(app, only_this_computer);
  const auto check = check_open_port_form(form, machines);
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
    muted_label("Machine");
    std::string chosen_name;
    const PortMachine* chosen = nullptr;
    for (const auto& m : machines)
      if (crypto::format_endpoint_id(m.id) == form.machine) {
        chosen_name = m.name;
        chosen = &m;
      }
    ImGui::SetNextItemWidth(-1);
    if (ImGui::BeginCombo("##port-machine", chosen_name.empty() ? "Choose a machine" : chosen_name.c_str())) {
      for (const auto& m : machines) {
        const auto key = crypto::format_endpoint_id(m.id);
        ImGui::PushID(key.c_str());
        if (ImGui::Selectable(m.name.c_str(), key == form.machine)) form.machine = key;
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    if (chosen) {
      vspace(2);
      // A machine saved by its ID alone is none of the network's: every port.
      const bool known = app.state.link.allowed_ports.has_value() ||
                         std::none_of(app.state.machines.begin(), app.state.machines.end(),
                                      [&](const auto& m) { return m.id == chosen->id; });
      if (known) {
        muted_label(fmt::format("You may use: {}", proto::format_ports(proto::Ports{chosen->allowed})));
      } else {
        muted_label("The control plane has not said yet which ports you may use. If this stays, it needs an update.");
      }
      if (text_button("Go to Access")) go_to_access = true;
    }
    vspace(2);
    labelled_text_field("Host behind the machine", "##host", form.host, "None: the machine itself");
    if (!trim(form.host).empty())
      muted_label(
          "A name or an address in the machine's own network, such as printer.lan. The machine looks the name up "
          "each time, and a rule for that address and port must let you use it.");
    labelled_text_field("Port", "##port", form.port, "5432");
    if (chosen && trim(form.host).empty()) {
      // Three to a line: six fit the dialog's width in two.
      std::size_t drawn = 0;
      for (const auto port : port_quick_choices(chosen->allowed)) {
        const auto label = quick_choice_label(port);
        if (drawn++ % 3 != 0) ImGui::SameLine(0, 6);
        ImGui::PushID(port);
        if (plain_button(std::nullopt, label)) form.port = std::to_string(port);
        ImGui::PopID();
      }
    }
    labelled_text_field("Port on this computer", "##local", form.local, "The same when it is free");
    vspace(2);
    muted_label("Every program on this computer can use the port while it is open.");
    vspace(6);
    if (check && key_pressed(ImGuiKey_Enter) && !ImGui::IsAnyItemActive() &&
        !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
      submit = true;
    ImGui::BeginDisabled(!check);
    if (accent_button(std::nullopt, "Open")) submit = true;
    ImGui::EndDisabled();
    if (!check && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::BeginTooltip();
      ImGui::TextUnformatted(check.error().text().c_str());
      ImGui::EndTooltip();
    }
    ImGui::SameLine();
    if (text_button("Cancel")) cancel = true;
    if (!check && !trim(form.port).empty()) {
      ImGui::SameLine();
      coloured_label(check.error().text(), colour::warning);
    }
  });
  if (submit && check) {
    // An equal forward is replaced by the new one.
    auto& list = ports.forwards;
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->saved.endpoint == check->endpoint && it->saved.host == check->host && it->saved.port == check->port) {
        list.erase(it);
        break;
      }
    PortEntry entry;
    entry.saved = *check;
    list.push_back(std::move(entry));
    save_ports_file(ports, app.state);
  }
  if (go_to_access) app.state.events.push_back(app_event::OpenPage{Page::access});
  if ((submit && check) || cancel || go_to_access || !open) ports.form.reset();
}

enum class RowAction { none, flip, remove };

// One forward: where it leads, where it listens, its status and buttons.
RowAction forward_row(PortEntry& entry, std::size_t index) {
  ImGui::PushID(static_cast<int>(index));
  const auto status = forward_row_status(entry);
  status_dot(status.colour);
  ImGui::SameLine();
  ImGui::PushFont(ui_fonts().semibold14);
  plain_label(fmt::format("{} port {}", target_text(entry.saved), entry.saved.port));
  ImGui::PopFont();
  if (entry.handle) {
    const auto address = fmt::format("localhost:{}", entry.handle->local().port());
    ImGui::SameLine();
    muted_label("at " + address);
    ImGui::SameLine();
    copy_button("##copy-address", address, "the address");
  }
  // The buttons first, so that a changing status never moves them.
  RowAction action = RowAction::none;
  if (text_button(!entry.saved.on ? "Turn on" : entry.error ? "Try again" : "Turn off")) action = RowAction::flip;
  ImGui::SameLine();
  if (text_button("Remove")) action = RowAction::remove;
  ImGui::SameLine();
  coloured_label(status.text, status.colour);
  vspace(8);
  ImGui::PopID();
  return action;
}

}  // namespace

void start_port_entry(PortsState& ports, const proto::EndpointId& machine) {
  ports.form = OpenPortForm{crypto::format_endpoint_id(machine), {}, {}, {}};
}

void ports_page(DesktopApp& app, UiContext&) {
  auto& ports = app.ports;
  page_header("Ports", "Ports of your machines on this computer, for the programs here", [&] {
    if (accent_button(Icon::add, "Open a port")) ports.form = OpenPortForm{};
  });
  if (ports.load_error) {
    notice_box(colour::error, *ports.load_error);
    vspace(8);
  }
  ImGui::BeginChild("##ports", {0, 0}, false);
  if (ports.forwards.empty()) {
    empty_state(Icon::port, "No open ports",
                "Bring a web page, a database or a desktop of a machine to this computer.", [&] {
                  if (accent_button(Icon::add, "Open a port")) ports.form = OpenPortForm{};
                });
  }
  std::optional<std::size_t> removed;
  bool changed = false;
  for (std::size_t i = 0; i < ports.forwards.size(); ++i) {
    const auto action = forward_row(ports.forwards[i], i);
    if (action == RowAction::flip) {
      flip_port_forward(ports.forwards[i]);
      changed = true;
    }
    if (action == RowAction::remove) removed = i;
  }
  if (removed) {
    // Dropping the entry closes its listener.
    ports.forwards.erase(ports.forwards.begin() + static_cast<std::ptrdiff_t>(*removed));
    changed = true;
  }
  ImGui::EndChild();
  if (changed) save_ports_file(ports, app.state);
  open_port_dialog(app);
}

}  // namespace quorvel::desktop
