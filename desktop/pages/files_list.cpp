// The chosen machine's folder: the toolbar (history, the path as crumbs or
// typed, the filter, hidden files, administrator), the list card with its
// sortable header and rows, and the keys that work the list.

#include <imgui.h>
#include <imgui_internal.h>

#include <SDL_keycode.h>
#include <fmt/format.h>

#include <cfloat>
#include <chrono>
#include <cmath>

#include "base/text.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/files/editor.hpp"
#include "desktop/files/file_names.hpp"
#include "desktop/files/remote_path.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/field_text.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop::files {

namespace {

namespace pa = page_action;

// The clipper, the scrolling to the cursor and the page step all count in this height, so a row
// has to take up exactly this much of the layout.
constexpr float row_height = 32;
// How long a folder may take to open before the spinner shows.
constexpr auto slow_spinner_after = std::chrono::milliseconds(300);

// True only for a click while enabled, so a caller can push its action straight from the result.
// The tooltip is also the name the item is recorded under: changing the one changes the other.
bool icon_action(Icon icon, const char* tooltip, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = icon_only_button(icon, tooltip);
  record_item(tooltip, true);
  ImGui::EndDisabled();
  return clicked && enabled;
}

// Shows the folder's path as crumbs and drops the outermost ones when they do not fit. Going to a
// folder is put into `actions` rather than done here, as `pane` is still read for the rest of the
// frame.
void crumbs(FilesPage& page, FolderPane& pane, float width, std::vector<PageAction>& actions) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  auto* draw = ImGui::GetWindowDrawList();
  const bool clicked = ImGui::InvisibleButton("##path-box", {width, 32});
  const bool hovered = ImGui::IsItemHovered();
  draw->AddRectFilled(at, {at.x + width, at.y + 32}, u32(colour::dark), 7);
  draw->AddRect(at, {at.x + width, at.y + 32}, u32(hovered ? colour::hover : colour::border), 7);
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    ImGui::SetTooltip("Click to type a path (Ctrl+L)");
  }
  if (clicked) {
    // The toolbar draws the typed field in place of the crumbs while typed_path is set; this frame
    // has already chosen the crumbs, so the field comes with the next. Clearing the flag makes
    // that field ask for the keyboard.
    page.typed_path = pane.path;
    page.typed_path_focused = false;
  }
  const auto list = path_crumbs(pane.path);
  // A path that gives no crumbs is shown as it stands. Returning here also guards the code below,
  // which takes list.back() and size() - 1.
  if (list.empty()) {
    want_glyphs_of(pane.path);
    draw->AddText({at.x + 12, at.y + 9}, u32(colour::muted), pane.path.c_str());
    return;
  }
  // From the current folder leftwards, as many crumbs as fit.
  const float inner = width - 16;
  // The current folder is kept whatever its width: the loop starts at its index and can only take
  // in folders above it.
  float running = ImGui::CalcTextSize(list.back().first.c_str()).x + 12;
  std::size_t first = list.size() - 1;
  while (first > 0) {
    // A folder above counts with its text up to 160, 12 of padding and a gap of 10. While others
    // would still be left out, 38 stay reserved for the button that lists them. With a width of
    // 300, inner is 284: a current folder of 60 takes 72, a parent of 50 brings that to 144, and
    // one of 100 would need 266, which is more than 246 and so fits only as the outermost crumb.
    const float w = std::min(ImGui::CalcTextSize(list[first - 1].first.c_str()).x, 160.f) + 22;
    if (running + w > inner - (first - 1 > 0 ? 38 : 0)) break;
    running += w;
    --first;
  }
  ImGui::SetCursorScreenPos({at.x + 6, at.y + 4});
  if (first > 0) {
    if (ImGui::Button("\u2026##more", {26, 24})) ImGui::OpenPopup("##more-crumbs");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Folders above");
    if (ImGui::BeginPopup("##more-crumbs")) {
      // Counts down, so the nearest folder comes first: with `first` at 3 the menu lists crumbs 2,
      // 1 and 0. The test comes before the decrement, which ends the loop at 0 before the unsigned
      // index could wrap.
      for (std::size_t i = first; i-- > 0;)
        if (ImGui::Selectable(list[i].first.c_str())) actions.push_back(pa::GoTo{list[i].second});
      ImGui::EndPopup();
    }
    ImGui::SameLine(0, 10);
  }
  for (std::size_t i = first; i < list.size(); ++i) {
    // The buttons all have the same label, so the index is what keeps their ids apart.
    ImGui::PushID(static_cast<int>(i));
    const bool last = i + 1 == list.size();
    const ImVec2 size = ImGui::CalcTextSize(list[i].first.c_str());
    const ImVec2 c = ImGui::GetCursorScreenPos();
    if (ImGui::InvisibleButton("##crumb", {std::min(size.x, last ? inner : 160.f) + 12, 24}))
      actions.push_back(pa::GoTo{list[i].second});
    record_item(list[i].first, true);
    if (ImGui::IsItemHovered()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      draw->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), u32(colour::hover), 5);
    }
    ImGui::PushFont(last ? ui_fonts().semibold14 : ui_fonts().body);
    draw->AddText({c.x + 6, c.y + 12 - ImGui::GetTextLineHeight() / 2}, u32(last ? colour::text : colour::muted),
                  list[i].first.c_str());
    ImGui::PopFont();
    if (!last) {
      const float x = ImGui::GetItemRectMax().x, y = c.y + 12;
      draw->AddPolyline(std::array<ImVec2, 3>{ImVec2{x + 3.5f, y - 3.5f}, {x + 7, y}, {x + 3.5f, y + 3.5f}}.data(), 3,
                        IM_COL32(91, 97, 107, 153), 0, 1.2f);
      ImGui::SameLine(0, 10);
    }
    ImGui::PopID();
  }
  // An empty item at the box's right edge ends the line there, so the toolbar's next SameLine goes
  // on beside the box however many crumbs were drawn.
  ImGui::SetCursorScreenPos({at.x + width, at.y});
  ImGui::Dummy({0, 32});
}

