// The Machines page: how many of the network's machines are online, a
// notice while the link reconnects, the machines (as cards, or as one list
// from the ninth on), the machines saved by their ID, and adding one by ID.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/jobs.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "proto/address.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::size_t list_mode_from = 9;
// The search field shows from this many machines on; below, nothing filters.
constexpr std::size_t search_from = 4;
constexpr float row_height = 44;

float pts(float v) { return v * (ui_fonts().body ? ui_fonts().body->FontSize / 14.f : 1.f); }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool matches(const proto::Device& d, const std::string& query) {
  if (query.empty()) return true;
  proto::MachineRow row{{lower(d.name), lower(d.info.hostname), lower(d.info.os)}, {}, {}, d.id};
  for (const auto& t : d.tags) row.tags.push_back(lower(t));
  return proto::machine_matches_search(query, row, nullptr);
}

std::string machine_details(const proto::Device& d) {
  std::string out = d.online ? "online" : "offline";
  if (!d.info.os.empty()) out += " \u00B7 " + d.info.os;
  if (!d.info.version.empty()) out += " \u00B7 " + d.info.version;
  return out;
}

// A port that a rule allows is access too, without any of the permissions.
bool has_access(const proto::Device& d, const LinkSnapshot& link) {
  return d.access.bits != 0 || !allowed_ports_on(link, d.id).empty();
}

// One machine: its status dot, name and details, its tags and access.
void machine_row(DesktopApp& app, const proto::Device& d, float width, bool focused) {
  ImGui::PushID(reinterpret_cast<const char*>(d.id.data()), reinterpret_cast<const char*>(d.id.data()) + d.id.size());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  auto* draw = ImGui::GetWindowDrawList();
  const float h = pts(row_height);
  if (focused) draw->AddRect(start, {start.x + width, start.y + h}, u32(colour::accent), pts(7), 0, pts(1.5f));
  const float cy = start.y + h / 2;
  paint_status_dot(draw, {start.x + pts(16), cy}, d.online ? colour::success : colour::muted);
  const float w = std::max(0.f, width - pts(28) - pts(80));
  ImGui::SetCursorScreenPos({start.x + pts(28), start.y + pts(5)});
  ImGui::PushFont(ui_fonts().semibold14);
  const bool local = app.state.local_agent.is_local_agent(d.id, &d.info);
  plain_label(shorten_text(d.name, 40));
  ImGui::PopFont();
  if (local) {
    ImGui::SameLine();
    badge("This computer", colour::accent);
  }
  ImGui::SetCursorScreenPos({start.x + pts(28), start.y + pts(24)});
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  plain_label(machine_details(d));
  ImGui::PopStyleColor();
  // Tags and access, right of the name.
  float x = start.x + pts(28) + 0.5f * w;
  for (const auto& tag : d.tags) {
    ImGui::SetCursorScreenPos({x, cy - pts(10)});
    badge(tag, colour::accent);
    x = ImGui::GetItemRectMax().x + pts(6);
  }
  if (!has_access(d, app.state.link)) {
    ImGui::SetCursorScreenPos({x, cy - pts(10)});
    badge("no access", colour::warning);
  }
  ImGui::SetCursorScreenPos({start.x + width - pts(100), cy - pts(12)});
  if (text_button("Details")) app.machines.details = MachinesPage::Details{d.id, std::nullopt, std::nullopt};
  ImGui::SetCursorScreenPos({start.x + width - pts(40), cy - pts(14)});
  copy_button("##copy-id", crypto::format_endpoint_id(d.id), "the machine's ID");
  ImGui::SetCursorScreenPos({start.x, start.y + h});
  ImGui::Dummy({width, 0});
  ImGui::PopID();
}

void card_frame(float width, float height, const std::function<void()>& body) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(start, {start.x + width, start.y + height}, u32(colour::card), pts(10));
  draw->AddRect(start, {start.x + width, start.y + height}, u32(colour::border), pts(10));
  body();
  ImGui::SetCursorScreenPos({start.x, start.y + height});
  ImGui::Dummy({width, 0});
}

