// The Terminals page: the person's remote shells as tabs, a machine picker
// to open one, and the keyboard shared between the page's shortcuts, the
// focused pane's shell and the page's other widgets. Sessions keep running
// while another page is shown; only the text size is saved.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>

#include <SDL_keycode.h>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/private_file.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/pages/terminal_tabs.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/ui/texts.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/terminal/terminal_keys.hpp"
#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/field_text.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop {
namespace {

constexpr float bar_height = 42;
// Widths between which the tabs share the strip. Below the minimum they stop shrinking and the
// strip scrolls instead; the maximum keeps one or two tabs from stretching across the window.
constexpr float tab_min = 124, tab_max = 200;

// The two split modes come out of the picker only when its caller allows splitting, so the empty
// page has to deal with new_tab alone.
enum class PickMode : std::uint8_t { split_right, split_down, new_tab };

// The choice made in the picker, with the name and ID copied out of the device, so that it does
// not depend on the picker's pointers into the machine list.
struct Picked {
  std::string name;
  proto::EndpointId id{};
  PickMode mode = PickMode::new_tab;
};

// The casts matter: std::isspace is undefined for negative char values, which the bytes of UTF-8
// text can be. Text made of blanks alone comes back empty.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The machines a shell can be opened on: online, and this person may. The
// filter, in lower case, is looked for in the name in lower case and in the
// tags as they are written.
std::vector<const proto::Device*> online_shell_machines(const AppState& state, std::string_view filter) {
  // The result points into state.machines, so it holds only as long as that list is unchanged. The
  // callers use it within the frame and copy what they keep.
  std::vector<const proto::Device*> out;
  const std::string f = lower(trimmed(filter));
  for (const auto& d : state.machines) {
    if (!d.online || !d.access.has(proto::Permissions::shell)) continue;
    const bool tagged =
        std::any_of(d.tags.begin(), d.tags.end(), [&](const auto& t) { return t.find(f) != std::string::npos; });
    // With the filter " Web " the search is for "web": a machine named "Web-01" matches, and so
    // does one tagged "web", but a tag written "Web" does not. An empty filter keeps each machine
    // that passed the test above.
    if (!f.empty() && lower(d.name).find(f) == std::string::npos && !tagged) continue;
    out.push_back(&d);
  }
  return out;
}

// Text on one line from `at`, cut with "…" to `room` points; recorded whole.
void truncated_text(ImDrawList* draw, ImVec2 at, float room, Rgba colour, const std::string& text) {
  std::string shown = text;
  if (ImGui::CalcTextSize(text.c_str()).x > room) {
    const float ellipsis = ImGui::CalcTextSize("…").x;
    while (!shown.empty() && ImGui::CalcTextSize(shown.c_str()).x + ellipsis > room) {
      shown.pop_back();
      while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    }
    shown += "…";
  }
  draw->AddText(at, u32(colour), shown.c_str());
  const ImVec2 size = ImGui::CalcTextSize(shown.c_str());
  ImGui::SetCursorScreenPos(at);
  // The full text is laid out once more in a transparent colour and clipped to the part that was
  // drawn, so the label carries the uncut words while the eye sees the cut ones. This moves the
  // layout cursor, so callers place their next item themselves.
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 0));
  ImGui::PushClipRect(at, {at.x + size.x, at.y + size.y}, true);
  plain_label(text);
  ImGui::PopClipRect();
  ImGui::PopStyleColor();
}

// A filter field and the machines under it. Enter opens a tab on the
// highlighted one, Ctrl+Enter (where splitting is allowed) splits the
// current pane with it; a click on a row opens it, its two buttons split.
std::optional<Picked> machine_picker(TerminalsPage& page, const AppState& state, float width, bool allow_split) {
  const ImGuiIO& io = ImGui::GetIO();
  const bool enter = key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter);
  std::optional<PickMode> by_key;
  // Down may step past the last row here. The index is brought back into range after the filter
  // has been applied, since only then is the number of rows known.
  if (key_pressed(ImGuiKey_DownArrow) && !io.KeyCtrl && !io.KeyShift && !io.KeyAlt) ++page.selected;
  if (key_pressed(ImGuiKey_UpArrow) && !io.KeyCtrl && !io.KeyShift && !io.KeyAlt && page.selected > 0) --page.selected;
  // Ctrl+Enter is tested first. Where splitting is not allowed it falls through to a branch that
  // demands Enter without Ctrl, and so does nothing rather than opening a tab.
  if (enter && allow_split && io.KeyCtrl)
    by_key = PickMode::split_right;
  else if (enter && !io.KeyCtrl && !io.KeyShift && !io.KeyAlt)
    by_key = PickMode::new_tab;

  ImGui::PushItemWidth(width);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {10, 7});
  const FieldResult field = text_field("##filter", page.filter, "Filter by name or tag", page.filter_focus);
  ImGui::PopStyleVar();
  // The request for focus holds for one frame; left set, it would pull the keyboard back into the
  // field on each frame.
  page.filter_focus = false;
  ImGui::PopItemWidth();
  // After a change of the filter the old index would point at some other machine, so the highlight
  // returns to the first match.
  if (field.changed) page.selected = 0;
  const auto machines = online_shell_machines(state, page.filter);
  // This keeps machines[page.selected] in range for the lines below. The empty list is handled
  // apart because size() - 1 would wrap around to a huge number.
  page.selected = machines.empty() ? 0 : std::min(page.selected, machines.size() - 1);
  std::optional<Picked> picked;
  // The key was read before the field, but the choice is made on the list as it is filtered now,
  // so letters and Enter arriving in one frame act on the new matches.
  if (by_key && !machines.empty()) picked = Picked{machines[page.selected]->name, machines[page.selected]->id, *by_key};
  vspace(2);
  if (machines.empty()) {
    muted_label(trimmed(page.filter).empty() ? "No machine is online that you may open a shell on."
                                             : "No online machine matches.");
    return picked;
  }
  const float row_h = points(36), gap = points(2);
  // As tall as the rows: a list that fits shows no scroll bar.
  const float rows_h = machines.size() * (row_h + gap) - gap;
  const float list_h = std::min(points(300), rows_h);
  ImGui::BeginChild("machines", {width, list_h}, false,
                    ImGuiWindowFlags_NoBackground |
                        (rows_h <= list_h ? ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse : 0));
  auto* draw = ImGui::GetWindowDrawList();
  // The pointer takes the highlight only while it moves. A pointer resting on a row would
  // otherwise undo each step made with the arrow keys.
  const bool moved = io.MouseDelta.x != 0 || io.MouseDelta.y != 0;
  // Each row is placed, rather than following the one before with the
  // toolkit's item spacing: the list is exactly as tall as its rows.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const proto::Device& m = *machines[i];
    ImGui::PushID(static_cast<int>(i));
    ImGui::SetCursorScreenPos({top.x, top.y + i * (row_h + gap)});
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const ImVec2 b{a.x + width, a.y + row_h};
    const float cy = (a.y + b.y) / 2;
    const bool row_clicked = ImGui::InvisibleButton("machine", {width, row_h});
    // The split buttons are placed on top of this row-wide button, and without the overlap they
    // could not take the pointer from it.
    ImGui::SetItemAllowOverlap();
    // The filter keeps the keyboard while the pointer is over the rows.
    const bool over =
        ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    if (over && moved) page.selected = i;
    if (over) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (i == page.selected) draw->AddRectFilled(a, b, u32(colour::hover), 7);
    draw->AddCircleFilled({a.x + 16, cy}, 3.5f, u32(colour::success));
    // Room kept free at the right edge. The split buttons are 26 wide and centred 20 and 48 from
    // the edge, so they reach 61 inwards; 66 leaves a small gap before the text.
    const float r = allow_split && over ? 66 : 10;
    const float name_room = width - 34 - r;
    const float name_w = std::min(ImGui::CalcTextSize(m.name.c_str()).x, name_room);
    truncated_text(draw, {a.x + 30, cy - ImGui::GetTextLineHeight() / 2}, name_room, colour::text, m.name);
    // The tags get what the name leaves. In a row 320 wide without buttons the name may use 276; a
    // name of 100 leaves 164 for the tags. At 30 or less they are left out rather than cut to a
    // few letters.
    const float tag_room = name_room - name_w - 12;
    if (tag_room > 30 && !m.tags.empty()) {
      std::string tags;
      for (const auto& t : m.tags) tags += (tags.empty() ? "" : ", ") + t;
      ImGui::PushFont(ui_fonts().text13);
      const float tw = std::min(ImGui::CalcTextSize(tags.c_str()).x, tag_room);
      truncated_text(draw, {b.x - r - tw, cy - ImGui::GetTextLineHeight() / 2}, tag_room, colour::muted, tags);
      ImGui::PopFont();
    }
    if (allow_split && over) {
      // The icons are asked before the row, so a press on one of them is not also taken as a click
      // on the row beneath. Ctrl with a click on the row splits to the right, like Ctrl+Enter.
      if (centred_icon_button("down", {b.x - 20, cy}, {26, 26}, Icon::split_down, "Open below the current pane"))
        picked = Picked{m.name, m.id, PickMode::split_down};
      else if (centred_icon_button("right", {b.x - 48, cy}, {26, 26}, Icon::split_right,
                                   "Open to the right of the current pane"))
        picked = Picked{m.name, m.id, PickMode::split_right};
      else if (row_clicked)
        picked = Picked{m.name, m.id, io.KeyCtrl ? PickMode::split_right : PickMode::new_tab};
    } else if (row_clicked) {
      picked = Picked{m.name, m.id, PickMode::new_tab};
    }
    ImGui::PopID();
  }
  ImGui::EndChild();
  if (allow_split) {
    vspace(2);
    muted_label("Enter opens a tab, Ctrl+Enter splits the current pane");
  }
  return picked;
}