void sort_cell(const char* label, SortColumn column, bool right, float left, float right_edge, float top,
               const ViewOptions& view, std::vector<PageAction>& actions) {
  // The cell is as wide as its text: a right-aligned label ends at right_edge, any other starts at
  // `left` and ignores right_edge. The label is also the button's id, so two columns cannot share
  // one.
  ImGui::PushFont(ui_fonts().semibold12);
  const ImVec2 size = ImGui::CalcTextSize(label);
  const float x = right ? right_edge - size.x : left;
  ImGui::SetCursorScreenPos({x, top + 16 - size.y / 2});
  if (ImGui::InvisibleButton(label, size)) actions.push_back(pa::SortBy{column});
  record_item(label, true);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  auto* draw = ImGui::GetWindowDrawList();
  const bool current = view.column == column;
  draw->AddText({x, top + 16 - size.y / 2}, u32(current ? colour::text : colour::muted), label);
  ImGui::PopFont();
  // The arrow goes on the inner side of a right-aligned label and after a left-aligned one, so the
  // text keeps its column's edge whether or not the list is sorted by it.
  if (current) {
    const float cx = right ? x - 11 : x + size.x + 11;
    paint_icon(draw, {cx - 6, top + 10}, {cx + 6, top + 22}, view.descending ? Icon::chevron_down : Icon::chevron_up,
               u32(colour::accent));
  }
}

// The columns hang on the right edge by the same distances file_row uses: sizes end 158 before it,
// times start 132 before it, and names start 42 from the left. Change them in both places.
void column_header(const ViewOptions& view, std::vector<PageAction>& actions) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float x1 = at.x + ImGui::GetContentRegionAvail().x;
  sort_cell("Name", SortColumn::name, false, at.x + 42, x1 - 258, at.y, view, actions);
  sort_cell("Size", SortColumn::size, true, x1 - 250, x1 - 158, at.y, view, actions);
  sort_cell("Modified", SortColumn::modified, false, x1 - 132, x1, at.y, view, actions);
  ImGui::GetWindowDrawList()->AddLine({at.x, at.y + 31.5f}, {x1, at.y + 31.5f}, u32(colour::border));
  ImGui::SetCursorScreenPos({at.x, at.y + 32});
}

// Milliseconds since the epoch by the wall clock, to compare with the times of files. A clock set
// before the epoch gives 0 rather than a huge unsigned number.
std::uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// One entry of a file menu: greyed and inert when not enabled.
bool menu_entry(Icon icon, const char* label, bool enabled, Rgba text = colour::text) {
  ImGui::BeginDisabled(!enabled);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The "##" hides the label, so the toolkit supplies the highlight and the click while icon and
  // text are painted over it below. The id still comes from the label, so one menu cannot hold two
  // entries of the same name.
  const bool clicked = ImGui::Selectable((std::string("##") + label).c_str(), false, 0, {0, 26});
  record_item(label, enabled);
  auto* draw = ImGui::GetWindowDrawList();
  const ImU32 ink = u32(enabled ? text : colour::muted);
  paint_icon(draw, {at.x + 2, at.y + 5}, {at.x + 18, at.y + 21}, icon, ink);
  draw->AddText({at.x + 26, at.y + 13 - ImGui::GetTextLineHeight() / 2}, ink, label);
  ImGui::EndDisabled();
  return clicked && enabled;
}

// The menu of a row: what can be done with the selection it belongs to.
void file_menu(const ListingView& view, const ListEntry& row, const std::string& path, bool changes_allowed,
               std::vector<PageAction>& actions) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 2});
  // An empty item gives the popup its width: the labels of the entries are hidden from the layout
  // and would not widen it.
  ImGui::Dummy({200, 0});
  // file_row opens this menu only on a row that is part of the selection, selecting it first if
  // need be. A single selected entry is therefore the row itself, which lets the entries below
  // speak of `row` and `path`.
  const bool one = view.selected_files + view.selected_folders == 1;
  if (one) {
    // Folders, links and files with a text name can be opened. Any other file is offered as text
    // instead, which pushes Edit and not Open.
    const bool opens = row.kind != proto::FileKind::File || is_text_name(row.name);
    if (opens) {
      if (menu_entry(row.is_folder() ? Icon::folder : Icon::page, "Open", true)) actions.push_back(pa::Open{});
    } else if (menu_entry(Icon::page, "Open as text", true)) {
      actions.push_back(pa::Edit{});
    }
  }
  // The count is tested before menu_entry runs, so a selection of folders alone leaves the entry
  // out instead of greying it.
  if (view.selected_files > 0 && menu_entry(Icon::download, "Download\u2026", true)) actions.push_back(pa::Download{});
  ImGui::Separator();
  if (one && menu_entry(Icon::edit, "Rename\u2026", changes_allowed)) actions.push_back(pa::Rename{});
  if (menu_entry(Icon::forward, "Move to\u2026", changes_allowed)) actions.push_back(pa::Move{});
  if (menu_entry(Icon::trash, "Delete\u2026", changes_allowed, colour::error)) actions.push_back(pa::Delete{});
  ImGui::Separator();
  new_item_menu(changes_allowed, actions);
  if (one) {
    ImGui::Separator();
    if (menu_entry(Icon::copy, "Copy path", true)) copy_to_clipboard(ImGui::GetID("##copy-path"), path);
  }
  ImGui::PopStyleVar();
}