void add_by_id_dialog(DesktopApp& app) {
  auto& page = app.machines;
  if (!page.add_by_id) return;
  auto& form = *page.add_by_id;
  bool add = false;
  const bool open = modal_dialog("add-by-id", "Add a machine by ID", 460, [&](bool&) {
    muted_label(
        "For machines outside your network. On the machine, the first command shows its ID and the second lets "
        "this device in.");
    code_box("quorveld id");
    code_box("quorveld trust " + crypto::format_endpoint_id(app.state.endpoint ? app.state.endpoint->id()
                                                                                 : proto::EndpointId{}));
    labelled_text_field("Name", "##name", form.name, "web-1", ImGui::IsWindowAppearing());
    labelled_text_field("Machine ID", "##id", form.id, "64 characters");
    vspace(6);
    if (accent_button(std::nullopt, "Add")) add = true;
  });
  if (add) {
    const std::string id_text(trim(form.id));
    auto id = crypto::parse_endpoint_id(id_text);
    if (!id) {
      error_toast(app.state, id.error().text());
      return;
    }
    std::string name(trim(form.name));
    if (name.empty()) name = short_id(id_text);
    auto& hosts = page.hosts;
    hosts.erase(std::remove_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.endpoint == id_text; }),
                hosts.end());
    hosts.push_back({name, id_text});
    if (auto saved = save_hosts_file(app.state.settings.state_dir, hosts); !saved)
      error_toast(app.state, "Could not save machines: " + saved.error().text());
    page.add_by_id.reset();
    return;
  }
  if (!open) page.add_by_id.reset();
}

// Where the install scripts of the newest release are fetched from.
constexpr std::string_view release_downloads = "https://quorvel.dev/releases/latest/download";

void add_machine_dialog(DesktopApp& app, UiContext& ui) {
  auto& page = app.machines;
  if (!page.add_machine) return;
  auto& form = *page.add_machine;
  if (auto outcome = take_job_result(form.job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome))
      form.ticket = std::move(done->value);
    else
      form.error = std::get<Failed>(*outcome).text;
  }
  bool this_computer = false, by_id = false, close = false;
  const bool open = modal_dialog("add-machine", "Add a machine", 560, [&](bool&) {
    if (!form.ticket) {
      if (choice_card(Icon::servers, "This computer", "Reach it from your other devices.", false))
        this_computer = close = true;
      vspace(6);
      plain_label("For another machine, create a ticket that lets it join. It expires in 24 hours.");
      ImGui::Checkbox("Use the same ticket for several machines", &form.several);
      if (form.error) notice_box(colour::error, *form.error);
      vspace(6);
      ImGui::BeginDisabled(form.job.has_value());
      const bool create = accent_button(std::nullopt, "Create ticket");
      ImGui::EndDisabled();
      if (create && !form.job && app.state.link.network_id && app.state.link.control) {
        form.error.reset();
        form.job = spawn_ui_job<std::string>(app.state.executor, ui.repainter(),
                                             machine_ticket(app.state.endpoint, *app.state.link.control,
                                                            *app.state.link.network_id, form.several));
      }
      if (form.job) {
        ImGui::SameLine();
        spinner();
      }
      ImGui::SameLine();
      if (text_button("Add one by ID instead")) by_id = true;
      return;
    }
    plain_label(
        "With the app on it: sign in there and choose \u201CAdd this computer\u201D. Without the app, run one of "
        "these on it.");
    const std::string& ticket = *form.ticket;
    muted_label("Linux or macOS, with Quorvel installed");
    // The ticket goes on standard input (echo is the shell's own), never on a
    // command line that the machine's other users can read.
    code_box(fmt::format("echo {} | quorveld join - && quorveld service install", ticket));
    muted_label("Linux or macOS, without it");
    code_box(fmt::format("curl -fsSL {}/install.sh | sudo sh -s -- --join {}", release_downloads, ticket));
    muted_label("Windows, in an administrator PowerShell");
    code_box(fmt::format("& ([scriptblock]::Create((irm {}/install.ps1))) -Join {}", release_downloads, ticket));
    vspace(6);
    if (accent_button(std::nullopt, "Done")) close = true;
  });
  if (this_computer) app.state.events.push_back(app_event::AddThisComputer{});
  if (by_id) {
    page.add_machine.reset();
    page.add_by_id = MachinesPage::AddById{};
    return;
  }
  if (!open || close) page.add_machine.reset();
}

std::string leaves_text(proto::LeavesBy way) {
  switch (way) {
    case proto::LeavesBy::Network:
      return "its own network";
    case proto::LeavesBy::ProbablyOtherVpn:
      return "another VPN";
    case proto::LeavesBy::QuorvelExit:
      return "an exit machine of this network";
    default:
      return "an unknown way";
  }
}

std::string adapter_text(const proto::Adapter& adapter) {
  switch (adapter.kind) {
    case proto::AdapterKind::OtherVpn:
      return "another VPN (" + adapter.name + ")";
    case proto::AdapterKind::Quorvel:
      return "an exit machine of this network (" + adapter.name + ")";
    default:
      return "its own network (" + adapter.name + ")";
  }
}