// Tells whether a tab counts towards the numbering of tabs with this name and account. All its
// panes must be on the one machine and run as the same account: two panes on "web" match, but a
// tab split between "web" and "db" does not.
bool tab_matches(const TerminalTab& tab, std::string_view name, const std::optional<std::string>& run_as) {
  std::vector<std::string_view> names;
  for (const auto& p : tab.panes)
    if (std::find(names.begin(), names.end(), p->name) == names.end()) names.push_back(p->name);
  if (names.size() != 1 || names[0] != name) return false;
  return std::all_of(tab.panes.begin(), tab.panes.end(), [&](const auto& p) { return p->session.run_as() == run_as; });
}

// A name typed by the person is shown as it is, without the number. Otherwise the panes' distinct
// labels are joined in pane order: "web", "web as root" and "web" give "web, web as root", and
// with tab number 2 "web, web as root (2)".
std::string tab_title(const TerminalTab& tab) {
  if (tab.title) return *tab.title;
  std::vector<std::string> labels;
  for (const auto& p : tab.panes) {
    std::string label = p->session.run_as() ? fmt::format("{} as {}", p->name, *p->session.run_as()) : p->name;
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  std::string joined;
  for (const auto& l : labels) joined += (joined.empty() ? "" : ", ") + l;
  return tab.number >= 2 ? fmt::format("{} ({})", joined, tab.number) : joined;
}

// The states not named here, such as connecting, fall to the default and show as a warning, so a
// state added later appears amber until it gets a case.
Rgba status_colour(ShellState s) {
  switch (s) {
    case ShellState::running:
      return colour::success;
    case ShellState::exited:
      return colour::muted;
    case ShellState::failed:
    case ShellState::lost:
      return colour::error;
    default:
      return colour::warning;
  }
}

// One dot stands for all the panes, and the worst news wins: red over amber over green, with the
// muted colour when no pane gave any of these. It compares colours rather than states, so the
// grouping lives in status_colour alone and needs those colours to differ.
Rgba tab_colour(const TerminalTab& tab) {
  bool red = false, amber = false, green = false;
  for (const auto& p : tab.panes) {
    const Rgba c = status_colour(p->session.status().state);
    red |= c == colour::error;
    amber |= c == colour::warning;
    green |= c == colour::success;
  }
  return red ? colour::error : amber ? colour::warning : green ? colour::success : colour::muted;
}

// Null when no pane has the focused ID, so callers test the result before using it.
TerminalPane* focused_pane(TerminalTab& tab) {
  for (auto& p : tab.panes)
    if (p->id == tab.focused) return p.get();
  return nullptr;
}

// Counts the shells that closing the tab would stop; panes whose shell has ended do not count.
std::size_t live_panes(const TerminalTab& tab) {
  return std::count_if(tab.panes.begin(), tab.panes.end(),
                       [](const auto& p) { return shell_alive(p->session.status().state); });
}

// The index must be valid. Removing a tab before the active one moves the index back so that the
// same tab stays active: with active 3, removing tab 1 gives 2. Removing the active tab activates
// the one that slides into its place, or the new last one.
void remove_tab(TerminalsPage& page, std::size_t index) {
  page.tabs.erase(page.tabs.begin() + static_cast<std::ptrdiff_t>(index));
  if (index < page.active) --page.active;
  page.active = page.tabs.empty() ? 0 : std::min(page.active, page.tabs.size() - 1);
  page.reveal_active = true;
  // This lets terminals_page take the keyboard for the pane's grid, even from a text field, for up
  // to 30 frames; the countdown ends early once the grid has it.
  page.focus_frames = 30;
}

// The person is asked only when more than one live shell would stop. The tab's ID is kept rather
// than its index, because tabs can move or go while the dialog is open.
void request_close(TerminalsPage& page, std::size_t index) {
  if (live_panes(page.tabs[index]) > 1)
    page.pending_close = page.tabs[index].id;
  else
    remove_tab(page, index);
}

void save_text_size(DesktopApp& app) {
  // The text and the path are made here and handed to the posted task as its own copies, so it
  // touches neither the app nor the page, which the window's thread goes on changing.
  const std::string text = terminal_settings_to_toml(TerminalSettings{app.terminals.font_size});
  auto path = app.state.settings.state_dir / std::string(terminal_settings_file_name);
  // Written beside the window's thread; a failure leaves the size in memory.
  boost::asio::post(app.state.executor, [path = std::move(path), text] { (void)write_private_file(path, text); });
}

// What a key press can ask of the page. Presses are gathered first and carried out after the panes
// are drawn, except paste, which becomes an input event for the shell and is not put on that list.
enum class Shortcut : std::uint8_t {
  open_picker,
  close_pane,
  next_tab,
  previous_tab,
  paste,
  scroll,
  text_size,
  split_right,
  split_down,
  move_focus,
  toggle_zoom,
  find,
};
// The meaning of amount depends on the shortcut: pages to scroll (positive is up), the text size's
// step (0 means the normal size), or a PaneDirection cast to int. The other shortcuts leave it at
// 0.
struct Decoded {
  Shortcut what;
  int amount = 0;
};

// Decides whether an event is the page's own. No result means that the event stays in the input
// meant for the shell, so each combination added here is one that programs in the terminal can no
// longer receive.
std::optional<Decoded> decode_shortcut(const InputEvent& e, bool alternate, bool several_panes) {
  if (e.kind != InputEvent::Kind::key || !e.pressed) return std::nullopt;
  const bool cs = e.ctrl && e.shift;
  if (cs && e.key == 'd') return Decoded{Shortcut::split_right};
  if (cs && e.key == 'f') return Decoded{Shortcut::find};
  if (cs && e.key == 'e') return Decoded{Shortcut::split_down};
  if (cs && e.key == SDLK_RETURN) return Decoded{Shortcut::toggle_zoom};
  // A tab with a single pane has nowhere to move to, so there Alt with an arrow is left to the
  // program.
  if (several_panes && e.alt && !e.ctrl && !e.shift) {
    if (e.key == SDLK_LEFT) return Decoded{Shortcut::move_focus, static_cast<int>(PaneDirection::left)};
    if (e.key == SDLK_RIGHT) return Decoded{Shortcut::move_focus, static_cast<int>(PaneDirection::right)};
    if (e.key == SDLK_UP) return Decoded{Shortcut::move_focus, static_cast<int>(PaneDirection::up)};
    if (e.key == SDLK_DOWN) return Decoded{Shortcut::move_focus, static_cast<int>(PaneDirection::down)};
  }
  if (cs && e.key == 't') return Decoded{Shortcut::open_picker};
  if (cs && e.key == 'w') return Decoded{Shortcut::close_pane};
  if (e.ctrl && e.key == SDLK_TAB) return Decoded{e.shift ? Shortcut::previous_tab : Shortcut::next_tab};
  // Ctrl+V alone is the program's (vim's block mode, a quoted insert).
  if (cs && e.key == 'v') return Decoded{Shortcut::paste};
  // The number pad's Home, End, Insert and pages with Shift are the
  // program's, as on xterm: the page's are the keys of their own.
  const bool shift_only = e.shift && !e.ctrl && !e.alt && !e.keypad;
  if (shift_only && e.key == SDLK_INSERT) return Decoded{Shortcut::paste};
  // A program on the alternate screen, such as vim or less, does its own paging, so while one is
  // up these keys are passed on to it.
  if (shift_only && !alternate) {
    if (e.key == SDLK_PAGEUP) return Decoded{Shortcut::scroll, 1};
    if (e.key == SDLK_PAGEDOWN) return Decoded{Shortcut::scroll, -1};
    // A page count this large stands for "to the very start". The opposite is written as
    // -INT32_MAX and not INT32_MIN, whose negation does not fit in an int.
    if (e.key == SDLK_HOME) return Decoded{Shortcut::scroll, INT32_MAX};
    if (e.key == SDLK_END) return Decoded{Shortcut::scroll, -INT32_MAX};
  }
  if (e.ctrl && !e.alt) {
    // On many keyboards plus is Shift with the = key, so = counts as plus and Shift is let
    // through. The smaller and normal sizes refuse Shift, which leaves Ctrl+Shift+minus to the
    // program.
    if (e.key == '=' || e.key == '+' || e.key == SDLK_KP_PLUS) return Decoded{Shortcut::text_size, 1};
    if (!e.shift && (e.key == '-' || e.key == SDLK_KP_MINUS)) return Decoded{Shortcut::text_size, -1};
    if (!e.shift && e.key == '0') return Decoded{Shortcut::text_size, 0};
  }
  return std::nullopt;
}

// Keys that may mean something to the app or the page rather than to the
// shell go with their frame: those with Ctrl, Alt or the command key,
// Escape, the function keys and the page's shortcuts.
bool plain_typing(const InputEvent& e, bool alternate, bool several_panes) {
  // Text counts as typing whatever else is going on; events that are neither text nor a key, such
  // as a paste or a pointer button, do not.
  if (e.kind == InputEvent::Kind::text) return true;
  if (e.kind != InputEvent::Kind::key || e.ctrl || e.alt || e.command) return false;
  if (e.key == SDLK_ESCAPE || (e.key >= SDLK_F1 && e.key <= SDLK_F12) || (e.key >= SDLK_F13 && e.key <= SDLK_F24))
    return false;
  // Catches the shortcuts that carry neither Ctrl nor Alt and so passed the tests above, such as
  // Shift+Page Up for scrolling.
  return !decode_shortcut(e, alternate, several_panes);
}

// A frame's events to one shell, in its own modes (cursor keys, bracketed
// paste): the view goes back to the end and the selection away when
// anything is sent, and the window watches for the echo.
void type_into(UiContext& ui, TerminalPane& target, std::span<const InputEvent> events, bool has_selection) {
  ShellSession& s = target.session.session();
  std::string bytes;
  {
    // One lock covers both reading the modes and moving the view, so the keys are encoded in the
    // modes that hold at that moment. It is released before the bytes are sent.
    std::lock_guard lock(s.terminal_mutex);
    const TerminalModes& modes = s.terminal.modes();
    bytes = encode_terminal_input(events, has_selection, modes.bracketed_paste, modes.application_cursor,
                                  modes.application_keypad)
                .bytes;
    if (!bytes.empty()) s.terminal.set_view_offset(0);
  }
  // Events that encode to nothing, such as a pointer button, leave the selection and the scrolled
  // view alone.
  if (bytes.empty()) return;
  target.selection.reset();
  target.selected_text.clear();
  target.session.send(bytes);
  ui.expect_answer();
}

void scroll_pages(TerminalPane& pane, int pages) {
  ShellSession& s = pane.session.session();
  // The view belongs to the terminal state, which is used under this mutex throughout the page.
  std::lock_guard lock(s.terminal_mutex);
  s.terminal.scroll_view_by_pages(pages);
}

// The link's endpoint of the moment: a shell that outlives a change of the
// network's relays takes itself up again through the endpoint made then.
EndpointSource link_endpoint(const DesktopApp& app) {
  // Without a link there is nothing that could change the endpoint, so the present one is captured
  // and handed out each time.
  if (!app.link) return [endpoint = app.state.endpoint] { return endpoint; };
  // The weak pointer keeps a session from holding the link alive after the app has let go of it.
  // Once the link is gone the source gives null.
  return [link = std::weak_ptr<NetworkLink>(app.link)]() -> std::shared_ptr<p2p::Endpoint> {
    auto kept = link.lock();
    return kept ? kept->endpoint() : nullptr;
  };
}

void new_shell(DesktopApp& app, UiContext& ui, TerminalPane& pane) {
  // Stays null when the machine is no longer in the list; the new shell is then started as for a
  // machine that does not run Windows.
  const proto::Device* d = nullptr;
  for (const auto& m : app.state.machines)
    if (m.id == pane.machine) d = &m;
  const bool windows = d && d->info.os == "windows";
  // Only the session is replaced. The pane keeps its ID, name and place in the split tree, so the
  // layout and the focus are undisturbed. The selection is dropped below because it marked text of
  // the old shell.
  pane.session = new_shell_in_pane(app.state.executor, link_endpoint(app), pane.machine, pane.session, windows);
  pane.selection.reset();
  pane.selected_text.clear();
}

// The empty page: a picker of the machines, or the way to the Machines page.
void empty_terminals(DesktopApp& app, UiContext& ui) {
  TerminalsPage& page = app.terminals;
  const bool any = !online_shell_machines(app.state, "").empty();
  ImGui::SetCursorPos({points(26), points(22)});
  ImGui::BeginGroup();
  if (!any) {
    empty_state(Icon::terminal, "No terminals open", "Pick a machine to open a shell on it.", [&] {
      if (plain_button(std::nullopt, "Show machines")) app.state.events.push_back(app_event::OpenPage{Page::machines});
    });
  } else {
    empty_state(Icon::terminal, "No terminals open", "Pick a machine to open a shell on it.", [&] {
      // The picker on a card, filled under it once its height is known.
      const ImVec2 a = ImGui::GetCursorScreenPos();
      const float pad = points(10);
      auto* draw = ImGui::GetWindowDrawList();
      // Channel 1 takes the picker and channel 0 the card painted afterwards. Merging puts channel
      // 0 underneath, whatever the order of drawing was.
      draw->ChannelsSplit(2);
      draw->ChannelsSetCurrent(1);
      ImGui::SetCursorScreenPos({a.x + pad, a.y + pad});
      ImGui::BeginGroup();
      const auto picked = machine_picker(page, app.state, points(360) - 2 * pad, false);
      ImGui::EndGroup();
      const float bottom = ImGui::GetItemRectMax().y + pad;
      draw->ChannelsSetCurrent(0);
      draw->AddRectFilled(a, {a.x + points(360), bottom}, u32(colour::card), points(8));
      draw->AddRect(a, {a.x + points(360), bottom}, u32(colour::border), points(8));
      draw->ChannelsMerge();
      record_rect("terminals-picker-card", a, {a.x + points(360), bottom});
      ImGui::SetCursorScreenPos({a.x, bottom});
      // Moving the cursor does not enlarge the surrounding group; an item does. This one, of no
      // height, makes the group reach the card's bottom and full width.
      ImGui::Dummy({points(360), 0});
      // The tab is opened after the draw channels are merged and the layout is closed, so nothing
      // above works on a page that has changed under it.
      if (picked) open_terminal_tab(app, ui, picked->name, picked->id);
    });
  }
  ImGui::EndGroup();
}

// The strip of tabs: a status dot, the title, a close button. It is the
// content of a horizontal scroll area: with more tabs than room it scrolls
// (the wheel over it, or the active tab brought into view).
void draw_tab_strip(DesktopApp& app, float tab_w) {
  TerminalsPage& page = app.terminals;
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // The strip is a child window of its own, so this is the width that can be seen, not the width
  // of all the tabs.
  const float view_w = ImGui::GetWindowWidth();
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsWindowHovered() && (io.MouseWheel != 0 || io.MouseWheelH != 0))
    ImGui::SetScrollX(ImGui::GetScrollX() - (io.MouseWheel + io.MouseWheelH) * tab_w / 2);
  // Clicks, closing and dragging are only noted in the loop and carried out after it, because they
  // would move or erase elements of page.tabs while it is being walked.
  std::optional<std::size_t> clicked, close;
  std::optional<std::pair<std::size_t, std::size_t>> dragged;
  for (std::size_t i = 0; i < page.tabs.size(); ++i) {
    TerminalTab& tab = page.tabs[i];
    // The ID comes from the tab and not from its position. A dragged tab changes position while
    // the button is held, and with an index as ID the toolkit would lose track of the item being
    // dragged.
    ImGui::PushID(static_cast<int>(tab.id));
    const float x = min.x + i * tab_w, y0 = min.y, y1 = min.y + points(bar_height);
    if (i == page.active && page.reveal_active) {
      // Brings the tab into view once, by the smallest move. Tab 7 at a width of 124 covers 868 to
      // 992; in a view of 600 scrolled to 0 the scroll becomes 992 - 600 = 392. A tab already in
      // view moves nothing.
      page.reveal_active = false;
      const float left = i * tab_w, right = left + tab_w, scroll = ImGui::GetScrollX();
      if (left < scroll)
        ImGui::SetScrollX(left);
      else if (right > scroll + view_w)
        ImGui::SetScrollX(right - view_w);
    }
    // The tab being renamed is drawn as a text field and skips everything below: it has no menu,
    // close button or dragging until the name is settled.
    if (page.rename && page.rename_tab == tab.id) {
      draw->AddRectFilled({x, y0 + 6}, {x + tab_w, y1}, u32(colour::dark));
      ImGui::SetCursorScreenPos({x + 6, y0 + 9});
      ImGui::PushItemWidth(tab_w - 12);
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {6, 4});
      if (page.rename_focus) ImGui::SetKeyboardFocusHere();
      input_text("##name", *page.rename);
      ImGui::PopStyleVar();
      const bool active = ImGui::IsItemActive();
      ImGui::PopItemWidth();
      // In the frame that asks for the focus the field is not yet active. Testing for the end of
      // the rename here would close it before a letter could be typed, so the test waits for the
      // next frame.
      if (page.rename_focus) {
        page.rename_focus = false;
      } else if (!active || !page.window_focused) {
        // Enter, a click elsewhere, the window losing the keyboard or Escape
        // ends it; Escape keeps the old name.
        if (!ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
          // A blank name removes the typed title, and tab_title goes back to building one from the
          // panes.
          const std::string name = trimmed(*page.rename);
          tab.title = name.empty() ? std::nullopt : std::optional<std::string>(name);
        }
        // The field is still active when the window itself lost the keyboard, so it has to be
        // released before the rename goes away.
        if (active) ImGui::ClearActiveID();
        page.rename.reset();
        page.focus_frames = 5;
      }
      ImGui::PopID();
      continue;
    }
    ImGui::SetCursorScreenPos({x, y0});
    ImGui::InvisibleButton("tab", {tab_w, points(bar_height)},
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
    // The close button lies over the tab.
    ImGui::SetItemAllowOverlap();
    const bool over = ImGui::IsItemHovered();
    if (ImGui::IsItemClicked(0)) clicked = i;
    if (ImGui::IsItemClicked(2)) close = i;
    // A dragged tab follows the pointer along the strip.
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(0)) {
      // A pointer left of the strip counts as its start, since a negative value must not be
      // converted to an unsigned index. At 310 along with tabs 124 wide the target is index 2; the
      // upper end is limited after the loop.
      const float along = std::max(0.f, io.MousePos.x - min.x);
      dragged = std::make_pair(i, static_cast<std::size_t>(along / tab_w));
    }
    const bool rename = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0);
    bool menu_rename = false;
    if (ImGui::BeginPopupContextItem("tab-menu")) {
      if (ImGui::MenuItem("Rename")) menu_rename = true;
      if (ImGui::MenuItem("Close this tab")) close = i;
      ImGui::EndPopup();
    }
    if (rename || menu_rename) {
      // The field opens with the title as it is shown, a computed one included, so there is
      // something to edit. The tab is remembered by ID for the same reason as in closing: its
      // index can change.
      page.rename = tab_title(tab);
      page.rename_tab = tab.id;
      page.rename_focus = true;
    }
    const bool active = i == page.active;
    if (active) {
      // The shape runs one unit below the bar and so covers the bar's bottom line. The strip drawn
      // last wipes out the lower edge of the outline, which makes the active tab run into the
      // panes under it.
      draw->AddRectFilled({x, y0 + 5}, {x + tab_w, y1 + 1}, u32(colour::dark), 8, ImDrawFlags_RoundCornersTop);
      draw->AddRect({x, y0 + 5}, {x + tab_w, y1 + 1}, u32(colour::border), 8, ImDrawFlags_RoundCornersTop);
      draw->AddRectFilled({x + 1, y1 - 2}, {x + tab_w - 1, y1 + 1}, u32(colour::dark));
    } else if (over) {
      draw->AddRectFilled({x, y0 + 6}, {x + tab_w, y1 - 1}, u32(colour::card), 8, ImDrawFlags_RoundCornersTop);
    } else if (i + 1 != page.active) {
      // A dividing line on the tab's right edge. The tab just before the active one gets none, as
      // the active tab brings its own outline.
      draw->AddLine({x + tab_w - 0.5f, y0 + 16}, {x + tab_w - 0.5f, y1 - 10}, u32(colour::border));
    }
    const float cy = (y0 + y1) / 2;
    if (tab.broadcast) {
      paint_icon(draw, {x + 17 - 7.5f, cy - 7.5f}, {x + 17 + 7.5f, cy + 7.5f}, Icon::broadcast, u32(colour::warning));
    } else {
      const Rgba dot = tab_colour(tab);
      draw->AddCircleFilled({x + 16, cy}, 5.5f, u32(dot.at(0.14f)));
      draw->AddCircleFilled({x + 16, cy}, 3.5f, u32(dot));
    }
    const std::string title = tab_title(tab);
    // Room for the title: 30 goes to the dot and its margin, and 30 more to the close button where
    // one is shown. A tab 200 wide has 140 for its title when active or under the pointer, and 160
    // otherwise.
    const float room = tab_w - 30 - (active || over ? 30 : 10);
    truncated_text(draw, {x + 28, cy - ImGui::GetTextLineHeight() / 2}, room, active ? colour::text : colour::muted,
                   title);
    if (active || over) {
      ImGui::PushID("close");
      if (centred_icon_button("x", {x + tab_w - 17, cy}, {20, 20}, Icon::close, "Close this tab")) close = i;
      ImGui::PopID();
    }
    ImGui::PopID();
  }
  // The strip's whole width, so that the area scrolls over it.
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy({tab_w * page.tabs.size(), points(bar_height)});
  if (clicked) {
    page.active = std::min(*clicked, page.tabs.size() - 1);
    page.reveal_active = true;
    page.focus_frames = 30;
  }
  if (dragged) {
    // The target is limited to the last index, which is also the length of the list once the
    // moving tab is taken out, so inserting at the very end is valid. Dragging tab 1 to 3 shifts
    // tabs 2 and 3 left and puts it after them.
    const std::size_t from = dragged->first, to = std::min(dragged->second, page.tabs.size() - 1);
    if (from != to) {
      TerminalTab moving = std::move(page.tabs[from]);
      page.tabs.erase(page.tabs.begin() + static_cast<std::ptrdiff_t>(from));
      page.tabs.insert(page.tabs.begin() + static_cast<std::ptrdiff_t>(to), std::move(moving));
      // The active index has to follow the moved tab, or another tab's panes would appear under
      // the pointer in mid-drag.
      page.active = to;
    }
  }
  if (close && *close < page.tabs.size()) request_close(page, *close);
}