// The menu of the list's background.
void file_list_menu(bool changes_allowed, std::vector<PageAction>& actions) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 2});
  ImGui::Dummy({200, 0});
  new_item_menu(changes_allowed, actions);
  if (menu_entry(Icon::upload, "Upload\u2026", changes_allowed)) actions.push_back(pa::Upload{});
  ImGui::Separator();
  if (menu_entry(Icon::refresh, "Refresh", true)) actions.push_back(pa::Refresh{});
  ImGui::PopStyleVar();
}

// Draws one entry and turns clicks on it into changes of the selection. `entry` is its index in
// view.entries, not its place on screen; view.cursor and view.selected count the same way. An
// inert row, of a folder about to be replaced, is still painted but changes no selection and has
// no menu or tooltip.
void file_row(FolderPane& pane, std::size_t entry, bool inert, bool changes_allowed, std::vector<PageAction>& actions) {
  auto& view = *pane.view;
  const auto& e = view.entries[entry];
  const std::string shown = shown_file_name(e.name);
  // The id follows the entry and not its place in the list, so a row that the filter moves up or
  // down keeps its identity.
  ImGui::PushID(static_cast<int>(entry));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float x1 = at.x + width;
  const bool clicked = ImGui::InvisibleButton("##row", {width, row_height});
  // A click on an entry, with either button, gives the list the keyboard
  // rather than leaving it on the row's own button.
  if (ImGui::IsItemHovered() && (ImGui::IsMouseClicked(ImGuiMouseButton_Left) ||
                                 ImGui::IsMouseClicked(ImGuiMouseButton_Right)))
    focus_files_list();
  if (inert)
    want_glyphs_of(shown);
  else
    record_item(shown, true);
  const bool hovered = ImGui::IsItemHovered();
  // Taken once in the row's id scope and used for asking, opening and beginning the popup. The
  // three have to agree, or the menu would be opened under one id and looked for under another.
  const ImGuiID menu_id = ImGui::GetID("##row-menu");
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 bg0{at.x + 4, at.y + 1}, bg1{x1 - 4, at.y + row_height - 1};
  if (view.selected[entry])
    draw->AddRectFilled(bg0, bg1, IM_COL32(13, 31, 27, 36), 7);
  else if (hovered || ImGui::IsPopupOpen(menu_id, 0))
    draw->AddRectFilled(bg0, bg1, u32(colour::hover), 7);
  if (view.cursor == entry) draw->AddRect(bg0, bg1, IM_COL32(52, 123, 106, 140), 7);
  // The link is tested first, so it keeps its own icon even where is_folder() holds for it.
  const Icon icon = e.kind == proto::FileKind::Symlink ? Icon::open_outside : e.is_folder() ? Icon::folder : Icon::page;
  paint_icon(draw, {at.x + 14, at.y + 7}, {at.x + 32, at.y + 25}, icon,
             u32(e.kind == proto::FileKind::Dir ? colour::accent : colour::muted));
  const float mid = at.y + row_height / 2;
  // A name that may be another's on the machine says so after it.
  const bool uncertain = listed_path_uncertain(pane.path) || listed_path_uncertain(e.name);
  const float mark_width = uncertain ? ImGui::CalcTextSize(uncertain_name_mark.data()).x + 12 : 0;
  // The name gets the room between its start and the size column, less that of the mark. In a row
  // 800 wide this is 800 - 258 - 14 - 42 = 486, or 426 with a mark_width of 60. The lower bound of
  // 40 keeps the width positive in a narrow window.
  const float name_width = std::max(40.f, x1 - 258 - 14 - (at.x + 42) - mark_width);
  const float text_width = ImGui::CalcTextSize(shown.c_str()).x;
  const bool cut = text_width > name_width;
  ImGui::RenderTextEllipsis(draw, {at.x + 42, mid - ImGui::GetTextLineHeight() / 2},
                            {at.x + 42 + name_width, at.y + row_height}, at.x + 42 + name_width, at.x + 42 + name_width,
                            shown.c_str(), nullptr, nullptr);
  if (uncertain) {
    // The mark follows the end of the name as drawn: the text's own width when it fits, the width
    // it was cut to otherwise.
    draw->AddText({at.x + 42 + std::min(text_width, name_width) + 12, mid - ImGui::GetTextLineHeight() / 2},
                  u32(colour::warning), uncertain_name_mark.data());
    if (!inert) record_item(uncertain_name_mark, false);
  }
  ImGui::PushFont(ui_fonts().text13);
  if (e.kind == proto::FileKind::File) {
    const std::string size = byte_size_text(e.size);
    const float w = ImGui::CalcTextSize(size.c_str()).x;
    draw->AddText({x1 - 158 - w, mid - ImGui::GetTextLineHeight() / 2}, u32(colour::muted), size.c_str());
  }
  if (e.modified) {
    const std::uint64_t now = now_ms();
    const std::uint64_t m = *e.modified;
    // A time ahead of this computer's clock counts as age 0, since the unsigned subtraction would
    // wrap to an enormous age.
    const std::uint64_t age = m > now ? 0 : now - m;
    // Less than 24 hours old is told relative to now, anything older as a date. A file's time may
    // run ahead by up to a minute and still count as recent: 30 seconds ahead goes to time_ago,
    // two minutes ahead is shown as a date.
    const std::string when = age > 86'399'999 || m > now + 60'000 ? format_file_time(m, false) : time_ago(m, now);
    draw->AddText({x1 - 132, mid - ImGui::GetTextLineHeight() / 2}, u32(colour::muted), when.c_str());
  }
  ImGui::PopFont();
  // One tooltip at most, the first that applies: the full time over the date column, the doubt
  // about the name, the whole name if it was cut, then the note on links. Without a known time the
  // date column falls through to the others.
  if (hovered && !inert) {
    if (e.modified && ImGui::GetIO().MousePos.x >= x1 - 132)
      ImGui::SetTooltip("%s", format_file_time(*e.modified, true).c_str());
    else if (uncertain)
      solid_tooltip([&] {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
        ImGui::TextUnformatted(
            uncertain_name_text(listed_path_uncertain(pane.path) ? pane.path : e.name, pane.target.name).c_str());
        ImGui::PopTextWrapPos();
      });
    else if (cut)
      ImGui::SetTooltip("%s", shown.c_str());
    else if (e.kind == proto::FileKind::Symlink)
      ImGui::SetTooltip("A link to another file or folder");
  }
  if (!inert) {
    const auto& io = ImGui::GetIO();
    // The double click is noticed on the second press, while `clicked` comes with a release.
    // Selecting the row first makes Open act on it alone, even when Ctrl on the first click had
    // just taken it out of the selection.
    if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      select_only(view, entry);
      actions.push_back(pa::Open{});
    } else if (clicked) {
      // Shift wins when Ctrl is held as well.
      if (io.KeyShift)
        select_range_to(view, entry);
      else if (io.KeyCtrl || io.KeySuper)
        toggle_selected(view, entry);
      else
        select_only(view, entry);
    }
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
      // A right click inside the selection keeps it, so the menu is for all of it; on any other
      // row the selection moves there first.
      if (!view.selected[entry]) select_only(view, entry);
      ImGui::OpenPopupEx(menu_id);
    }
    if (ImGui::BeginPopupEx(menu_id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                         ImGuiWindowFlags_NoSavedSettings)) {
      file_menu(view, e, join_remote_path(pane.path, e.name), changes_allowed, actions);
      ImGui::EndPopup();
    }
  }
  ImGui::PopID();
}

