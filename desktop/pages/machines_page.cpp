// The Machines page: how many of the network's machines are online, a
// notice while the link reconnects, the machines (as cards, or as one list
// from the ninth on), the machines saved by their ID, and adding one by ID.

#include <imgui.h>

#include <algorithm>
#include <functional>
#include <cmath>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/state/jobs.hpp"
#include "desktop/machines/addresses.hpp"
#include "desktop/machines/machine_actions.hpp"
#include "desktop/machines/machine_texts.hpp"
#include "desktop/machines/run_as_jobs.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/pages/run_as_accounts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/field_text.hpp"
#include "desktop/ui/action_row.hpp"
#include "desktop/ui/fonts.hpp"
#include "proto/address.hpp"

namespace quorvel::desktop {

namespace {

// Compared with the number of all machines, not of those found: 8 machines are cards and 9 are
// rows, and a search that leaves 2 of 9 still shows rows.
constexpr std::size_t list_mode_from = 9;
// The search field shows from this many machines on; below, nothing filters.
constexpr std::size_t search_from = 4;

// The machines that the search text finds, worked out again only when the
// text or the network's data changed: with the map every machine is looked
// up among all the others.
const std::vector<bool>& search_hits(DesktopApp& app, const std::string& query) {
  // The cache lives in the page's state, and its hits run parallel to state.machines: hits[i]
  // belongs to all[i]. The returned reference is to that cache, so a later call with another query
  // changes what it shows.
  auto& cached = app.machines.search;
  const auto& link = app.state.link;
  const auto& all = app.state.machines;
  const auto* service = app.private_network.status();
  // The status may be absent. Two absent ones count as equal, and two present ones are compared by
  // value, because the cache keeps a copy and not the pointer.
  const bool same_service = service ? cached.service && *cached.service == *service : !cached.service;
  // Compares the IDs in order. A machine added, removed or moved all make this false, which
  // matters because the hits are matched to machines by position alone.
  const bool same_machines = std::ranges::equal(cached.machines, all, {}, {}, &proto::Device::id);
  if (cached.query == query && cached.changes == link.changes && same_machines && same_service) return cached.hits;
  cached.query = query;
  cached.changes = link.changes;
  if (!same_machines) {
    cached.machines.clear();
    for (const auto& d : all) cached.machines.push_back(d.id);
  }
  if (!same_service) cached.service = service ? std::optional(*service) : std::nullopt;
  // Sizes the hits to the current list and marks every machine as found, so an empty query can
  // return right away without looking up any address.
  cached.hits.assign(all.size(), true);
  if (query.empty()) return cached.hits;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::optional<proto::IpAddr> shown;
    // The address that this computer uses for the machine takes part in the search; a machine
    // without one is matched with an empty optional.
    if (const auto v4 = shown_ipv4(app, all[i].id)) shown = v4->address.ip();
    cached.hits[i] =
        proto::machine_matches_search(query, machine_search_row(all[i]), link.map ? &*link.map : nullptr, shown);
  }
  return cached.hits;
}

// "Online · Linux x86_64", "Last seen 2 h ago · Linux aarch64".
std::string seen_and_system(const proto::Device& d) {
  return fmt::format("{} \u00B7 {} {}", online_or_last_seen(d, real_clock().now_ms()), os_label(d.info.os),
                     d.info.arch);
}

// A port that a rule allows is access too, without any of the permissions.
bool has_access(const proto::Device& d, const LinkSnapshot& link) {
  return d.access.bits != 0 || !allowed_ports_on(link, d.id).empty();
}

// The machine's tags, then "no access" when this device may do nothing
// there; the badges wrap within the area.
void tags_and_access(const DesktopApp& app, const proto::Device& d, float right) {
  // Measures from the right edge of the last drawn item, so it may only be used once a badge of
  // this area exists. The first badge is therefore drawn with badge() directly. Example at scale
  // 1: the last badge ends at 300 and the next is 80 wide, so 300 + 6 + 80 = 386; with a right
  // edge of 380 it starts a new line.
  const auto place = [&](std::string_view text, Rgba c) {
    // A badge that would pass the area's right edge starts the next line.
    if (ImGui::GetItemRectMax().x + points(6) + badge_size(text).x <= right) ImGui::SameLine(0, points(6));
    badge(text, c);
  };
  // Stays true until some badge was drawn. It picks between badge() and place() in each block
  // below and tells at the end whether the area is still empty.
  bool first = true;
  for (const auto& tag : d.tags) {
    if (first)
      badge(tag, colour::accent);
    else
      place(tag, colour::accent);
    first = false;
  }
  if (auto run_as = run_as_account_status(app.run_as, app, d)) {
    if (first)
      badge(run_as->text, run_as->colour);
    else
      place(run_as->text, run_as->colour);
    first = false;
    // Asks about the badge drawn just before, so nothing may be drawn in between. The text goes
    // through "%s" because a percent sign in it would otherwise be read as a format.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", run_as->tooltip.c_str());
  }
  const auto& link = app.state.link;
  if (auto twice = key_twice_text(link.twins, d, link.network_name.value_or(std::string()))) {
    if (first)
      badge(key_twice_badge, colour::warning);
    else
      place(key_twice_badge, colour::warning);
    first = false;
    wrapped_hover(*twice);
  }
  if (!has_access(d, link)) {
    if (first)
      badge("no access", colour::warning);
    else
      place("no access", colour::warning);
    first = false;
  }
  // With no badge at all, an empty item of 24 points gives the surrounding group a size.
  if (first) ImGui::Dummy({0, points(24)});
}

void details_button(DesktopApp& app, UiContext& ui, const proto::Device& d) {
  if (icon_only_button(Icon::more, fmt::format("Details of {}: names, addresses and commands to copy", d.name)))
    open_machine_details(app, ui, d);
}

void this_computer_badge(DesktopApp& app, const proto::Device& d) {
  if (!app.state.local_agent.is_local_agent(d.id, &d.info)) return;
  // Puts the badge on the line of the item before it, so the machine's name must be drawn right
  // before this call. The early return keeps the line untouched for other machines.
  ImGui::SameLine();
  badge("This computer", colour::accent);
}

// The marked machine gets a frame in the accent colour.
void focus_frame(ImVec2 min, ImVec2 max, bool focused) {
  if (focused) ImGui::GetWindowDrawList()->AddRect(min, max, u32(colour::accent), points(10), 0, points(1.5f));
}

// The card's inside starts past its 1-point border and an inner margin of
// 16: it is 34 points narrower than the card.
constexpr float card_inset = 1 + 16;
constexpr float card_height = 2 * card_inset + 28 + 2 + 20 + 2 + 18 + 6 + 26 + 8 + 32;

// A machine in the grid: its name (which opens the details), its
// addresses, when it was last seen and its system, its tags and access,
// and its actions.
void machine_card(DesktopApp& app, UiContext& ui, const proto::Device& d, float width, bool focused) {
  // The ID scope is made of the machine ID's raw bytes, given as begin and end because they may
  // contain zeros. Names would not do: two machines can share one, and their buttons would then
  // clash.
  ImGui::PushID(reinterpret_cast<const char*>(d.id.data()), reinterpret_cast<const char*>(d.id.data()) + d.id.size());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImVec2 end{start.x + width, start.y + points(card_height)};
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(start, end, u32(colour::card), points(10));
  draw->AddRect(start, end, u32(colour::border), points(10));
  focus_frame(start, end, focused);
  const float left = start.x + points(card_inset), right = end.x - points(card_inset);
  float y = start.y + points(card_inset);
  // 14 is half of the name line's 28 points, which centres the dot on it.
  paint_status_dot(draw, {left + points(6), y + points(14)}, d.online ? colour::success : colour::muted);
  ImGui::SetCursorScreenPos({left + points(20), y + points(5)});
  // The details button takes the last 28 points of this line. Clipping the name 32 points before
  // the edge keeps a long one from running under it and leaves a gap of 4.
  ImGui::PushClipRect({left + points(20), y}, {right - points(32), y + points(28)}, true);
  ImGui::BeginGroup();
  machine_name_link(app, ui, d);
  this_computer_badge(app, d);
  ImGui::EndGroup();
  ImGui::PopClipRect();
  ImGui::SetCursorScreenPos({right - points(28), y});
  details_button(app, ui, d);
  y += points(28 + 2);
  // Each line is placed from y and not from where the last item ended. A machine without addresses
  // draws nothing here, and the lines below keep their places, so neighbouring cards stay aligned.
  ImGui::SetCursorScreenPos({left, y});
  machine_addresses_line(app, d);
  y += points(20 + 2);
  ImGui::SetCursorScreenPos({left, y});
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  plain_label(shorten_text(seen_and_system(d), 60));
  ImGui::PopStyleColor();
  y += points(18 + 6);
  ImGui::SetCursorScreenPos({left, y});
  ImGui::BeginGroup();
  tags_and_access(app, d, right);
  ImGui::EndGroup();
  y += points(26 + 8);
  ImGui::SetCursorScreenPos({left, y});
  // The other buttons queue their events themselves; true means only that the logs were asked for.
  if (machine_action_buttons(app, d, false)) open_machine_logs(app, ui, d);
  // Moves to the card's bottom edge and submits an item of no height there, so that the group
  // around the card ends at the card's edge and not at its last button.
  ImGui::SetCursorScreenPos({start.x, end.y});
  ImGui::Dummy({width, 0});
  ImGui::PopID();
}

// In unscaled points. The row itself, the height of the frame around the list, the clipper and the
// scrolling to a marked machine all count with it, so a row must advance by exactly this much.
constexpr float row_height = 48;

// A machine in the list of many, after a separator unless it is the first:
// its dot, its name (which opens the details) over its host name, its
// state and system, its tags and access, and the compact actions.
void machine_list_row(DesktopApp& app, UiContext& ui, const proto::Device& d, float width, bool focused, bool first) {
  ImGui::PushID(reinterpret_cast<const char*>(d.id.data()), reinterpret_cast<const char*>(d.id.data()) + d.id.size());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float h = points(row_height);
  if (!first) row_separator(width);
  focus_frame(start, {start.x + width, start.y + h}, focused);
  auto* draw = ImGui::GetWindowDrawList();
  const float cy = start.y + h / 2;
  paint_status_dot(draw, {start.x + points(16), cy}, d.online ? colour::success : colour::muted);
  const float x0 = start.x + points(28);
  // What is left after 28 points for the dot and 224 for the actions is split into 36% name, 30%
  // state and 34% badges. At scale 1 and width 1000 that is 748: the state starts 269 and the
  // badges 494 past x0. The lower bound of 0 keeps a narrow window from giving negative columns.
  const float w = std::max(0.f, width - points(28) - points(224));
  // The first column: the name, which opens the details, and the line under it.
  ImGui::SetCursorScreenPos({x0, cy - points(19)});
  // The name and the line under it have to fit into one row, so the vertical gap between items
  // shrinks to 2 points until the matching pop.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, points(2)});
  // Keeps a long name or the badge after it from painting over the state column.
  ImGui::PushClipRect({x0, start.y}, {x0 + 0.36f * w, start.y + h}, true);
  ImGui::BeginGroup();
  vspace(2);
  if (machine_row_name(d)) open_machine_details(app, ui, d);
  this_computer_badge(app, d);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  // A machine that reports no host name shows its shortened ID instead, which also helps to tell
  // machines of the same name apart.
  plain_label(shorten_text(d.info.hostname.empty() ? short_id(crypto::format_endpoint_id(d.id)) : d.info.hostname, 40));
  ImGui::PopStyleColor();
  ImGui::EndGroup();
  ImGui::PopClipRect();
  ImGui::PopStyleVar();
  ImGui::SetCursorScreenPos({x0 + 0.36f * w, cy - points(9)});
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  plain_label(shorten_text(seen_and_system(d), 48));
  ImGui::PopStyleColor();
  const float tags_x = x0 + 0.66f * w;
  ImGui::SetCursorScreenPos({tags_x, cy - points(12)});
  ImGui::BeginGroup();
  // The badges wrap 24 points before their column ends. On a very narrow row the width becomes 0,
  // and each further badge starts a new line.
  tags_and_access(app, d, tags_x + std::max(0.34f * w - points(24), 0.f));
  ImGui::EndGroup();
  // The actions, from the right edge: details, then the compact buttons.
  ImGui::SetCursorScreenPos({start.x + width - points(198), cy - points(14)});
  if (machine_action_buttons(app, d, true)) open_machine_logs(app, ui, d);
  ImGui::SameLine(0, points(6));
  details_button(app, ui, d);
  // The next row starts one row height below, with no item spacing
  // between: the box and the list's clipper count the rows so.
  ImGui::SetCursorScreenPos({start.x, start.y + h});
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
  ImGui::Dummy({width, 0});
  ImGui::PopStyleVar();
  ImGui::PopID();
}

// The height must be known before the body runs: the background is painted first so that the
// content lies on top of it. Afterwards the cursor goes to the frame's bottom edge, wherever the
// body left it.
void card_frame(float width, float height, const std::function<void()>& body) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(start, {start.x + width, start.y + height}, u32(colour::card), points(10));
  draw->AddRect(start, {start.x + width, start.y + height}, u32(colour::border), points(10));
  body();
  ImGui::SetCursorScreenPos({start.x, start.y + height});
  ImGui::Dummy({width, 0});
}

}  // namespace