std::unique_ptr<TerminalPane> new_terminal_pane(DesktopApp& app, UiContext& ui, const std::string& name,
                                                const proto::EndpointId& machine, std::optional<std::string> run_as) {
  auto pane = std::make_unique<TerminalPane>();
  // Panes and tabs draw their IDs from the same counter, so an ID names one pane or one tab and is
  // not handed out again after a close.
  pane->id = ++app.terminals.next_id;
  pane->name = name;
  pane->machine = machine;
  pane->session = new_shell_session(app.state.executor, link_endpoint(app), machine, std::move(run_as), ui.repainter());
  return pane;
}

// Splits the focused pane of the active tab. A target comes from the picker and may be any
// machine; without one the new pane opens on the machine of the pane being split.
void split_pane(DesktopApp& app, UiContext& ui, SplitDirection direction, const std::optional<Picked>& target) {
  TerminalsPage& page = app.terminals;
  if (page.tabs.empty()) return;
  TerminalTab& tab = page.tabs[page.active];
  TerminalPane* p = focused_pane(tab);
  if (!p) return;
  // The pane's size is worked out from the cells its shell asked for, since the rectangle it was
  // drawn in is not kept with the pane.
  const auto [cols, rows] = p->session.session().wanted_size();
  const CellSize cell = terminal_cell_size(page.font_size, ui.pixels_per_point());
  const float w = cols * cell.w, h = rows * cell.h;
  // Both halves must keep at least 150 by 60. With cells of 7 by 16, a pane of 40 by 24 is 280 by
  // 384: splitting it to the right would leave 140 and is refused, while splitting it down leaves
  // 192 and is allowed.
  const bool small = direction == SplitDirection::right ? (w / 2 < 150 || h < 60) : (w < 150 || h / 2 < 60);
  if (small) {
    error_toast(app.state, "This pane is too small to split. Close another one or make the window larger.");
    return;
  }
  // A pane split off for the same machine runs as the same account.
  auto pane = target ? new_terminal_pane(app, ui, target->name, target->id, std::nullopt)
                     : new_terminal_pane(app, ui, p->name, p->machine, p->session.run_as());
  // If the tree does not take the new leaf, the function ends before the tab is touched, and the
  // unique_ptr destroys the new pane. The steps below keep tree, focus and pane list in agreement.
  if (!insert_split(*tab.tree, p->id, direction, pane->id)) return;
  tab.focused = pane->id;
  // With the zoom left on, only one of the two panes would be seen after the split.
  tab.zoomed = false;
  tab.panes.push_back(std::move(pane));
  page.focus_frames = 30;
}