void show_empty_folder(FilesPage& page, FolderPane& pane, const MachineChoice& machine,
                       std::vector<PageAction>& actions) {
  // Trimmed, so a filter of nothing but spaces is not blamed for the empty list. The order of the
  // cases matters: a filter comes first, then a folder with no entries or with hidden ones already
  // shown. What remains is a folder whose entries are all hidden, which is why their total is the
  // number named.
  const std::string filter(trim(pane.filter));
  if (!filter.empty()) {
    empty_state(Icon::search, fmt::format("Nothing here contains \u201c{}\u201d", filter),
                "The filter looks at names in this folder only.", [&] {
                  if (plain_button(std::nullopt, "Clear filter")) {
                    pane.filter.clear();
                    actions.push_back(pa::FilterChanged{});
                  }
                });
  } else if (page.view.show_hidden || pane.view->entries.empty()) {
    empty_state(Icon::folder, "This folder is empty",
                machine.can_write ? "Drag files onto the window to upload them here." : "");
  } else {
    const auto n = pane.view->entries.size();
    empty_state(Icon::eye_off,
                n == 1 ? std::string("Only a hidden file here") : fmt::format("Only {} hidden files here", n),
                "Names that start with a dot and unfinished uploads are hidden.", [&] {
                  if (plain_button(std::nullopt, "Show hidden files")) actions.push_back(pa::ToggleHidden{});
                });
  }
}

Icon remedy_icon(Remedy r) {
  switch (r) {
    case Remedy::access:
      return Icon::blocked;
    case Remedy::administrator:
    case Remedy::admin_password:
    case Remedy::no_administrator:
      return Icon::shield;
    case Remedy::missing:
      return Icon::search;
    case Remedy::unreachable:
      return Icon::warning;
    default:
      return Icon::warning;
  }
}

// The folder problem's ways out: the administrator (accent), the folder
// above (accent unless the administrator comes first), and trying again,
// which waits while a listing runs.
void folder_problem_buttons(bool administrator, bool parent, bool busy, std::vector<PageAction>& actions) {
  if (administrator) {
    if (accent_button(Icon::shield, "Open as administrator")) actions.push_back(pa::Administrator{true});
    ImGui::SameLine();
  }
  if (parent) {
    if (icon_button(Icon::up, "Open parent folder", administrator ? plain_colours : accent_colours))
      actions.push_back(pa::Up{});
    ImGui::SameLine();
  }
  ImGui::BeginDisabled(busy);
  if (plain_button(std::nullopt, "Try again")) actions.push_back(pa::Refresh{});
  ImGui::EndDisabled();
}