// Draws one button for each entry that machine_actions returns. Four kinds of click become events
// in the app's state; "Logs" is returned instead, because opening the viewer needs the UiContext,
// which this function does not get.
bool machine_action_buttons(DesktopApp& app, const proto::Device& d, bool compact) {
  auto& state = app.state;
  const bool local = state.local_agent.is_local_agent(d.id, &d.info);
  const bool ports = !allowed_ports_on(state.link, d.id).empty();
  bool logs = false;
  bool first = true;
  for (const auto& action : machine_actions(d, local, ports)) {
    if (!first) ImGui::SameLine(0, points(6));
    first = false;
    static constexpr Icon icons[] = {Icon::terminal, Icon::screen, Icon::file_folder, Icon::port, Icon::page};
    // The enum's number is the index into the table, so the icons must stand in the order of
    // MachineAction, and a new action needs an icon here too.
    const Icon icon = icons[static_cast<std::size_t>(action.action)];
    const bool icon_only = compact || action.action == MachineAction::port || action.action == MachineAction::logs;
    ImGui::BeginDisabled(action.refused.has_value());
    bool clicked = false;
    if (icon_only) {
      // Level with the 32-point buttons beside it.
      if (!compact) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points(2));
      // An icon has no room for words, so the reason of a refusal takes the label's place. A
      // button with text keeps its label and gets the reason from refused_hover, after the
      // disabled block has ended.
      clicked = icon_only_button(icon, action.refused ? *action.refused : action.label);
    } else {
      clicked = icon_button(icon, action.label, plain_colours);
    }
    ImGui::EndDisabled();
    if (!icon_only) refused_hover(action.refused);
    if (!clicked || action.refused) continue;
    switch (action.action) {
      case MachineAction::terminal:
        state.events.push_back(app_event::OpenTerminal{d.name, d.id, std::nullopt});
        break;
      case MachineAction::screen:
        state.events.push_back(app_event::OpenScreen{d.name, d.id});
        break;
      case MachineAction::files:
        state.events.push_back(app_event::OpenFiles{d.name, d.id});
        break;
      case MachineAction::port:
        state.events.push_back(app_event::NewPort{d.id});
        break;
      case MachineAction::logs:
        logs = true;
        break;
    }
  }
  return logs;
}