// Looks for the pane in all the tabs, and does nothing if the ID is gone. The last pane takes its
// tab with it, so a tab is not left without panes.
void close_pane(TerminalsPage& page, std::uint64_t id) {
  for (std::size_t i = 0; i < page.tabs.size(); ++i) {
    TerminalTab& tab = page.tabs[i];
    auto it = std::find_if(tab.panes.begin(), tab.panes.end(), [&](const auto& p) { return p->id == id; });
    if (it == tab.panes.end()) continue;
    if (tab.panes.size() == 1) {
      remove_tab(page, i);
      return;
    }
    // The layout is taken before the pane leaves the tree, because its neighbours can only be
    // found while it still has a place. The size is nominal: what matters here is where the panes
    // lie relative to one another.
    const auto old = layout_split_tree(*tab.tree, {0, 0, 1600, 1000});
    tab.tree = remove_pane_from_tree(std::move(tab.tree), id);
    tab.panes.erase(it);
    if (tab.focused == id) {
      std::optional<std::uint64_t> next;
      // The neighbour on the left is preferred, then above, right and below. Of two panes side by
      // side, closing the right one therefore finds the left one at once.
      for (const auto d : {PaneDirection::left, PaneDirection::up, PaneDirection::right, PaneDirection::down})
        if (!next) next = pane_in_direction(old.leaves, id, d);
      // The list still has a pane for the fallback, because a tab with a single pane has returned
      // above.
      tab.focused = next.value_or(tab.panes.front()->id);
    }
    // Zooming and broadcasting make sense only between several panes; the switch for broadcasting
    // is disabled for one pane and could not turn it off.
    if (tab.panes.size() < 2) tab.zoomed = tab.broadcast = false;
    page.focus_frames = 30;
    return;
  }
}