std::string path_text(const mesh::ConnectionPath& path) {
  std::string out = path.facts.relay ? "Through the relay " + path.description : "Directly to " + path.description;
  if (!path.facts.relay && path.interface) out += " by " + *path.interface;
  if (path.facts.selected) {
    out += ", in use";
    const auto ms = proto::rtt_ms_of(path.facts.rtt_secs, path.facts.rtt_nanos);
    if (path.facts.rtt_secs != 0 || path.facts.rtt_nanos != 0) out += fmt::format(", {} ms", ms);
  }
  return out;
}

void connection_check_notes(const mesh::trust::ConnectionCheck& check) {
  if (check.paths.empty()) muted_label("The connection has no paths.");
  for (const auto& path : check.paths) plain_label(path_text(path));
  vspace(4);
  if (check.here)
    plain_label("This computer reaches the internet through " + leaves_text(*check.here) + ".");
  else
    muted_label("This computer's way to the internet is unknown.");
  if (check.there)
    plain_label("The machine reaches the internet through " + adapter_text(*check.there) + ".");
  else
    muted_label("The machine did not tell its way to the internet.");
  const bool relayed = !check.paths.empty() && check.paths.front().facts.selected && check.paths.front().facts.relay;
  const bool other_vpn = (check.here && *check.here == proto::LeavesBy::ProbablyOtherVpn) ||
                         (check.there && check.there->kind == proto::AdapterKind::OtherVpn);
  if (relayed && other_vpn)
    notice_box(colour::warning,
               "Another VPN may keep this computer and the machine from reaching each other directly.");
}

void machine_details_dialog(DesktopApp& app, UiContext& ui) {
  auto& page = app.machines;
  if (!page.details) return;
  auto& details = *page.details;
  if (auto outcome = take_job_result(details.check)) details.checked = std::move(*outcome);
  const auto& all = app.state.machines;
  const auto it = std::find_if(all.begin(), all.end(), [&](const proto::Device& d) { return d.id == details.id; });
  const std::string name = it == all.end() ? short_id(crypto::format_endpoint_id(details.id)) : it->name;
  bool close = false;
  const bool open = modal_dialog("machine-details", name, 520, [&](bool&) {
    if (it != all.end()) muted_label(machine_details(*it));
    code_box(crypto::format_endpoint_id(details.id));
    vspace(6);
    ImGui::BeginDisabled(details.check.has_value() || !app.state.endpoint);
    const bool check = accent_button(std::nullopt, "Check the connection");
    ImGui::EndDisabled();
    if (check && !details.check && app.state.endpoint) {
      details.checked.reset();
      details.check = spawn_ui_job<mesh::trust::ConnectionCheck>(
          app.state.executor, ui.repainter(), mesh::trust::check_connection_ways(app.state.endpoint, details.id));
    }
    if (details.check) {
      ImGui::SameLine();
      spinner();
    }
    if (details.checked) {
      vspace(6);
      if (const auto* done = std::get_if<Done<mesh::trust::ConnectionCheck>>(&*details.checked))
        connection_check_notes(done->value);
      else
        notice_box(colour::error, "Could not check the connection: " + std::get<Failed>(*details.checked).text);
    }
    vspace(6);
    if (text_button("Close")) close = true;
  });
  if (!open || close) page.details.reset();
}

void saved_machines(DesktopApp& app, float width) {
  auto& hosts = app.machines.hosts;
  if (hosts.empty()) return;
  vspace(14);
  heading_label("Outside your network");
  muted_label("Machines that trust this device directly, saved by ID.");
  std::optional<std::size_t> forget;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const auto id = crypto::parse_endpoint_id(hosts[i].endpoint);
    ImGui::PushFont(ui_fonts().semibold14);
    plain_label(hosts[i].name);
    ImGui::PopFont();
    ImGui::SameLine();
    if (id) {
      muted_label(short_id(hosts[i].endpoint));
    } else {
      coloured_label(id.error().text(), colour::error);
    }
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), width - pts(160)));
    if (text_button("Forget this machine")) forget = i;
    ImGui::PopID();
  }
  if (forget) {
    hosts.erase(hosts.begin() + static_cast<std::ptrdiff_t>(*forget));
    if (auto saved = save_hosts_file(app.state.settings.state_dir, hosts); !saved)
      error_toast(app.state, "Could not save machines: " + saved.error().text());
  }
}

}  // namespace