// Writes the whole list, so callers change page.hosts first and then call this.
void save_hosts(const MachinesPage& page, AppState& state) {
  // A failed save leaves the list as it is for this run: only the toast says so.
  if (auto saved = save_hosts_file(state.settings.state_dir, page.hosts); !saved)
    error_toast(state, "Could not save machines: " + saved.error().text());
}

namespace {

void add_by_id_dialog(DesktopApp& app) {
  auto& page = app.machines;
  // The dialog is open for as long as this optional holds a form. Resetting it closes the dialog
  // and drops what was typed.
  if (!page.add_by_id) return;
  auto& form = *page.add_by_id;
  // The body only notes the click. The form is reset after modal_dialog has returned, since the
  // fields drawn in the body refer to it.
  bool add = false;
  const bool open = modal_dialog("add-by-id", "Add a machine by ID", 460, [&](bool&) {
    muted_label(
        "For machines outside your network. On the machine, the first command shows its ID and the second lets "
        "this device in.");
    code_box("quorveld id");
    code_box("quorveld trust " +
             crypto::format_endpoint_id(app.state.endpoint ? app.state.endpoint->id() : proto::EndpointId{}));
    labelled_text_field("Name", "##name", form.name, "web-1", ImGui::IsWindowAppearing());
    labelled_text_field("Machine ID", "##id", form.id, "64 characters");
    vspace(6);
    if (accent_button(std::nullopt, "Add")) add = true;
  });
  if (add) {
    const std::string id_text(trim(form.id));
    // An ID that cannot be parsed ends in a toast and an early return. The form is kept, so the
    // text can be corrected in the dialog.
    auto id = crypto::parse_endpoint_id(id_text);
    if (!id) {
      error_toast(app.state, id.error().text());
      return;
    }
    std::string name(trim(form.name));
    if (name.empty()) name = short_id(id_text);
    auto& hosts = page.hosts;
    // An ID is saved once: an entry with the same ID text is removed and the new one goes to the
    // end. With web-1 (A) and db (B) saved, adding A as "web" leaves db (B), web (A).
    hosts.erase(std::remove_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.endpoint == id_text; }),
                hosts.end());
    hosts.push_back({name, id_text});
    save_hosts(page, app.state);
    page.add_by_id.reset();
    return;
  }
  if (!open) page.add_by_id.reset();
}