// Where the list would be, when the folder cannot be shown: the problem,
// its hint and the ways out that fit it. The folder above is no way out of
// a refusal of the rules or of a machine that does not answer.
void folder_problem_view(const FolderPane& pane, const MachineChoice& machine, std::vector<PageAction>& actions) {
  const auto& problem = *pane.error;
  // A path with nothing above it gets no button either, as parent_remote_path then has no value.
  const bool parent = problem.remedy != Remedy::access && problem.remedy != Remedy::unreachable &&
                      parent_remote_path(pane.path).has_value();
  // Offered for this one remedy, not for the other two with the shield icon, and not when the
  // target already carries a password, as the same step would lead back here.
  const bool administrator =
      machine.can_admin && !pane.target.admin_password && problem.remedy == Remedy::administrator;
  empty_state(remedy_icon(problem.remedy), problem.title, problem.hint,
              [&] { folder_problem_buttons(administrator, parent, pane.job.has_value(), actions); });
}

}  // namespace

// The flag in New tells the two apart: true for a folder, false for a file. Both the row's menu
// and the background's menu take their entries from here.
void new_item_menu(bool enabled, std::vector<PageAction>& actions) {
  if (menu_entry(Icon::folder, "New folder\u2026", enabled)) actions.push_back(pa::New{true});
  if (menu_entry(Icon::page, "New text file\u2026", enabled)) actions.push_back(pa::New{false});
}

void macos_permission_hint(ImVec2 min, ImVec2 max, const MachineChoice& machine, float seconds) {
  if (!machine.is_macos) return;
  // At 1.25 seconds the next frame is asked for in 1751 ms. The extra millisecond makes up for the
  // cast rounding down, which could otherwise bring a frame just short of the limit, with nothing
  // to show yet.
  constexpr float after_secs = 3;
  if (seconds < after_secs) {
    // Shown on time without input: a frame when it is due.
    repaint_after(std::chrono::milliseconds(static_cast<int>((after_secs - seconds) * 1000) + 1));
    return;
  }
  const std::string text = fmt::format(
      "{0} may be asking on its own screen whether quorveld may open this folder. macOS accepts the answer only "
      "there: somebody has to click Allow, once. To allow every folder at once, open Quorvel on {0}, then Network, "
      "This computer, Remote access.",
      machine.name);
  ImFont* font = ui_fonts().body ? ui_fonts().body : ImGui::GetFont();
  // Leaves 30 on either side and stops at 520. The same wrap goes into measuring and drawing; if
  // they differed, the box would not fit its text.
  const float wrap = std::min(max.x - min.x - 60, 520.f);
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, text.c_str());
  // The text starts 40 below the centre and its box 10 above that, which clears the spinner of
  // loading_overlay, reaching 14 below the centre.
  const ImVec2 at{(min.x + max.x - size.x) / 2, (min.y + max.y) / 2 + 40};
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled({at.x - 14, at.y - 10}, {at.x + size.x + 14, at.y + size.y + 10}, u32(colour::hover), 7);
  draw->AddText(font, font->FontSize, at, u32(colour::text), text.c_str(), nullptr, wrap);
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(size);
  record_item(text, false);
}

void files_toolbar(FilesPage& page, FolderPane& pane, const MachineChoice& machine, std::vector<PageAction>& actions) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {2, 2});
  if (icon_action(Icon::back, "Back (Alt+Left)", !pane.back.empty())) actions.push_back(pa::Back{});
  ImGui::SameLine();
  if (icon_action(Icon::forward, "Forward (Alt+Right)", !pane.forward.empty())) actions.push_back(pa::Forward{});
  ImGui::SameLine();
  if (icon_action(Icon::up, "Up one folder (Backspace)", parent_remote_path(pane.path).has_value()))
    actions.push_back(pa::Up{});
  ImGui::SameLine();
  if (icon_action(Icon::refresh, "Refresh (F5)", true)) actions.push_back(pa::Refresh{});
  ImGui::SameLine(0, 6);
  const bool admin_on = pane.target.admin_password.has_value();
  // A pane that already runs as administrator keeps the button even if the machine no longer
  // offers it, so there is a way back.
  const bool admin_toggleable = machine.can_admin || admin_on;
  const float w = ImGui::GetContentRegionAvail().x;
  const float filter_width = std::clamp(0.28f * w, 130.f, 220.f);
  // Room after the path box: the filter and its spaces, the hidden-files
  // and new-folder buttons, and the administrator toggle when offered.
  const float path_width = std::max(60.f, w - filter_width - 6 - 4 - 2 * 30 - (admin_toggleable ? 30 : 0));
  if (page.typed_path) {
    // The whole path is selected as the field takes the focus, so typing
    // replaces it.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {10, 7});
    ImGui::SetNextItemWidth(path_width);
    if (!page.typed_path_focused) ImGui::SetKeyboardFocusHere();
    const bool submitted =
        input_text("##typed-path", *page.typed_path,
                   {.hint = "Path, such as /var/log",
                    .flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll})
            .returned;
    record_item("Path, such as /var/log", true);
    ImGui::PopStyleVar();
    // Focus asked for in one frame may arrive in the next, so the first frame must not take the
    // inactive field for an abandoned one. After that, losing the focus ends the typing: Enter
    // sends the path, anything else drops it. The text goes into the action before the reset
    // destroys it.
    if (!page.typed_path_focused) {
      page.typed_path_focused = true;
    } else if (!ImGui::IsItemActive()) {
      if (submitted) actions.push_back(pa::GoToTyped{*page.typed_path});
      page.typed_path.reset();
    }
  } else {
    crumbs(page, pane, path_width, actions);
  }
  ImGui::SameLine(0, 6);
  ImGui::PushItemWidth(filter_width);
  if (text_field("##pane-filter", pane.filter, "Type to filter").changed) actions.push_back(pa::FilterChanged{});
  ImGui::PopItemWidth();
  ImGui::SameLine(0, 4);
  const char* hidden_tip = page.view.show_hidden ? "Hide hidden files (Ctrl+H)" : "Show hidden files (Ctrl+H)";
  if (icon_action(page.view.show_hidden ? Icon::eye : Icon::eye_off, hidden_tip, true))
    actions.push_back(pa::ToggleHidden{});
  ImGui::SameLine();
  // Needs a listing on screen and no other folder on its way, so the new folder lands in the one
  // the person is looking at.
  if (icon_action(Icon::add, "New folder (Ctrl+Shift+N)", machine.can_write && pane.view && !pane.new_folder))
    actions.push_back(pa::New{true});
  if (admin_toggleable) {
    ImGui::SameLine();
    const bool enabled = machine.online && !pane.job;
    if (icon_action(Icon::shield, admin_on ? "Stop being administrator" : "Open as administrator", enabled))
      actions.push_back(pa::Administrator{!admin_on});
    // Painted over the button's own shield, to show in the warning colour that the mode is on.
    if (admin_on) {
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      paint_icon(ImGui::GetWindowDrawList(), {a.x + 6, a.y + 6}, {b.x - 6, b.y - 6}, Icon::shield,
                 u32(colour::warning));
    }
  }
  ImGui::PopStyleVar();
}