// The panes of the active tab in their places, and the dividers between them.
std::vector<std::pair<std::uint64_t, PaneAction>> draw_panes(DesktopApp& app, UiContext& ui, ImVec2 min, ImVec2 max,
                                                             bool receiving) {
  TerminalsPage& page = app.terminals;
  TerminalTab& tab = page.tabs[page.active];
  std::vector<std::pair<std::uint64_t, PaneAction>> out;
  const CellSize cell = terminal_cell_size(page.font_size, ui.pixels_per_point());
  // The panes share the room: their cells are at most as many as it holds.
  terminal_cells_shown(static_cast<std::size_t>(std::max(0.f, (max.x - min.x) / cell.w)) *
                       static_cast<std::size_t>(std::max(0.f, (max.y - min.y) / cell.h)));
  const SplitLayout layout = layout_split_tree(*tab.tree, {min.x, min.y, max.x, max.y});
  // Kept for the shortcut that moves the focus, which is carried out after the drawing. It is
  // filled while zoomed too, so the arrows still know where the hidden panes lie.
  page.layout = layout.leaves;
  const bool several = tab.panes.size() >= 2;
  for (auto& pane : tab.panes) {
    const bool focused = pane->id == tab.focused;
    ImVec2 a = min, b = max;
    if (tab.zoomed) {
      // The hidden panes are merely not drawn; their sessions are left alone.
      if (!focused) continue;
    } else {
      auto leaf =
          std::find_if(layout.leaves.begin(), layout.leaves.end(), [&](const auto& l) { return l.pane == pane->id; });
      if (leaf == layout.leaves.end()) continue;
      a = {leaf->rect.x0, leaf->rect.y0};
      b = {leaf->rect.x1, leaf->rect.y1};
    }
    std::vector<PaneAction> actions;
    const PaneFrame frame{.min = a,
                          .max = b,
                          .cell = cell,
                          .focused = focused,
                          .several_panes = several,
                          .zoomed = tab.zoomed,
                          .broadcast = tab.broadcast,
                          .receiving = receiving && (focused || tab.broadcast)};
    // What a pane asks for is collected with the pane's ID and handed back, because closing or
    // splitting here would change tab.panes in the middle of this loop.
    terminal_pane(*pane, ui, frame, actions);
    for (const auto action : actions) out.emplace_back(pane->id, action);
  }
  // A zoomed pane covers the whole room, so there are no dividers to draw or to drag.
  if (tab.zoomed) return out;
  auto* draw = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < layout.dividers.size(); ++i) {
    const auto& d = layout.dividers[i];
    ImGui::PushID(static_cast<int>(i));
    // The area that takes the pointer reaches 3 beyond the thin line on each side, so that the
    // divider can be grabbed.
    ImGui::SetCursorScreenPos({d.rect.x0 - 3, d.rect.y0 - 3});
    ImGui::InvisibleButton("divider", {d.rect.x1 - d.rect.x0 + 6, d.rect.y1 - d.rect.y0 + 6});
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    const bool right = d.direction == SplitDirection::right;
    if (hot) ImGui::SetMouseCursor(right ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) even_out_splits(*tab.tree);
    if (ImGui::IsItemActive()) {
      // The split is found anew by its path in the tree, and the result is tested because the path
      // may lead to no split.
      if (SplitNode* split = split_at(*tab.tree, d.path)) {
        const ImVec2 m = ImGui::GetIO().MousePos;
        // The share of the first side, from the pointer's place within the area being split: at
        // 300 in an area from 0 to 1000 it is 0.3. The divisor is at least 1, so an area without
        // width does not divide by zero, and the limits below keep either side from vanishing.
        const float ratio = right ? (m.x - d.split.x0) / std::max(d.split.x1 - d.split.x0, 1.f)
                                  : (m.y - d.split.y0) / std::max(d.split.y1 - d.split.y0, 1.f);
        split->ratio = std::clamp(ratio, 0.1f, 0.9f);
      }
    }
    const float grow = hot ? 1 : 0;
    draw->AddRectFilled({d.rect.x0 - (right ? grow : 0), d.rect.y0 - (right ? 0 : grow)},
                        {d.rect.x1 + (right ? grow : 0), d.rect.y1 + (right ? 0 : grow)},
                        u32(hot ? colour::accent : colour::border));
    ImGui::PopID();
  }
  return out;
}

void shortcut_help() {
  // This table is text alone and is not derived from decode_shortcut: a shortcut changed there has
  // to be changed here as well.
  static constexpr std::pair<const char*, const char*> rows[] = {
      {"Ctrl Shift T", "Open a terminal"},
      {"Ctrl Shift W", "Close the pane"},
      {"Ctrl Tab", "Next tab"},
      {"Ctrl Shift Tab", "Previous tab"},
      {"Ctrl Shift D", "Split right"},
      {"Ctrl Shift E", "Split down"},
      {"Alt Arrows", "Go to the pane in that direction"},
      {"Ctrl Shift Enter", "Let the pane fill the tab"},
      {"Ctrl Shift F", "Find in output"},
      {"Ctrl C / Ctrl Shift C", "Copy selected text"},
      {"Ctrl Shift V", "Paste"},
      {"Shift PgUp / PgDn", "Scroll"},
      {"Shift Home / End", "Scroll to the start or end"},
      {"Ctrl + / -", "Larger or smaller text"},
      {"Ctrl 0", "Normal text size"},
      {"Shift Drag", "Select text in vim, htop and the like"},
  };
  for (const auto& [keys, text] : rows) shortcut_row(keys, text);
}

// "Close them" (Enter alone decides here, whatever has the focus) or "Keep them".
void close_terminals_buttons(bool& confirm, bool& cancel) {
  if (icon_button(std::nullopt, "Close them", danger_colours) ||
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)))
    confirm = true;
  ImGui::SameLine();
  if (plain_button(std::nullopt, "Keep them")) cancel = true;
}

void close_terminals_dialog(TerminalsPage& page) {
  if (!page.pending_close) return;
  // The tab is looked up by its ID on each frame. If it went away while the question stood, there
  // is nothing left to ask and the request is dropped.
  auto it =
      std::find_if(page.tabs.begin(), page.tabs.end(), [&](const auto& t) { return t.id == *page.pending_close; });
  if (it == page.tabs.end()) {
    page.pending_close.reset();
    return;
  }
  std::vector<std::string> names;
  for (const auto& p : it->panes)
    if (std::find(names.begin(), names.end(), p->name) == names.end()) names.push_back(p->name);
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  bool close_them = false, keep = false;
  // The dialog can also end without either button. That shows as open being false and counts as
  // keeping the terminals.
  const bool open =
      modal_dialog("close-terminals", fmt::format("Close {} terminals?", it->panes.size()), 400, [&](bool& close) {
        muted_label(fmt::format("Their shells on {} and everything running in them will stop.", joined));
        vspace(8);
        close_terminals_buttons(close_them, keep);
        if (close_them || keep) close = true;
      });
  if (close_them) {
    // Nothing has changed the tabs since the lookup, so the iterator still gives the right index.
    // remove_tab asks for the focus itself, which is why only the other branch does.
    remove_tab(page, static_cast<std::size_t>(it - page.tabs.begin()));
    page.pending_close.reset();
  } else if (keep || !open) {
    page.pending_close.reset();
    page.focus_frames = 30;
  }
}

}  // namespace

void load_terminals_page(TerminalsPage& page, const std::filesystem::path& state_dir) {
  page.state_dir = state_dir;
  // The default is set first, so a file that is absent, cannot be parsed or holds a size out of
  // range leaves a usable text size.
  page.font_size = terminal_font_default;
  auto text = read_text_file(state_dir / std::string(terminal_settings_file_name));
  if (!text) return;
  auto settings = terminal_settings_from_toml(*text);
  // Out of range is replaced, not clamped.
  if (settings && settings->font_size >= terminal_font_min && settings->font_size <= terminal_font_max)
    page.font_size = settings->font_size;
}

std::size_t open_terminal_tab(DesktopApp& app, UiContext& ui, const std::string& name, const proto::EndpointId& machine,
                              std::optional<std::string> run_as) {
  TerminalsPage& page = app.terminals;
  // The new tab gets the lowest number free among its likes. With tabs 1 and 3 open on "web" it
  // becomes 2, and a number is used again after its tab has closed.
  std::vector<std::uint32_t> used;
  for (const auto& tab : page.tabs)
    if (tab_matches(tab, name, run_as)) used.push_back(tab.number);
  std::uint32_t number = 1;
  while (std::find(used.begin(), used.end(), number) != used.end()) ++number;
  // run_as is moved away here, so the comparison with the open tabs has to come first.
  auto pane = new_terminal_pane(app, ui, name, machine, std::move(run_as));
  TerminalTab tab;
  tab.focused = pane->id;
  tab.tree = SplitNode::make_leaf(pane->id);
  // The pane is handed over last, since the focus and the tree above still read its ID through the
  // pointer that this empties.
  tab.panes.push_back(std::move(pane));
  tab.id = ++page.next_id;
  tab.number = number;
  page.tabs.push_back(std::move(tab));
  page.active = page.tabs.size() - 1;
  page.reveal_active = true;
  page.focus_frames = 30;
  ui.request_repaint();
  return page.active;
}