// The dialog has two stages, told apart by form.ticket: without a ticket it offers the ways to add
// a machine, with one it shows the commands that use it.
void add_machine_dialog(DesktopApp& app, UiContext& ui) {
  auto& page = app.machines;
  if (!page.add_machine) return;
  auto& form = *page.add_machine;
  // Taken before the dialog is drawn, so the frame that receives the outcome already shows the
  // commands or the error. A failure stays in the form, next to the button for another try.
  if (auto outcome = take_job_result(form.job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome))
      form.ticket = std::move(done->value);
    else
      form.error = std::get<Failed>(*outcome).text;
  }
  // Set in the body and acted on after it. Resetting page.add_machine inside the body would
  // destroy the form that the rest of the body still reads.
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
      // The job is started with the values of both the control connection and the network's ID, so
      // both must be present before they are dereferenced. The test of form.job keeps a second
      // ticket from being requested while one is on its way.
      if (create && !form.job && app.state.link.network_id && app.state.link.control) {
        // The message of an earlier try would otherwise stand beside the spinner of the new one.
        form.error.reset();
        form.job = spawn_ui_job<std::string>(
            app.state.executor, ui.repainter(),
            machine_ticket(app.state.endpoint, *app.state.link.control, *app.state.link.network_id, form.several));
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
    // The ticket goes on standard input (echo is the shell's own), never on a
    // command line that the machine's other users can read.
    muted_label("Linux, with Quorvel installed: for you on that machine");
    // Both commands are shown by the same kind of box; an ID scope for each keeps their widgets
    // apart.
    ImGui::PushID("user");
    code_box(fmt::format("echo {} | quorveld join - && quorveld service install", ticket));
    ImGui::PopID();
    muted_label("Linux, for the whole machine, as its administrator");
    ImGui::PushID("system");
    code_box(fmt::format("echo {} | sudo quorveld --system join - && sudo quorveld --system service install", ticket));
    ImGui::PopID();
    vspace(6);
    if (accent_button(std::nullopt, "Done")) close = true;
  });
  if (this_computer) app.state.events.push_back(app_event::AddThisComputer{});
  if (by_id) {
    // Swaps one dialog for the other. The page draws the dialog for adding by ID after this one,
    // so it appears in the same frame. The return is needed because form no longer exists.
    page.add_machine.reset();
    page.add_by_id = MachinesPage::AddById{};
    return;
  }
  if (!open || close) page.add_machine.reset();
}