namespace {

// The window the list's widget was last made in, by its id, and the last
// frame in which the list held the keyboard when its widget was made, with
// the toolkit context they belong to: a window is found again in the
// current context each time, as a test or the app may have made a new one
// since, freeing the windows of the old.
struct ListWindow {
  // Compared but not followed, so it may be left pointing to a context that is gone.
  const ImGuiContext* context = nullptr;
  ImGuiID id = 0;
  // -1 stands for not held. It matches no previous frame, as the toolkit counts its first frame as
  // 1.
  int held_in_frame = -1;
};
// Shared by the functions below; reach it through list_here(), which forgets what belonged to
// another context.
ListWindow list_seen;

ListWindow& list_here() {
  if (list_seen.context != GImGui) list_seen = ListWindow{GImGui};
  return list_seen;
}

// Null until the list has been drawn in this context, so callers have to expect that.
ImGuiWindow* list_window() {
  const ImGuiID id = list_here().id;
  return id != 0 ? ImGui::FindWindowByID(id) : nullptr;
}

// The list's card or a window inside it (the rows scroll in one).
bool within_list(const ImGuiWindow* window) {
  // Climbs from the window through its parents. Without a list or without a window the loop does
  // not run and the answer is no.
  const ImGuiWindow* list = list_window();
  for (; window && list; window = window->ParentWindow)
    if (window == list) return true;
  return false;
}

// The widget that holds the keyboard, 0 for none. Escape takes the focus
// out of a window of the list onto that window, which is the list still.
ImGuiID keyboard_holder() {
  const ImGuiContext& g = *GImGui;
  // A text field being typed in comes before the navigation focus, which may still be on another
  // widget.
  if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) return g.ActiveId;
  if (g.NavId == 0) return 0;
  // The list is asked about before the highlight is: focus_files_list turns the highlight off, and
  // the last line would then report no holder at all.
  if (g.NavId == files_list_id()) return g.NavId;
  for (const ImGuiWindow* w : g.Windows)
    if (w->ChildId == g.NavId && within_list(w)) return files_list_id();
  // Focus that is not highlighted, as after a mouse click, does not count as holding the keyboard.
  return g.NavDisableHighlight ? 0 : g.NavId;
}

}  // namespace

// Hashed from fixed names and not from the current id stack, so the id is the same inside the
// list's windows, in a row's scope and from outside the list.
ImGuiID files_list_id() { return ImHashStr("list", 0, ImHashStr("files-page")); }

bool files_list_focused(std::optional<ImGuiID> other) {
  const ImGuiID holder = keyboard_holder();
  // With no holder the list has the keys by default, unless the caller names another widget to
  // count beside it. With a holder, that has to be the list or the widget named.
  if (holder == 0) return !other;
  return holder == files_list_id() || (other && holder == *other);
}

void keep_arrows_in_files_list() {
  // Call it once a frame, while the list's widget is being made: a second call would find this
  // frame's number noted and not the previous one's. The toolkit's own arrow movement is cancelled
  // only if the list held the keyboard in the last frame too, so a move that has just brought the
  // focus here is left alone.
  ImGuiContext& g = *GImGui;
  const bool holds = g.NavId == files_list_id();
  int& held_in_frame = list_here().held_in_frame;
  const bool held = held_in_frame == g.FrameCount - 1;
  held_in_frame = holds ? g.FrameCount : -1;
  if (!holds || !held || g.NavMoveDir == ImGuiDir_None) return;
  ImGui::NavMoveRequestCancel();
}

void focus_files_list() {
  // Called from a row while that row is being drawn. Before the list has been made once there is
  // no window to focus, and nothing happens.
  ImGuiWindow* list = list_window();
  if (!list) return;
  // From a row, in the rows' own window: the toolkit gives the keyboard
  // to the window clicked in at the end of the frame.
  ImGuiWindow* current = GImGui->CurrentWindow;
  ImGui::SetFocusID(files_list_id(), within_list(current) ? current : list);
  // Keeps the toolkit from drawing its focus frame around the whole card after a click.
  ImGui::GetCurrentContext()->NavDisableHighlight = true;
  // The frame just noted is forgotten, so the list counts as newly focused and
  // keep_arrows_in_files_list starts over.
  list_here().held_in_frame = -1;
}

