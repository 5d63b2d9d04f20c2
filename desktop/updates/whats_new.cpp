/*
 * Cuts release notes into sections and draws them in a modal window, one section at a time. In
 * each frame whats_new_window() reads the open section's index and the kept update notes from the
 * window's memory, parses the text afresh and writes back at most one change. The stored index
 * doubles as the open flag, so opening and closing come down to setting and removing it.
 */
#include "desktop/updates/whats_new.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/guide.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/window_memory.hpp"

namespace quorvel::desktop {

// Read by notes_sections() just as fetched notes are, so it has to keep to the same line marks.
// The space after \xB7 ends the hex escape: the b of build directly behind it would be read as
// another digit.
const std::string_view built_in_notes =
    "# Quorvel release notes\n"
    "\n"
    "What changed in each build, newest first.\n"
    "\n"
    "## 0.5.0-beta \xC2\xB7 build 314\n"
    "### New\n"
    "- The **Updates** page shows which version every machine and app runs, and updates them\n"
    "  from your own server, only with builds that Quorvel signed.\n"
    "- The app updates itself from your network, and shows what a new build brings.\n"
    "### Improved\n"
    "- A problem report leaves out the names of your devices and people that the app knows.\n"
    "### Fixed\n"
    "- A device that does not take updates from yours now says so in plain words.\n"
    "\n"
    "## 0.4 \xC2\xB7 builds 250 to 313\n"
    "### New\n"
    "- Ports of your machines open on this computer, and serial devices come along.\n"
    "- Screens of your machines show in the app.\n"
    "### Improved\n"
    "- Machines appear faster when the network has many of them.\n"
    "\n"
    "# Earlier history\n"
    "Kept for the record; not shown in the window.\n";

// Trims the ends, then drops backticks and pairs of asterisks wherever they stand, without looking
// for a closing mark. A single asterisk stays, so 2 * 3 is left alone.
std::string clean_note_text(std::string_view text) {
  std::string out;
  const std::string_view t = trim(text);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '`') continue;
    if (t[i] == '*' && i + 1 < t.size() && t[i + 1] == '*') {
      ++i;
      continue;
    }
    out += t[i];
  }
  return out;
}

std::vector<NotesSection> notes_sections(std::string_view notes) {
  std::vector<NotesSection> out;
  std::size_t at = 0;
  while (at < notes.size()) {
    std::size_t end = notes.find('\n', at);
    if (end == std::string_view::npos) end = notes.size();
    std::string_view line = notes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("# ")) {
      if (!out.empty()) break;
      continue;
    }
    if (line.starts_with("## ")) {
      out.push_back({std::string(trim(line.substr(3))), {}});
    } else if (out.empty()) {
      continue;
    } else if (line.starts_with("### ")) {
      out.back().parts.push_back({std::string(trim(line.substr(4))), {}});
    } else if (line.starts_with("- ")) {
      // An item that comes before its section's first part has no place to go and is dropped.
      if (!out.back().parts.empty()) out.back().parts.back().items.push_back(clean_note_text(line.substr(2)));
    } else if (line.starts_with("  ")) {
      // clean_note_text() trims the indent, so one space joins the lines: "updates them" and "
      // from your own server" become "updates them from your own server".
      if (!out.back().parts.empty() && !out.back().parts.back().items.empty())
        out.back().parts.back().items.back() += " " + clean_note_text(line);
    }
  }
  return out;
}

namespace {

ImGuiID section_key() { return ui_memory_key("whats-new"); }
ImGuiID notes_key() { return ui_memory_key("whats-new-update-notes"); }

void section_body(const NotesSection& section) {
  heading_label(section.title);
  for (const auto& part : section.parts) {
    vspace(8);
    // Goes by the exact title: Improved, like any other heading, takes the plain text colour.
    const Rgba ink = part.title == "New" ? colour::accent : part.title == "Fixed" ? colour::success : colour::text;
    ImGui::PushFont(ui_fonts().semibold14);
    coloured_label(part.title, ink);
    ImGui::PopFont();
    for (const auto& item : part.items) {
      coloured_label("\xE2\x80\xA2", ink);
      ImGui::SameLine();
      muted_label(item);
    }
  }
}

}  // namespace

std::optional<std::uint64_t> unpublished_notes_build(const std::optional<UpdateNotes>& notes) {
  if (!notes || !notes->newer_offered) return std::nullopt;
  // Offered build 320 with notes up to 320 gives nothing; with notes up to 318 it gives 320.
  // Without a text the offered build counts as unpublished, whatever notes_up_to says.
  if (notes->notes_text && notes->notes_up_to >= notes->offered_build) return std::nullopt;
  return notes->offered_build;
}

std::optional<std::size_t> whats_new_section() {
  const auto index = ui_memory_value<std::uint64_t>(section_key());
  if (!index) return std::nullopt;
  return static_cast<std::size_t>(*index);
}

// The index is not checked against the notes here; whats_new_window() brings it into range when it
// draws.
void show_whats_new_section(std::size_t index) { set_ui_memory_value<std::uint64_t>(section_key(), index); }

void open_whats_new() { show_whats_new_section(0); }

void close_whats_new() { remove_ui_memory_value<std::uint64_t>(section_key()); }

std::optional<UpdateNotes> update_notes() { return ui_memory_value<UpdateNotes>(notes_key()); }

void keep_update_notes(UpdateNotes notes) { set_ui_memory_value<UpdateNotes>(notes_key(), std::move(notes)); }

void whats_new_window() {
  const auto open = whats_new_section();
  if (!open) return;
  const auto notes = update_notes();
  // An empty text still counts as fetched: the window then has no sections and does not fall back
  // to the built-in notes.
  const bool fetched = notes && notes->notes_text;
  const auto sections = notes_sections(fetched ? std::string_view(*notes->notes_text) : built_in_notes);
  // With 2 sections a stored 5 shows section 1. An empty list gives 0, so the body checks for
  // sections before it uses the index.
  const std::size_t shown_index = sections.empty() ? 0 : std::min(*open, sections.size() - 1);
  std::size_t index = shown_index;
  const float height = tall_dialog_content_pixels();
  const auto unpublished = unpublished_notes_build(notes);
  bool close = false;
  const bool shown = modal_dialog("whats-new-window", "What's new", 760, [&](bool&) {
    if (unpublished) {
      notice_box(colour::muted, fmt::format("Release notes for build {} are not published yet; showing notes up to "
                                            "this build.",
                                            *unpublished));
      vspace(6);
    }
    // The sections on the left, the chosen one's notes beside them.
    ImGui::BeginChild("##whats-new-sections", {points(220), height}, false);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      // The choice goes into the local index, so the body below already draws the new section in
      // this frame.
      if (nav_item(Icon::page, sections[i].title, std::nullopt, i == index, false)) index = i;
      ImGui::PopID();
    }
    ImGui::EndChild();
    ImGui::SameLine(0, points(14));
    ImGui::BeginChild("##whats-new-body", {0, height}, false);
    if (!sections.empty()) section_body(sections[index]);
    ImGui::EndChild();
    vspace(8);
    // Only noted here; the stored index is removed once the dialog call has returned.
    if (plain_button(std::nullopt, "Close")) close = true;
  });
  // The stored index changes only when the person chose another section:
  // one past the last stays as it is while the last is shown.
  if (!shown || close)
    close_whats_new();
  else if (index != shown_index)
    show_whats_new_section(index);
}

}  // namespace quorvel::desktop