// The saved host's index in the forget slot when "Forget this machine" was chosen.
void saved_machine_menu(const Host& host, std::size_t index, const Result<proto::EndpointId>& id, AppState& state,
                        std::optional<std::size_t>& forget) {
  // The name box: one line, its hover the machine's ID.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The name is painted into a fixed box of 220 by 32 points and cut at its edge, so a long name
  // does not widen the menu. The Dummy is the item that the hover test below asks about, as
  // painted text is no item.
  ImGui::PushClipRect(at, {at.x + points(220), at.y + points(32)}, true);
  ImGui::Dummy({points(220), points(32)});
  ImGui::GetWindowDrawList()->AddText(ui_fonts().semibold14, ui_fonts().semibold14->FontSize,
                                      {at.x, at.y + (points(32) - ui_fonts().semibold14->FontSize) / 2},
                                      u32(colour::text), host.name.c_str());
  ImGui::PopClipRect();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", host.endpoint.c_str());
  copy_button("##copy-id", host.endpoint, "its machine ID");
  // Without a valid ID there is nothing to connect to, so the buttons that open something are left
  // out. Copying and forgetting stay, so such an entry can still be removed.
  if (id) {
    if (icon_button(Icon::terminal, "Terminal", plain_colours))
      state.events.push_back(app_event::OpenTerminal{host.name, *id, std::nullopt});
    if (icon_button(Icon::screen, "Screen", plain_colours))
      state.events.push_back(app_event::OpenScreen{host.name, *id});
    if (icon_button(Icon::file_folder, "Files", plain_colours))
      state.events.push_back(app_event::OpenFiles{host.name, *id});
    if (icon_only_button(Icon::port, "Open a port")) state.events.push_back(app_event::NewPort{*id});
  }
  // Only the index is noted. Erasing here would pull the entry away from under the host reference
  // and the caller's loop.
  if (icon_only_button(Icon::trash, "Forget this machine")) forget = index;
}