// Returns the number of live shells and adds the names of their machines, which are then sorted
// and freed of repeats: two shells on "web" and one on "db" give 3 with "db" and "web". Names
// already in the list are merged in.
std::size_t open_shells_summary(const TerminalsPage& page, std::vector<std::string>& machines) {
  std::size_t n = 0;
  for (const auto& tab : page.tabs)
    for (const auto& p : tab.panes)
      if (shell_alive(p->session.status().state)) {
        ++n;
        machines.push_back(p->name);
      }
  std::sort(machines.begin(), machines.end());
  machines.erase(std::unique(machines.begin(), machines.end()), machines.end());
  return n;
}

// A tab opened before the network's machines were known (at start) shows
// the machine's short ID until its name comes.
void name_panes(DesktopApp& app) {
  for (auto& tab : app.terminals.tabs)
    for (auto& pane : tab.panes) {
      // Only a pane still called by its machine's short ID is renamed. A pane that has a proper
      // name keeps it, even if the machine is called something else later.
      if (pane->name != short_id(crypto::format_endpoint_id(pane->machine))) continue;
      for (const auto& d : app.state.machines)
        if (d.id == pane->machine && !d.name.empty()) pane->name = d.name;
    }
}

void terminals_page(DesktopApp& app, UiContext& ui) {
  TerminalsPage& page = app.terminals;
  // Shown again (or for the first time): the focused pane takes the keys.
  if (!page.last_frame || *page.last_frame + 1 < ui.frame_number()) {
    // A gap in the frame numbers means that another page was shown meanwhile. The pane is given
    // the keyboard, or the picker's filter if there are no tabs.
    page.focus_frames = 30;
    page.filter_focus = page.tabs.empty();
  }
  page.last_frame = ui.frame_number();
  // The events are taken in order, so a key after a loss of focus within the same frame counts as
  // the window having the keyboard again.
  for (const auto& e : ui.frame_events()) {
    if (e.kind == InputEvent::Kind::focus_lost) page.window_focused = false;
    // Keys and buttons reach only a window that has the keyboard.
    if (e.kind == InputEvent::Kind::key || e.kind == InputEvent::Kind::text || e.kind == InputEvent::Kind::button)
      page.window_focused = true;
  }
  name_panes(app);
  if (page.tabs.empty()) {
    empty_terminals(app, ui);
    return;
  }
  // From here on there is at least one tab and the active index is valid. Each step below that can
  // close tabs is followed by a new test for an empty list.
  page.active = std::min(page.active, page.tabs.size() - 1);
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 wmin = ImGui::GetWindowPos(), wsize = ImGui::GetWindowSize();
  const ImVec2 wmax{wmin.x + wsize.x, wmin.y + wsize.y};
  auto* draw = ImGui::GetWindowDrawList();
  // The dialog and the popups are noted before anything is drawn. The key that closes one of them
  // in this frame still belongs to it and must not count as a shortcut.
  const bool dialog_open = page.pending_close.has_value();
  const bool popup_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  // A rename that the frame's Enter or a click ends had the frame's keys.
  const bool renaming = page.rename.has_value();

  // Shortcuts, taken out of the frame's input before the shell sees it.
  std::vector<InputEvent> events;
  std::vector<Decoded> shortcuts;
  {
    TerminalPane* p = focused_pane(page.tabs[page.active]);
    const bool several = page.tabs[page.active].panes.size() >= 2;
    bool alternate = false;
    if (p) {
      std::lock_guard lock(p->session.session().terminal_mutex);
      // The alternate screen is read once, under the terminal's lock, and the same answer serves
      // all events of this frame.
      alternate = p->session.session().terminal.alternate_active();
    }
    // A shortcut's key press can be followed by a text event for the same character, possibly in a
    // later frame, so the expected character is kept on the page and not in this function.
    int& shortcut_key = page.shortcut_key_pending;
    for (const auto& e : ui.frame_events()) {
      if (e.kind == InputEvent::Kind::text && shortcut_key != 0) {
        // Only the text belonging to the shortcut is swallowed. Enlarging the text with Ctrl and
        // the = key expects "=" and accepts "+" too, since Shift turns one into the other; any
        // other text goes to the shell.
        const bool its_text =
            e.text.size() == 1 && (e.text[0] == shortcut_key || (shortcut_key == '=' && e.text[0] == '+'));
        shortcut_key = 0;
        if (its_text) continue;
      }
      // A new key press ends the wait, or a character typed on purpose could later be mistaken for
      // the shortcut's.
      if (e.kind == InputEvent::Kind::key && e.pressed) shortcut_key = 0;
      if (!dialog_open && !popup_open) {
        if (auto d = decode_shortcut(e, alternate, several)) {
          if (d->what == Shortcut::paste) {
            // The paste takes the key's place among the events, so text typed before and after it
            // reaches the shell in the right order.
            InputEvent paste{.kind = InputEvent::Kind::paste, .text = ui.clipboard_text()};
            events.push_back(std::move(paste));
          } else {
            shortcuts.push_back(*d);
          }
          // Keys outside printable ASCII, such as Tab, Return and the arrows, leave no character
          // to wait for.
          if (e.key > ' ' && e.key < 0x7F) shortcut_key = e.key;
          // The number pad's + and - with NumLock type their characters too.
          if (e.key == SDLK_KP_PLUS) shortcut_key = '+';
          if (e.key == SDLK_KP_MINUS) shortcut_key = '-';
          continue;
        }
      }
      events.push_back(e);
    }
  }

  // The top bar: tabs, the open button and its picker.
  const float bar = points(bar_height);
  draw->AddRectFilled(wmin, {wmax.x, wmin.y + bar}, u32(colour::bar));
  draw->AddLine({wmin.x, wmin.y + bar - 0.5f}, {wmax.x, wmin.y + bar - 0.5f}, u32(colour::border));
  // The tools, from the right.
  float tools_left = wmax.x - points(8);
  // Each call places its button to the left of the one before and moves the edge along, so the
  // calls below run from right to left on the screen. What remains at the end bounds the tab
  // strip.
  auto tool = [&](Icon icon, const char* tip, bool enabled = true) {
    tools_left -= 28;
    ImGui::SetCursorScreenPos({tools_left, wmin.y + (bar - 28) / 2});
    tools_left -= 2;
    const bool clicked = icon_only_button(icon, tip);
    record_item(tip, enabled);
    return clicked;
  };
  if (tool(Icon::keyboard, "Keyboard shortcuts")) ImGui::OpenPopup("terminal-shortcuts");
  // The buttons put their request on the same list as the keys, so both take effect at the same
  // point, after the panes are drawn.
  if (tool(Icon::search, "Find in output (Ctrl+Shift+F)")) shortcuts.push_back({Shortcut::find});
  tools_left -= 6;
  if (tool(Icon::split_down, "Split down (Ctrl+Shift+E)")) shortcuts.push_back({Shortcut::split_down});
  if (tool(Icon::split_right, "Split right (Ctrl+Shift+D)")) shortcuts.push_back({Shortcut::split_right});
  tools_left -= 6;
  {
    TerminalTab& now = page.tabs[page.active];
    const bool can = now.panes.size() >= 2;
    ImGui::BeginDisabled(!can);
    const char* tip = !can            ? "To type into several shells at once, split this tab first"
                      : now.broadcast ? "Stop broadcasting"
                                      : "Broadcast: type into all panes of this tab";
    if (tool(Icon::broadcast, tip, can)) {
      now.broadcast = !now.broadcast;
      page.focus_frames = 5;
    }
    ImGui::EndDisabled();
    if (now.broadcast) {
      // These are the corners of the button just drawn, so no other item may come between. The
      // warning colour and a dark icon are painted over it to show that broadcasting is on.
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      draw->AddRectFilled(a, b, u32(colour::warning), 7);
      paint_icon(draw, {a.x + 6, a.y + 6}, {b.x - 6, b.y - 6}, Icon::broadcast, u32(colour::dark));
    }
    // Hovering over a disabled item is not reported by default. The flag lets the tip explain why
    // the button cannot be used.
    if (!can && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tip);
  }
  if (ImGui::BeginPopup("terminal-shortcuts")) {
    shortcut_help();
    ImGui::EndPopup();
  }
  // Of the space left of the tools, 12 is a gap and 36 is kept for the button that opens a
  // terminal.
  const float available = std::max(0.f, tools_left - 12 - wmin.x - 36);
  // The tabs share the room equally within their limits. With 900 available, 3 tabs are held at
  // 200, 6 get 150 each, and 10 would get 90 but stay at 124, which takes 1240 and makes the strip
  // scroll.
  const float tab_w = std::floor(std::clamp(available / page.tabs.size(), tab_min, tab_max));
  const float strip_w = std::min(tab_w * page.tabs.size(), available);
  // When the room or the number of tabs changes, the active tab may have slid out of view, so it
  // is revealed again. In other frames the strip stays where the person scrolled it.
  if (available != page.strip_width || page.tabs.size() != page.strip_count) {
    page.strip_width = available;
    page.strip_count = page.tabs.size();
    page.reveal_active = true;
  }
  ImGui::SetCursorScreenPos(wmin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  // The two scrollbar flags work together: one allows sideways scrolling, the other hides the bar.
  // The wheel is turned off as well, because draw_tab_strip handles it.
  ImGui::BeginChild("tabs", {strip_w, bar}, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground |
                        ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  draw_tab_strip(app, tab_w);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // Closing the last tab in the strip leaves page.tabs empty, and the code below indexes it with
  // page.active.
  if (page.tabs.empty()) return;
  ImGui::SetCursorScreenPos({wmin.x + strip_w + 20 - 14, wmin.y + (bar - 28) / 2});
  const bool plus = icon_only_button(Icon::add, "Open a terminal (Ctrl+Shift+T)");
  const ImVec2 plus_at{ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 4};
  if (plus || page.open_picker) {
    // The shortcut highlights the focused pane's machine; the button the first.
    if (plus) page.selected = 0;
    // The request left by the shortcut in an earlier frame is used up here, and the popup starts
    // with an empty filter that has the keyboard.
    page.open_picker = false;
    page.filter.clear();
    page.filter_focus = true;
    ImGui::OpenPopup("open-terminal");
  }
  // Below the button, wherever the pointer was when it opened.
  ImGui::SetNextWindowPos(plus_at, ImGuiCond_Appearing);
  ImGui::SetNextWindowSize({points(340), 0});
  // The page is drawn edge to edge; the popup keeps a margin of its own, as
  // the empty page's card has.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(10), points(10)});
  const bool picking = ImGui::BeginPopup("open-terminal");
  ImGui::PopStyleVar();
  // Closed without a choice (Escape, a click elsewhere): the pane takes the
  // keyboard back, and the key that closed it is not the shell's (below).
  const bool picker_closed = !picking && page.picker_shown;
  if (picker_closed) page.focus_frames = 5;
  page.picker_shown = picking;
  if (picking) {
    // As wide as the popup's inside, whose margins grow with the text size.
    if (auto picked = machine_picker(page, app.state, ImGui::GetContentRegionAvail().x, true)) {
      // The popup is closed before the choice is carried out. Once a shell was picked, the next
      // frame finds the popup gone and returns the keyboard to the panes.
      ImGui::CloseCurrentPopup();
      if (picked->mode == PickMode::new_tab)
        open_terminal_tab(app, ui, picked->name, picked->id);
      else
        split_pane(app, ui, picked->mode == PickMode::split_down ? SplitDirection::down : SplitDirection::right,
                   picked);
    }
    ImGui::EndPopup();
  }
  if (page.tabs.empty()) return;

  // The band that says where typing goes while the tab broadcasts.
  float panes_top = wmin.y + bar;
  if (page.tabs[page.active].broadcast) {
    TerminalTab& now = page.tabs[page.active];
    const float band = points(38);
    draw->AddRectFilled({wmin.x, panes_top}, {wmax.x, panes_top + band}, u32(colour::warning));
    std::vector<std::string> names;
    for (const auto& p : now.panes)
      if (p->session.status().state == ShellState::running) names.push_back(p->name);
    // The shells are counted before repeated names are removed: two running on "web" and one on
    // "db" read as "3 shells: db, web". Panes that are not running are left out, as typing does
    // not reach them.
    const std::size_t running = names.size();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    const std::string text =
        fmt::format("Everything you type goes to {}: {}",
                    running == 1 ? std::string("1 shell") : fmt::format("{} shells", running), joined);
    // Inset 14 points at the sides and 5 above and below; from the right the
    // button, then the icon and the sentence in what is left.
    const float top = panes_top + 5, bottom = panes_top + band - 5, cy = (top + bottom) / 2;
    // The font is set before the button's label is measured, since its width decides where the
    // button starts and how much room the sentence has.
    ImGui::PushFont(ui_fonts().semibold14);
    const char* stop = "Stop broadcasting";
    const float button_w = ImGui::CalcTextSize(stop).x + 24;
    const ImVec2 b1{wmax.x - 14, bottom}, b0{b1.x - button_w, top};
    ImGui::SetCursorScreenPos(b0);
    ImGui::PushID("broadcast");
    if (ImGui::InvisibleButton("stop", {button_w, bottom - top})) {
      now.broadcast = false;
      page.focus_frames = 5;
    }
    record_item(stop, true);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::PopID();
    draw->AddRectFilled(b0, b1, u32(colour::dark), 7);
    draw->AddText({b0.x + 12, cy - ImGui::GetTextLineHeight() / 2}, u32(colour::warning), stop);
    paint_icon(draw, {wmin.x + 14, cy - 9}, {wmin.x + 32, cy + 9}, Icon::broadcast, u32(colour::dark));
    const float text_x = wmin.x + 14 + 18 + 8;
    truncated_text(draw, {text_x, cy - ImGui::GetTextLineHeight() / 2}, std::max(0.f, b0.x - 10 - text_x), colour::dark,
                   text);
    ImGui::PopFont();
    // The panes start below the band, so turning broadcasting on or off changes their height and
    // with it the number of rows.
    panes_top += band;
  }

  // The keyboard stays on the focused pane's grid: taken back from a text
  // field only while the countdown lasts, else whenever nothing holds it.
  // Done before the panes are drawn, so that keys of the frame in which the
  // focus moved reach the pane it moved to.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // Popups and the rename are looked at again because the top bar may have opened one since the
  // start of the frame; the values noted earlier cover what was closed in between.
  const bool blocked = dialog_open || renaming || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) || page.rename;
  bool receiving = false;
  if (TerminalPane* p = focused_pane(page.tabs[page.active])) {
    const ImGuiID grid = terminal_grid_id(*p);
    const bool holds = g.NavId == grid && (g.ActiveId == 0 || g.ActiveId == grid);
    // The active item is a text field when its ID is the one that the toolkit's text input state
    // belongs to. Such a field keeps the keyboard unless the countdown is running.
    const bool field_holds = g.ActiveId != 0 && g.ActiveId != grid && g.ActiveId == g.InputTextState.ID;
    // The find box is about to take the keyboard, and pulling it to the grid now would work
    // against that.
    const bool opening_find = p->find && p->find->focus_and_select;
    if (blocked || opening_find || holds) {
      // Either the grid has the keyboard or something else rightly does, so the rest of the
      // countdown is dropped; it would otherwise snatch the keyboard from the next text field.
      page.focus_frames = 0;
    } else if (!field_holds || page.focus_frames > 0) {
      // The field must give up being active first, as the grid does not receive keys while another
      // item is active.
      if (field_holds) ImGui::ClearActiveID();
      ImGui::SetFocusID(grid, ImGui::GetCurrentWindow());
      if (page.focus_frames > 0) --page.focus_frames;
      ui.request_repaint();
    }
    // Worked out after the focus has been moved, so the answer is already true in the frame in
    // which the grid took over.
    receiving = page.window_focused && !blocked && g.NavId == grid && (g.ActiveId == 0 || g.ActiveId == grid);
  }
  const auto pane_actions = draw_panes(app, ui, {wmin.x, panes_top}, wmax, receiving);
  // These references hold until the requests below are carried out, which can erase tabs and
  // panes. From there on each step looks up its own.
  TerminalTab& tab = page.tabs[page.active];
  TerminalPane* pane = focused_pane(tab);
  std::vector<std::pair<std::uint64_t, PaneAction>> actions = pane_actions;

  // Typing into the focused pane's shell, unless its find box has the keys
  // or they went out before the frame.
  const bool finding = pane && pane->find && (pane->find->keep_focus || pane->find->focus_and_select);
  // type_ahead has already sent this frame's events to the shell; sending them again would type
  // each character twice.
  if (page.typed_ahead == ui.frame_number()) {
    events.clear();
  } else if (picker_closed) {
    // The picker had the frame's input up to what closed it (Escape, a
    // click elsewhere); what was typed after that is the shell's. Closed
    // otherwise, it had all of it.
    const auto closer = std::find_if(events.begin(), events.end(), [](const InputEvent& e) {
      return e.pressed &&
             ((e.kind == InputEvent::Kind::key && e.key == SDLK_ESCAPE) || e.kind == InputEvent::Kind::button);
    });
    // Of the input a, Escape, b only b is left. If nothing among the events closed the picker, the
    // search ends at end() and everything is erased.
    events.erase(events.begin(), closer == events.end() ? closer : closer + 1);
  }
  if (receiving && pane && !finding) {
    // With the toolkit's keyboard navigation on, arrows would move the highlight between widgets
    // as well as act in the shell.
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    ui.set_keys_to_program(true);
    // A selection counts once the drag that makes it is over and it holds text. The value is fixed
    // here, ahead of the copying below that clears the selection.
    const bool has_selection = pane->selection && !pane->selecting && !pane->selected_text.empty();
    const ShellStatus status = pane->session.status();
    const ShellState state = status.state;
    // Enter starts a new shell, unless the machine would refuse it.
    const bool ended = (state == ShellState::exited || state == ShellState::failed || state == ShellState::lost) &&
                       !status.access_ended;
    // The same Enter is not typed as well: type_into is skipped further down for a shell that has
    // ended.
    for (const auto& e : events)
      if (ended && e.kind == InputEvent::Kind::key && e.pressed && e.key == SDLK_RETURN && !e.alt && !e.ctrl &&
          !e.shift && !e.command)
        actions.emplace_back(pane->id, PaneAction::new_shell);
    // The events are encoded only to learn whether they ask for a copy. The bytes are thrown away,
    // so the modes passed do not matter. type_into later gets the has_selection from before the
    // clearing, so it reads the same key in the same way.
    if (encode_terminal_input(events, has_selection, false, false).copy && has_selection) {
      ui.copy_text(pane->selected_text);
      pane->selection.reset();
      pane->selected_text.clear();
    }
    // Each shell gets the keys in its own modes (cursor keys, bracketed paste).
    for (auto& target : tab.panes) {
      if (!tab.broadcast && target.get() != pane) continue;
      // A shell still starting takes what is typed once it runs: the first
      // command typed at once after opening is not lost.
      const ShellState state = target->session.status().state;
      // Typing ahead of the start is for the focused pane alone. In a broadcasting tab the keys go
      // to running shells only, so a pane that is still connecting misses them.
      const bool starting = state == ShellState::connecting && target.get() == pane && !tab.broadcast;
      if (state != ShellState::running && !starting) continue;
      type_into(ui, *target, events, has_selection);
    }
  }
  // Permission for the next frame to send typing before it is drawn. It is withdrawn on each frame
  // and given again only if the pane has the keyboard, its shell runs and nothing is pending that
  // could move the focus.
  page.type_ahead.reset();
  if (receiving && pane && !finding && !tab.broadcast && actions.empty() && shortcuts.empty() && !page.rename &&
      !page.open_picker && pane->session.status().state == ShellState::running)
    page.type_ahead = TerminalsPage::TypeAhead{ui.frame_number(), pane->id, terminal_grid_id(*pane)};

  // What the panes asked for.
  for (const auto& [id, action] : actions) {
    // Each request is matched to its pane anew by ID, since the one before it may have closed the
    // pane or its tab. A request whose pane is gone is skipped.
    TerminalTab* holder = nullptr;
    TerminalPane* target = nullptr;
    for (auto& t : page.tabs)
      for (auto& p : t.panes)
        if (p->id == id) holder = &t, target = p.get();
    if (!target) continue;
    switch (action) {
      case PaneAction::split_right:
      case PaneAction::split_down:
        // split_pane works on the focused pane, so the pane that asked has to be focused first.
        holder->focused = id;
        split_pane(app, ui, action == PaneAction::split_right ? SplitDirection::right : SplitDirection::down,
                   std::nullopt);
        break;
      case PaneAction::focus:
        holder->focused = id;
        page.focus_frames = 5;
        break;
      case PaneAction::close:
        close_pane(page, id);
        break;
      case PaneAction::new_shell:
        holder->focused = id;
        new_shell(app, ui, *target);
        page.focus_frames = 5;
        break;
      case PaneAction::toggle_zoom:
        holder->focused = id;
        // The zoom is turned on only when there is another pane to hide; for a single pane the
        // result is off.
        holder->zoomed = !holder->zoomed && holder->panes.size() > 1;
        page.focus_frames = 5;
        break;
    }
    if (page.tabs.empty()) return;
  }

  // The shortcuts, on the tab active at each.
  for (const Decoded& d : shortcuts) {
    if (page.tabs.empty()) break;
    // Fetched again for each shortcut, because the one before may have switched or closed the tab.
    TerminalTab& now = page.tabs[page.active];
    switch (d.what) {
      case Shortcut::open_picker: {
        // Takes effect in the next frame, as the picker's place in the top bar has already been
        // passed. The frame asked for below makes sure that it comes.
        page.open_picker = true;
        page.selected = 0;
        const TerminalPane* p = focused_pane(now);
        const auto machines = online_shell_machines(app.state, "");
        // The index refers to the unfiltered list, which is what the picker shows at first, since
        // its filter is cleared on opening. A machine that is not in the list leaves the first row
        // highlighted.
        for (std::size_t i = 0; p && i < machines.size(); ++i)
          if (machines[i]->id == p->machine) page.selected = i;
        break;
      }
      case Shortcut::close_pane:
        close_pane(page, now.focused);
        break;
      case Shortcut::split_right:
        split_pane(app, ui, SplitDirection::right, std::nullopt);
        break;
      case Shortcut::split_down:
        split_pane(app, ui, SplitDirection::down, std::nullopt);
        break;
      case Shortcut::find:
        if (TerminalPane* p = focused_pane(now)) open_find_box(*p);
        break;
      case Shortcut::toggle_zoom:
        now.zoomed = !now.zoomed && now.panes.size() > 1;
        page.focus_frames = 5;
        break;
      case Shortcut::move_focus:
        // With no pane in that direction the focus stays where it is. The positions are those
        // saved by draw_panes.
        if (auto next = pane_in_direction(page.layout, now.focused, static_cast<PaneDirection>(d.amount))) {
          now.focused = *next;
          page.focus_frames = 5;
        }
        break;
      case Shortcut::next_tab:
        page.active = (page.active + 1) % page.tabs.size();
        page.reveal_active = true;
        page.focus_frames = 30;
        break;
      case Shortcut::previous_tab:
        // The number of tabs is added before 1 is taken away, because the index is unsigned: with
        // three tabs and the first active, (3 + 0 - 1) % 3 = 2 wraps to the last.
        page.active = (page.tabs.size() + page.active - 1) % page.tabs.size();
        page.reveal_active = true;
        page.focus_frames = 30;
        break;
      case Shortcut::scroll:
        if (TerminalPane* p = focused_pane(now)) scroll_pages(*p, d.amount);
        break;
      case Shortcut::text_size:
        // An amount of 0 returns to the default, others step from the present size, and the limits
        // are those that load_terminals_page accepts, so a saved size can be loaded again.
        page.font_size = std::clamp(d.amount == 0 ? terminal_font_default : page.font_size + d.amount,
                                    terminal_font_min, terminal_font_max);
        save_text_size(app);
        break;
      case Shortcut::paste:
        break;
    }
    ui.request_repaint();
  }
  // Comes last, so a close request made in the tab strip shows its question in the same frame.
  close_terminals_dialog(page);
}

bool paint_terminals_ahead(DesktopApp& app, UiContext& ui) {
  TerminalsPage& page = app.terminals;
  // Runs outside terminals_page and so cannot rely on its clamping of the active index.
  if (page.tabs.empty() || page.active >= page.tabs.size()) return false;
  bool alone = true;
  // The loop goes on after a pane that could not be painted ahead, so the others still get their
  // turn. The result is true only when all of them managed.
  for (auto& pane : page.tabs[page.active].panes)
    if (!paint_pane_ahead(*pane, ui)) alone = false;
  return alone;
}

// Sends plain typing to the shell before the page is drawn, to save the time of a frame. On any
// doubt it returns without touching the events, and terminals_page handles them in the usual way.
void type_ahead(DesktopApp& app, UiContext& ui) {
  TerminalsPage& page = app.terminals;
  // The permission holds for the very next frame: given in frame 80 it counts in 81 and is stale
  // in 82.
  if (app.page != Page::terminals || !page.type_ahead || page.type_ahead->frame + 1 != ui.frame_number()) return;
  const auto& events = ui.frame_events();
  // A waiting app event could switch the page or the tab, so the keys might be meant for something
  // else by the time it is handled.
  if (events.empty() || !app.state.events.empty() || page.tabs.empty() || page.active >= page.tabs.size()) return;
  const TerminalsPage::TypeAhead ahead = *page.type_ahead;
  TerminalTab& tab = page.tabs[page.active];
  TerminalPane* pane = focused_pane(tab);
  // The permission described the last frame. The pane may have lost the focus or its shell may
  // have ended since then, so these points are tested again.
  if (!pane || pane->id != ahead.pane || tab.broadcast || pane->session.status().state != ShellState::running) return;
  // The keyboard where the last frame left it: no menu or dialog opened
  // after the pane took it, and no field holds it.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.OpenPopupStack.Size > 0 || g.NavId != ahead.grid || (g.ActiveId != 0 && g.ActiveId != ahead.grid)) return;
  bool alternate = false;
  {
    std::lock_guard lock(pane->session.session().terminal_mutex);
    alternate = pane->session.session().terminal.alternate_active();
  }
  // One event that is not plain typing holds back the whole frame. Sending the others first would
  // change their order relative to it.
  for (const auto& e : events)
    if (!plain_typing(e, alternate, tab.panes.size() >= 2)) return;
  type_into(ui, *pane, events, pane->selection && !pane->selecting && !pane->selected_text.empty());
  // Marks the frame's events as sent, so that terminals_page drops them when it runs later in the
  // same frame.
  page.typed_ahead = ui.frame_number();
}

}  // namespace quorvel::desktop