void file_list_area(FilesPage& page, FolderPane& pane, const MachineChoice& machine, std::vector<PageAction>& actions) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // The transfer panel takes its height, and a gap, from the bottom of the list; with no panel the
  // list has all of it.
  if (const float panel = transfer_panel_height(page); panel > 0) avail.y -= panel + points(6);
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 end{at.x + avail.x, at.y + std::max(avail.y, 64.f)};
  draw->AddRectFilled(at, end, u32(colour::card), 10);
  draw->AddRect(at, end, u32(colour::border), 10);
  ImGui::BeginChild("##files-list", {avail.x, std::max(avail.y, 64.f)}, false, ImGuiWindowFlags_NoScrollbar);
  // The card is one widget that holds the keyboard for the list's keys.
  ImGuiWindow* list = ImGui::GetCurrentWindow();
  // Noted before any row is drawn, as focus_files_list finds the window by this id when a row is
  // clicked.
  list_here().id = list->ID;
  ImGui::ItemAdd(list->Rect(), files_list_id());
  keep_arrows_in_files_list();
  // The wait is timed only while one folder is on screen and another is opening. In any other
  // state the next wait starts from zero.
  if (!pane.view || !pane.new_folder) page.slow_since.reset();
  const ImVec2 area_end{at.x + avail.x, at.y + avail.y};
  // The spinner while a folder is being opened, with the hint of a macOS
  // machine that may be asking on its own screen.
  const auto loading_overlay = [&] {
    macos_permission_hint(at, area_end, machine, listing_elapsed(pane));
    const ImVec2 c{std::round((at.x + avail.x / 2) * 32) / 32, std::round((at.y + avail.y / 2) * 32) / 32};
    ImGui::SetCursorScreenPos({c.x - 14, c.y - 14});
    spinner(28);
    repaint_after(std::chrono::milliseconds(50));
  };
  // An error comes before a listing that is still held, and an attempt under way comes before the
  // error, so trying again replaces the problem with the spinner.
  if (pane.error) {
    if (pane.new_folder)
      loading_overlay();
    else
      folder_problem_view(pane, machine, actions);
  } else if (!pane.view) {
    loading_overlay();
  } else {
    auto& view = *pane.view;
    // Nothing may be changed while another folder opens: the rows on screen are those of the
    // folder being left.
    const bool changes_allowed = machine.online && machine.can_write && !pane.new_folder;
    // A click beside the rows clears the selection; the secondary button
    // opens the background's menu there. A click in a row's menu is the
    // menu's: cleared under it, the selection would take the entries that
    // need one out of the menu, and the click would land on the entry that
    // moved up in their place.
    const bool beside_rows =
        ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_NoPopupHierarchy) &&
        !ImGui::IsAnyItemHovered();
    if (!pane.new_folder && beside_rows &&
        (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right)))
      clear_selection(view);
    // Comes after the clearing above, so the background's menu opens with nothing selected. While
    // a folder opens the menu still comes up, with its changing entries greyed.
    if (beside_rows && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("##list-menu");
    if (ImGui::BeginPopup("##list-menu")) {
      file_list_menu(changes_allowed, actions);
      ImGui::EndPopup();
    }
    ImGui::SetCursorScreenPos({at.x + 4, at.y + 2});
    ImGui::BeginGroup();
    ImGui::PushItemWidth(avail.x - 8);
    ImGui::Dummy({avail.x - 8, 0});
    ImGui::SetCursorScreenPos({at.x + 4, at.y + 2});
    column_header(page.view, actions);
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    if (view.visible.empty()) {
      show_empty_folder(page, pane, machine, actions);
    } else {
      // Dims the folder being left. Actions are collected and not carried out here, so new_folder
      // is the same at the matching pop below, as the style stack requires.
      if (pane.new_folder) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.45f);
      ImGui::SetCursorScreenPos({at.x + 4, at.y + 36});
      ImGui::BeginChild("entries", {avail.x - 8, std::max(64.f, avail.y - 40)}, false);
      // Both requests are spent by reading them. The cursor's comes second, so it decides when
      // both are set.
      if (std::exchange(pane.scroll_to_top, false)) ImGui::SetScrollY(0);
      if (std::exchange(pane.scroll_to_cursor, false) && view.cursor)
        if (auto pos = view.position_of(*view.cursor)) {
          // Scrolls just far enough to show the whole row. With 400 of height and no scroll yet,
          // position 20 spans 640 to 672, so the scroll becomes 272 and the row sits at the bottom
          // edge; a row already in view moves nothing.
          const float top = *pos * row_height, bottom = top + row_height;
          if (top < ImGui::GetScrollY())
            ImGui::SetScrollY(top);
          else if (bottom > ImGui::GetScrollY() + ImGui::GetWindowHeight())
            ImGui::SetScrollY(bottom - ImGui::GetWindowHeight());
        }
      // The clipper places rows by row_height alone, so a gap between them would shift them from
      // where it and the scrolling above expect them.
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
      ImGuiListClipper clipper;
      // Rows outside the visible part are not drawn at all, which keeps a folder of thousands of
      // entries quick; nothing in file_row may count on running for every entry.
      clipper.Begin(static_cast<int>(view.visible.size()), row_height);
      while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
          file_row(pane, view.visible[static_cast<std::size_t>(i)], pane.new_folder, changes_allowed, actions);
      ImGui::PopStyleVar();
      ImGui::EndChild();
      if (pane.new_folder) ImGui::PopStyleVar();
    }
    // A folder that takes a while to open shows the spinner over the one
    // still on screen; a quick one never flickers it.
    if (pane.new_folder) {
      // Without input no frame would come by itself, so one is asked for when the delay ends.
      // After 120.4 ms the remaining 179.6 are cut to 179, and the one added brings the frame at
      // 180, past the limit.
      const auto now = std::chrono::steady_clock::now();
      if (!page.slow_since) page.slow_since = now;
      if (now - *page.slow_since >= slow_spinner_after)
        loading_overlay();
      else
        repaint_after(
            std::chrono::duration_cast<std::chrono::milliseconds>(slow_spinner_after - (now - *page.slow_since)) +
            std::chrono::milliseconds(1));
    }
  }
  ImGui::EndChild();
}