void saved_machines(DesktopApp& app, float width) {
  auto& hosts = app.machines.hosts;
  if (hosts.empty()) return;
  vspace(14);
  heading_label("Outside your network");
  muted_label("Machines that trust this device directly, saved by ID.");
  std::optional<std::size_t> forget;
  list_card(width, [&] {
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      // The index is the ID scope, because names of saved machines may repeat.
      ImGui::PushID(static_cast<int>(i));
      if (i > 0) {
        row_separator(width - 32);
        vspace(6);
      }
      // Parsed in every frame. The result picks the note under the name, the short ID or the
      // reason why it is invalid, and decides which buttons the menu has.
      const auto id = crypto::parse_endpoint_id(hosts[i].endpoint);
      const float row_x = ImGui::GetCursorPosX();
      entry_title(hosts[i].name, id ? short_id(hosts[i].endpoint) : id.error().text());
      // Starts the buttons 120 points before the end of the row. The maximum keeps them from
      // moving left of the cursor when the card is narrower than that.
      ImGui::SameLine(std::max(ImGui::GetCursorPosX(), row_x + width - 32 - points(120)));
      if (entry_actions(hosts[i].name, std::nullopt)) forget = i;
      ImGui::SameLine();
      // Opening and drawing the popup happen in the same ID scope, so each row has a menu of its
      // own under the one name.
      if (icon_only_button(Icon::more, "Open, copy its ID or forget it")) ImGui::OpenPopup("saved-menu");
      if (ImGui::BeginPopup("saved-menu")) {
        saved_machine_menu(hosts[i], i, id, app.state, forget);
        // The scope is the row's index. After the erase the next machine takes over that index,
        // and a menu left open would then belong to it.
        if (forget) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
      }
      ImGui::PopID();
    }
  });
  // Erased after the loop, when nothing refers to the entries any more. At most one machine is
  // forgotten per frame.
  if (forget) {
    hosts.erase(hosts.begin() + static_cast<std::ptrdiff_t>(*forget));
    save_hosts(app.machines, app.state);
  }
}

}  // namespace