void machines_page(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  auto& page = app.machines;
  const auto& all = state.machines;
  const auto online = std::count_if(all.begin(), all.end(), [](const proto::Device& d) { return d.online; });
  const std::string subtitle = all.empty() ? "Open shells, files and the screen of any machine you add"
                                           : fmt::format("{} of {} online", online, all.size());
  page_header("Machines", subtitle, [&] {
    if (all.size() >= search_from) {
      ImGui::SetNextItemWidth(pts(230));
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {pts(10), pts(7)});
      ImGui::InputTextWithHint("##filter", "Search name, address or tag", &page.filter);
      ImGui::PopStyleVar();
      ImGui::SameLine();
    }
    if (state.is_admin()) {
      if (accent_button(Icon::add, "Add machine")) page.add_machine = MachinesPage::AddMachine{};
    } else if (plain_button(Icon::add, "Add by ID")) {
      page.add_by_id = MachinesPage::AddById{};
    }
  });
  if (state.link.state.status == LinkStatus::reconnecting) {
    notice_box(colour::warning,
               "Reconnecting to the control plane. Machines still work; their status here may be out of date.");
    vspace(8);
  }

  ImGui::BeginChild("##machine-list", {0, 0}, false);
  const float width = ImGui::GetContentRegionAvail().x;
  machine_offer_cards(app, ui);
  if (all.empty() && page.hosts.empty()) {
    const bool in_network = state.link.in_network();
    const auto admin_actions = [&] {
      if (accent_button(Icon::add, "Add this computer")) state.events.push_back(app_event::AddThisComputer{});
      ImGui::SameLine();
      if (text_button("Add another machine")) page.add_machine = MachinesPage::AddMachine{};
    };
    empty_state(Icon::servers, "No machines yet",
                state.is_admin()  ? "Start with this computer, or add another one."
                : !in_network     ? "Join a network, or add a machine by its ID."
                                  : "Machines an admin gives you access to appear here.",
                state.is_admin() ? std::function<void()>(admin_actions) : std::function<void()>());
  } else {
    // A filter typed while the field showed stops counting once it is hidden.
    const std::string query = all.size() >= search_from ? lower(trim(page.filter)) : std::string();
    std::vector<const proto::Device*> shown;
    for (const auto& d : all)
      if (matches(d, query)) shown.push_back(&d);
    if (shown.empty() && !all.empty())
      muted_label("Nothing matches \u201C" + std::string(trim(page.filter)) + "\u201D.");
    if (all.size() >= list_mode_from) {
      std::stable_sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->online && !b->online; });
      if (!shown.empty()) {
        card_frame(width, pts(row_height) * static_cast<float>(shown.size()), [&] {
          ImGuiListClipper clipper;
          clipper.Begin(static_cast<int>(shown.size()), pts(row_height));
          if (page.scroll_to_focus && page.focus) {
            for (std::size_t i = 0; i < shown.size(); ++i)
              if (shown[i]->id == *page.focus) {
                ImGui::SetScrollY(ImGui::GetCursorPosY() + pts(row_height) * static_cast<float>(i));
                break;
              }
            page.scroll_to_focus = false;
          }
          while (clipper.Step())
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
              machine_row(app, *shown[static_cast<std::size_t>(i)], width,
                          page.focus && *page.focus == shown[static_cast<std::size_t>(i)]->id);
          clipper.End();
        });
      }
    } else {
      const int columns = std::max(1, static_cast<int>(std::floor((width + pts(14)) / pts(386))));
      const float card =
          std::min((width - pts(14) * static_cast<float>(columns - 1)) / static_cast<float>(columns), pts(400));
      for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i % static_cast<std::size_t>(columns) != 0) ImGui::SameLine(0, pts(14));
        const auto& d = *shown[i];
        ImGui::BeginGroup();
        card_frame(card, pts(row_height) + pts(12), [&] {
          const ImVec2 at = ImGui::GetCursorScreenPos();
          ImGui::SetCursorScreenPos({at.x, at.y + pts(6)});
          machine_row(app, d, card, page.focus && *page.focus == d.id);
        });
        ImGui::EndGroup();
        if (page.scroll_to_focus && page.focus && *page.focus == d.id) {
          ImGui::SetScrollHereY();
          page.scroll_to_focus = false;
        }
        if (i % static_cast<std::size_t>(columns) == static_cast<std::size_t>(columns - 1)) vspace(6);
      }
    }
    saved_machines(app, width);
  }
  ImGui::EndChild();
  add_by_id_dialog(app);
  add_machine_dialog(app, ui);
  machine_details_dialog(app, ui);
}

}  // namespace quorvel::desktop