void file_list_keys(FilesPage& page, FolderPane& pane, UiContext& ui, bool list_focused,
                    std::vector<PageAction>& actions) {
  const bool editing = ImGui::IsAnyItemActive();
  // Taken once, so all keys of a frame are judged by the filter as it was at its start, even after
  // an Escape among them has cleared it.
  const bool filter_empty = pane.filter.empty();
  const float list_height = ImGui::GetContentRegionAvail().y;
  // Half the rows that fit: a height of 640 holds 20 and gives a step of 10. The lower bound of 1
  // lets the keys move the cursor in a very low window too.
  const std::int64_t page_step = std::max<std::int64_t>(1, static_cast<std::int64_t>(list_height / row_height * 0.5f));
  std::string typed;
  for (const auto& e : ui.frame_events()) {
    // The mouse buttons and the shortcuts down to F5 work without the list holding the keyboard;
    // the `continue` further down is what reserves the rest for it.
    if (e.kind == InputEvent::Kind::button && e.pressed && e.button == 3) actions.push_back(pa::Back{});
    if (e.kind == InputEvent::Kind::button && e.pressed && e.button == 4) actions.push_back(pa::Forward{});
    // Gathered over the whole frame and added to the filter once at the end. Text meant for an
    // active field is left to that field.
    if (e.kind == InputEvent::Kind::text && !editing) typed += e.text;
    if (e.kind != InputEvent::Kind::key || !e.pressed) continue;
    // Shift is not ruled out, so Shift with Delete works as Delete does.
    const bool plain = !e.alt && !e.ctrl && !e.command;
    const int k = e.key;
    if (e.alt && k == SDLK_LEFT)
      actions.push_back(pa::Back{});
    else if (e.alt && k == SDLK_RIGHT)
      actions.push_back(pa::Forward{});
    else if (e.alt && k == SDLK_UP)
      actions.push_back(pa::Up{});
    else if (e.ctrl && k == SDLK_h)
      actions.push_back(pa::ToggleHidden{});
    else if (e.ctrl && k == SDLK_l) {
      page.typed_path = pane.path;
      page.typed_path_focused = false;
    } else if ((e.ctrl && k == SDLK_r) || k == SDLK_F5)
      actions.push_back(pa::Refresh{});
    if (!list_focused) continue;
    // Moving the cursor only asks for the scrolling; file_list_area does it when it next draws the
    // rows. Shift is passed on for the selection, and without a listing nothing happens.
    auto move = [&](std::int64_t step) {
      if (!pane.view) return;
      move_cursor(*pane.view, step, e.shift);
      pane.scroll_to_cursor = true;
    };
    // Escape works in steps: it clears the filter first, and only with an empty filter the
    // selection.
    if (k == SDLK_ESCAPE && !filter_empty) {
      pane.filter.clear();
      actions.push_back(pa::FilterChanged{});
    } else if (k == SDLK_ESCAPE && pane.view) {
      // From here down, Backspace, Delete, Home, End and Ctrl+A wait for an empty filter, so while
      // it has text they neither leave the folder nor touch files or the selection.
      clear_selection(*pane.view);
    } else if (k == SDLK_BACKSPACE && e.command && filter_empty) {
      actions.push_back(pa::Delete{});
    } else if (k == SDLK_BACKSPACE && plain && filter_empty) {
      actions.push_back(pa::Up{});
    } else if ((k == SDLK_RETURN || k == SDLK_KP_ENTER) && plain) {
      actions.push_back(pa::Open{});
    } else if (k == SDLK_DELETE && plain && filter_empty) {
      actions.push_back(pa::Delete{});
    } else if (k == SDLK_n && e.ctrl && e.shift) {
      actions.push_back(pa::New{true});
    } else if (k == SDLK_F2 && plain) {
      actions.push_back(pa::Rename{});
    } else if (k == SDLK_DOWN && !e.alt) {
      // Alt is ruled out since Alt with Up has already pushed its own action above and would move
      // the cursor as well.
      move(1);
    } else if (k == SDLK_UP && !e.alt) {
      move(-1);
    } else if (k == SDLK_HOME && filter_empty) {
      move(-to_the_end);
    } else if (k == SDLK_END && filter_empty) {
      move(to_the_end);
    } else if (k == SDLK_PAGEUP) {
      move(-page_step);
    } else if (k == SDLK_PAGEDOWN) {
      move(page_step);
    } else if (k == SDLK_a && e.ctrl && filter_empty && pane.view) {
      select_all_visible(*pane.view);
    }
  }
  // A frame that brought only spaces adds nothing, so the space bar alone does not start a filter.
  // Otherwise the text is added untrimmed, with the spaces it has.
  if (!typed.empty() && !trim(typed).empty() && !editing) {
    pane.filter += typed;
    actions.push_back(pa::FilterChanged{});
  }
}

}  // namespace quorvel::desktop::files