// Runs once per frame in a fixed order: outcomes of jobs and fresh data first, then the header,
// the scrolling area with notices and machines, and the dialogs last. What a click in the header
// opens is therefore drawn in the same frame.
void machines_page(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  auto& page = app.machines;
  if (auto outcome = take_job_result(page.action_job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome))
      success_toast(state, done->value);
    else
      error_toast(state, as_sentence(std::get<Failed>(*outcome).text));
  }
  refresh_offers(app, ui);
  take_run_as_result(app.run_as, app);
  refresh_run_as_data(app.run_as, app, ui);
  const auto& all = state.machines;
  const auto online = std::count_if(all.begin(), all.end(), [](const proto::Device& d) { return d.online; });
  const std::string subtitle = all.empty() ? "Open shells, files and the screen of any machine you add"
                                           : fmt::format("{} of {} online", online, all.size());
  page_header("Machines", subtitle, [&] {
    // The third entry is an empty function below four machines, which leaves the search field out
    // while the other two keep their places.
    const std::function<void()> actions[] = {
        [&] {
          // An admin gets the dialog with tickets, which also leads to adding by ID; everyone else
          // goes straight to adding by ID.
          if (state.is_admin()) {
            if (accent_button(Icon::add, "Add machine")) page.add_machine = MachinesPage::AddMachine{};
          } else if (plain_button(Icon::add, "Add by ID")) {
            page.add_by_id = MachinesPage::AddById{};
          }
        },
        [&] {
          if (icon_only_button(Icon::page, "Logs of this app on this computer")) open_app_logs(app, ui);
        },
        all.size() < search_from ? std::function<void()>{} : [&] {
          ImGui::SetNextItemWidth(points(230));
          ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {points(10), points(7)});
          input_text("##filter", page.filter, {.hint = "Search name, address or tag"});
          ImGui::PopStyleVar();
        }};
    right_to_left(actions);
  });
  // Drawn before the scrolling area begins, so the notice stays in sight while the list scrolls.
  if (state.link.state.status == LinkStatus::reconnecting) {
    notice_box(colour::warning,
               "Reconnecting to the control plane. Machines still work; their status here may be out of date.");
    vspace(8);
  }

  ImGui::BeginChild("##machine-list", {0, 0}, false);
  // Measured inside the child window, so the room that its scrollbar takes is already off.
  const float width = ImGui::GetContentRegionAvail().x;
  rules_trouble_notice(app);
  waiting_device_cards(app, ui);
  pending_offer_cards(app, ui);
  show_exit_offer_cards(app.exit_offers, state, ui);
  // With an empty list the page below offers an admin the same button, so the card would say it
  // twice.
  if (!all.empty()) add_this_computer_card(app);
  // One machine saved by ID is enough for the other branch, which draws the saved machines even
  // when the network has none.
  if (all.empty() && page.hosts.empty()) {
    const bool in_network = state.link.in_network();
    const auto admin_actions = [&] {
      if (accent_button(Icon::add, "Add this computer")) state.events.push_back(app_event::AddThisComputer{});
      ImGui::SameLine();
      if (text_button("Add another machine")) page.add_machine = MachinesPage::AddMachine{};
    };
    empty_state(Icon::servers, "No machines yet",
                state.is_admin() ? "Start with this computer, or add another one."
                : !in_network    ? "Join a network, or add a machine by its ID."
                                 : "Machines an admin gives you access to appear here.",
                state.is_admin() ? std::function<void()>(admin_actions) : std::function<void()>());
  } else {
    // A filter typed while the field showed stops counting once it is hidden.
    const std::string query = all.size() >= search_from ? lower(trim(page.filter)) : std::string();
    // Points into state.machines and is built anew in each frame, so it must not be kept beyond
    // this one.
    std::vector<const proto::Device*> shown;
    const auto& hits = search_hits(app, query);
    for (std::size_t i = 0; i < all.size(); ++i)
      if (hits[i]) shown.push_back(&all[i]);
    // The text shows only when a search hid everything. A page that has nothing but machines saved
    // by ID stays without it.
    if (shown.empty() && !all.empty())
      muted_label("Nothing matches \u201C" + std::string(trim(page.filter)) + "\u201D.");
    if (all.size() >= list_mode_from) {
      // Online machines come first, and within both halves the order stays as it was: a (offline),
      // b (online), c (offline), d (online) becomes b, d, a, c. A sort that is not stable could
      // let equal rows jump from frame to frame.
      std::stable_sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->online && !b->online; });
      if (!shown.empty()) {
        card_frame(width, points(row_height) * static_cast<float>(shown.size()), [&] {
          // The rows are drawn with the separators that stand between them.
          ImGuiListClipper clipper;
          // With the row height given, the clipper works out the visible range without measuring a
          // row, which is right only while every row is exactly that high.
          clipper.Begin(static_cast<int>(shown.size()), points(row_height));
          // The clipper skips rows out of sight, so the marked row may never be drawn and cannot
          // scroll to itself. Its place is calculated instead: index 20 lies 20 × 48 = 960 points
          // below the list's start.
          if (page.scroll_to_focus && page.focus) {
            for (std::size_t i = 0; i < shown.size(); ++i)
              if (shown[i]->id == *page.focus) {
                ImGui::SetScrollY(ImGui::GetCursorPosY() + points(row_height) * static_cast<float>(i));
                break;
              }
            // Cleared after one try, also when the search hides the machine; otherwise the list
            // would be pulled back in every frame and could not be scrolled by hand.
            page.scroll_to_focus = false;
          }
          while (clipper.Step())
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
              machine_list_row(app, ui, *shown[static_cast<std::size_t>(i)], width,
                               page.focus && *page.focus == shown[static_cast<std::size_t>(i)]->id, i == 0);
          clipper.End();
        });
      }
    } else {
      // As many cards as fit at 372 points each with gaps of 14, and at least one. At scale 1 a
      // width of 1000 gives 1014 / 386 = 2.6, so 2 columns; a third needs 3 × 372 + 2 × 14 = 1144.
      const int columns = std::max(1, static_cast<int>(std::floor((width + points(14)) / points(386))));
      // Shares out the width left after the gaps, up to 400 points a card. In the example (1000 -
      // 14) / 2 = 493 is cut to 400, and the rest of the row stays free.
      const float card =
          std::min((width - points(14) * static_cast<float>(columns - 1)) / static_cast<float>(columns), points(400));
      for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i % static_cast<std::size_t>(columns) != 0) ImGui::SameLine(0, points(14));
        const auto& d = *shown[i];
        // Makes the card one item, so that SameLine puts the next card beside the whole of it and
        // not beside its last button.
        ImGui::BeginGroup();
        machine_card(app, ui, d, card, page.focus && *page.focus == d.id);
        ImGui::EndGroup();
        if (page.scroll_to_focus && page.focus && *page.focus == d.id) {
          // Every card is drawn here, unlike the rows of the long list, so the card can scroll to
          // itself. The request stays open until the marked card is among those shown.
          ImGui::SetScrollHereY();
          page.scroll_to_focus = false;
        }
        if (i % static_cast<std::size_t>(columns) == static_cast<std::size_t>(columns - 1)) vspace(6);
      }
    }
    saved_machines(app, width);
    who_can_do_what(app, ui);
  }
  // Outside the branches above, so the section is also drawn when there are no machines; it
  // scrolls with the list.
  run_as_accounts_section(app.run_as, app, ui);
  ImGui::EndChild();
  // Called after the child window has ended, so the dialogs are no part of the scrolling area.
  // Each function is called in every frame and draws nothing while its form is not set, as the
  // first two show.
  add_machine_dialog(app, ui);
  add_by_id_dialog(app);
  machine_details_dialog(app, ui);
  machine_logs_dialog(app, ui);
  add_network_dialog(app, ui);
}

}  // namespace quorvel::desktop
