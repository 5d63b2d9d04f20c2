// The list by day. It can hold tens of thousands of records, so it is built
// into flat rows of known height when the filter or the records change, and
// only the rows inside the visible part of the scroll area are laid out.

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "desktop/activity/activity_sentence.hpp"
#include "desktop/activity/rule_describers.hpp"
#include "desktop/activity/activity_view.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/ui_context.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "mesh/rules/audit_record.hpp"
#include "mesh/rules/audit_sentences.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::desktop {

namespace {

namespace ev = proto::audit_event;

// Height before points() of a day header and of a record's closed line. row_height and
// draw_record_line must both use it, or the clickable area and the space kept for it drift apart.
constexpr float line_height = 38;
// An estimate for opened details that have not been drawn yet; their first drawing replaces it
// with a measured height.
constexpr float unopened_details = 230;

// Gives the space a row takes without laying it out, which is what lets activity_list skip rows
// out of view. A header or closed record takes points(38). An opened record adds its details:
// points(230) at first, then whatever detail_heights holds for its id.
float row_height(const ActivityPageState& page, const ActivityRow& row) {
  if (row.header) return points(line_height);
  const auto id = page.records[row.record].entry.id;
  if (!page.expanded.contains(id)) return points(line_height);
  // Stored heights were measured on screen, so only the estimate goes through points().
  auto it = page.detail_heights.find(id);
  return points(line_height) + (it == page.detail_heights.end() ? points(unopened_details) : it->second);
}

// Replaces one character by one, so the length stays the same: "a\r\nb" becomes "a", two spaces
// and "b". Without this a line break inside a command would spill out of the fixed row height.
std::string one_line(std::string text) {
  for (auto& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

std::string bytes(std::uint64_t n) { return fmt::format("{} bytes", n); }

// Appends the rows that belong to one type of event; the order of the add calls is the order on
// screen and in the copied text. The chain has no final else, so an event type without a branch
// compiles and simply adds no rows.
void kind_rows(std::vector<std::pair<std::string, std::string>>& rows, const proto::AuditEvent& event) {
  auto add = [&](std::string label, std::string value) { rows.emplace_back(std::move(label), std::move(value)); };
  auto outcome = [&](const proto::Outcome& o) { add("Outcome", mesh::rules::outcome_text(o)); };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Rejected>) {
          add("Reason", "No access rule lets this device use the machine");
        } else if constexpr (std::is_same_v<T, ev::Denied>) {
          add("Request", e.request);
          // The needed permission serves as an index into permission_titles, so the two must keep
          // the same order. A value past the end gives an empty text instead of reading outside
          // the table.
          const auto at = static_cast<std::size_t>(e.needed);
          add("Needs", std::string(at < permission_titles.size() ? permission_titles[at] : ""));
        } else if constexpr (std::is_same_v<T, ev::Exec>) {
          // Up to 12 arguments get a row each; 13 or more are joined into a single "Command" row
          // so that the details stay short. An empty argv adds neither.
          if (e.argv.size() > 12) {
            add("Command", proto::shell_join(e.argv));
          } else if (!e.argv.empty()) {
            add("Program", e.argv[0]);
            if (e.argv.size() > 1) add("Arguments", e.argv[1]);
            // Later arguments carry an empty label and line up under "Arguments": {"git",
            // "commit", "-m", "x"} gives Program git, Arguments commit, then "-m" and "x" without
            // labels.
            for (std::size_t i = 2; i < e.argv.size(); ++i) add("", e.argv[i]);
          }
          add("Folder", e.cwd.value_or("Not given"));
          outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::ShellStart>) {
          add("Program", e.program), add("Session", e.session), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::ShellAttach>) {
          add("Session", e.session);
        } else if constexpr (std::is_same_v<T, ev::ShellEnd>) {
          add("Session", e.session), add("Reason", e.reason);
        } else if constexpr (std::is_same_v<T, ev::Stat> || std::is_same_v<T, ev::List>) {
          add("Path", e.path), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::Download>) {
          add("Path", e.path);
          // Offset 0 is a download from the start, so the row appears only for a resumed one.
          if (e.offset != 0) add("Resumed at", byte_size_text(e.offset));
          outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::Upload>) {
          add("Path", e.path), add("Size", bytes(e.size)), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::Revoked>) {
          add("Shells stopped", std::to_string(e.shells_stopped));
        } else if constexpr (std::is_same_v<T, ev::Control>) {
          add("Change", e.action);
        } else if constexpr (std::is_same_v<T, ev::RejectedMore>) {
          add("Connections", std::to_string(e.connections)), add("Devices", std::to_string(e.devices));
        } else if constexpr (std::is_same_v<T, ev::ScreenStart>) {
          add("Mouse and keyboard", e.view_only ? "Not used" : "Used"), add("Session", e.session), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::ScreenEnd>) {
          add("Session", e.session), add("Reason", e.reason);
        } else if constexpr (std::is_same_v<T, ev::PortOpen>) {
          add("Port", std::to_string(e.port)), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::PortClose>) {
          add("Port", std::to_string(e.port)), add("Connections", std::to_string(e.connections));
          // The counts are taken from the machine's side: what it received went to it, what it
          // sent came from it. The closing events below follow the same direction with other
          // labels.
          add("To the machine", bytes(e.received)), add("From it", bytes(e.sent)), add("Reason", e.reason);
        } else if constexpr (std::is_same_v<T, ev::NetworkUse>) {
          add("Port", fmt::format("{} ({})", e.port, e.udp ? "UDP" : "TCP")), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::NetworkEnd>) {
          add("Conversations", std::to_string(e.conversations)), add("To the machine", bytes(e.received));
          add("From it", bytes(e.sent)), add("Reason", e.reason);
        } else if constexpr (std::is_same_v<T, ev::SubnetUse>) {
          add("Address", (e.udp ? "UDP " : "") + e.to.to_string()), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::SubnetEnd>) {
          add("Address", (e.udp ? "UDP " : "") + e.to.to_string());
          add("Conversations", std::to_string(e.conversations)), add("Sent to it", bytes(e.received));
          add("From it", bytes(e.sent));
        } else if constexpr (std::is_same_v<T, ev::DeviceOpen>) {
          add("Serial port", e.port), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::DeviceClose>) {
          add("Serial port", e.port), add("To the port", bytes(e.received)), add("From it", bytes(e.sent));
          add("Reason", e.reason);
        } else if constexpr (std::is_same_v<T, ev::ExitUse>) {
          add("Through", "This machine, to the internet"), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::ExitEnd>) {
          add("Conversations", std::to_string(e.conversations)), add("To the internet", bytes(e.received));
          add("From it", bytes(e.sent));
        } else if constexpr (std::is_same_v<T, ev::UsbImport>) {
          // The bus id is always shown, the device's name only when there is one: "1-4 (Scanner)"
          // or just "1-4".
          add("USB device", e.device.empty() ? e.busid : e.busid + " (" + e.device + ")"), outcome(e.outcome);
        } else if constexpr (std::is_same_v<T, ev::UsbRelease>) {
          add("USB device", e.busid), add("To the device", bytes(e.received)), add("From it", bytes(e.sent));
          add("Reason", e.reason);
        } else if constexpr (std::is_same_v<T, ev::RunAsPassword>) {
          add("Commands run as", e.account), outcome(e.outcome);
        }
      },
      event);
}

// Draws the closed line of one record and toggles its details on a click. A single invisible
// button takes the whole row's input, and everything visible is painted over it through the draw
// list, so none of it moves the layout cursor. The right end is placed first, because the sentence
// gets only the width that is left.
void draw_record_line(ActivityPageState& page, const ActivityRecord& r, UiContext& ui, float width) {
  const auto id = r.entry.id;
  const bool open = page.expanded.contains(id);
  // ImGui takes an int here, so both halves of the 64-bit id are folded together. Ids that differ
  // only in the upper half still get different values: 0x100000002 becomes 3, while 2 stays 2.
  ImGui::PushID(static_cast<int>(id ^ (id >> 32)));
  const bool clicked = ImGui::InvisibleButton("##record", {width, points(line_height)});
  ImGui::PopID();
  // These calls describe the last submitted item, so they must come before any other item is
  // added.
  const bool hovered = ImGui::IsItemHovered();
  const bool focused = ImGui::IsItemFocused();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  const auto problem = record_problem(page.problems, r);
  if (open)
    draw->AddRectFilled(min, max, u32(colour::bar), points(7));
  else if (hovered)
    draw->AddRectFilled(min, max, u32(colour::card), points(7));
  // Painted after the open or hover fill, as a thin tint over it, so a problem shows in either
  // state. A bad signature takes the error colour, other problems the warning colour.
  if (problem) {
    const Rgba tint = problem->signature ? colour::error : colour::warning;
    draw->AddRectFilled(min, max, u32(tint.at(0.14f * 0.7f)), points(7));
  }
  if (focused) draw->AddRect(min, max, u32(colour::accent), points(7));
  const float cy = (min.y + max.y) / 2;

  ImGui::PushFont(ui_fonts().small);
  const auto time = local_text(r.local, "%H:%M:%S");
  const float th = ImGui::GetFontSize();
  draw->AddText({min.x + points(10), cy - th / 2}, u32(colour::muted), time.c_str());
  ImGui::PopFont();

  const std::string actor = record_actor(page.people, r);
  // Stays empty until the page has rules with a directory; the sentence is then built without it.
  PersonDirectory directory;
  if (page.rules && page.rules->directory) directory = page.rules->directory->people;
  const ActivitySentence s = activity_sentence(r, page.people, actor, directory);
  draw->AddCircleFilled({min.x + points(98), cy}, points(13), u32(s.tone.at(0.14f)));
  paint_icon(draw, {min.x + points(98) - points(7.5f), cy - points(7.5f)},
             {min.x + points(98) + points(7.5f), cy + points(7.5f)}, static_cast<Icon>(s.icon), u32(s.tone));

  // Right end: the chevron, the problem mark, then the detail.
  float right = max.x - points(16);
  const Icon chevron = open ? Icon::chevron_up : (hovered || focused ? Icon::chevron_right : Icon::chevron_down);
  paint_icon(draw, {right - points(16), cy - points(8)}, {right, cy + points(8)}, chevron, u32(colour::muted));
  right -= points(16);
  if (problem) {
    const float px = max.x - points(32) - points(16);
    paint_icon(draw, {px - points(8), cy - points(8)}, {px + points(8), cy + points(8)}, Icon::warning,
               u32(r.signature_valid ? colour::warning : colour::error));
    // Moves the right limit past the warning mark, so the detail text and the sentence both end
    // before it.
    right = px - points(12);
  }
  float text_end = right - points(8);
  // The row has room for one line, so only the detail's first line is drawn; a carriage return
  // left over from a "\r\n" ending is dropped too. The full detail still goes into the label
  // below.
  if (!s.detail.empty()) {
    std::string first = s.detail.substr(0, s.detail.find('\n'));
    if (first.ends_with('\r')) first.pop_back();
    ImGui::PushFont(ui_fonts().text13);
    const float w = ImGui::CalcTextSize(first.c_str()).x;
    const float dx = right - points(8) - w;
    draw->AddText({dx, cy - ImGui::GetFontSize() / 2}, u32(s.detail_colour), first.c_str());
    ImGui::PopFont();
    text_end = dx - points(16);
  }

  // The sentence on one line, cut with "…" where it reaches the right.
  float x = min.x + points(122);
  // A long detail can push text_end left of x. The std::max then makes the clip rectangle empty
  // rather than inverted.
  draw->PushClipRect({x, min.y}, {std::max(x, text_end), max.y}, true);
  // Draws one part of the sentence at x and moves x on by the drawn width, so the calls below must
  // run in reading order. Once x reaches text_end, further parts are left out.
  auto piece = [&](ImFont* font, Rgba c, const std::string& text) {
    if (text.empty() || x >= text_end) return;
    ImGui::PushFont(font);
    std::string shown = text;
    float w = ImGui::CalcTextSize(shown.c_str()).x;
    if (x + w > text_end) {
      while (!shown.empty() && x + ImGui::CalcTextSize((shown + "\u2026").c_str()).x > text_end) {
        shown.pop_back();
        while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
      }
      shown += "\u2026";
      w = ImGui::CalcTextSize(shown.c_str()).x;
    }
    draw->AddText({x, cy - ImGui::GetFontSize() / 2}, u32(c), shown.c_str());
    ImGui::PopFont();
    x += w;
  };
  // Subject, verb and object may carry text from the record itself, so line breaks are taken out
  // before they are measured.
  const std::string subject = one_line(s.subject), verb = one_line(s.verb);
  std::string object = one_line(s.object);
  if (s.code) {
    // The character limit for a command or path, from the row's width: 1000 gives 670 / 7.9, so 84
    // characters. The floor of 120 keeps 15 characters on a narrow page, where width - 330 would
    // be small or negative.
    const std::size_t cut = static_cast<std::size_t>(std::max(120.f, width - 330.f) / 7.9f);
    object = shorten_text(object, cut);
  }
  piece(ui_fonts().semibold14, colour::text, subject);
  piece(ui_fonts().body, colour::muted, " " + verb + " ");
  piece(s.code ? ui_fonts().mono : ui_fonts().body, s.code ? colour::text : colour::muted, object);
  piece(ui_fonts().body, colour::muted, s.place);
  draw->PopClipRect();
  // Built from the strings as they were before piece() cut them, so the label also holds the words
  // that did not fit on screen.
  std::string label = subject + " " + verb;
  if (!object.empty()) label += " " + object;
  label += s.place;
  if (!s.detail.empty()) label += " \u2014 " + s.detail;
  record_item(label, true);
  (void)ui;
  // The set changes only after the line is drawn, so the whole line shows one state. activity_list
  // looks the id up again right afterwards and draws the details of a newly opened record in the
  // same pass.
  if (clicked) {
    if (open)
      page.expanded.erase(id);
    else
      page.expanded.insert(id);
  }
}

}  // namespace

std::string local_text(const std::tm& time, const char* format) {
  char out[128];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified. Using its
  // count, not the buffer as a C string, turns that case into an empty text.
  const auto n = std::strftime(out, sizeof out, format, &time);
  return std::string(out, n);
}

std::tm local_time_of(std::uint64_t unix_ms) {
  // Beyond what a date can hold counts as the epoch.
  const std::uint64_t secs = unix_ms / 1000;
  std::time_t t = secs > static_cast<std::uint64_t>(INT64_MAX / 2) ? 0 : static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) {
    t = 0;
    localtime_r(&t, &tm);
  }
  return tm;
}

// Rewords a range of missing records for people: "records 4..7 are missing" becomes "records 4 to
// 7 are missing", and "records 4..4 are missing" becomes "record 4 is missing". Text of another
// form comes back unchanged.
std::string missing_records_text(const std::string& text) {
  constexpr std::string_view head = "records ", tail = " are missing";
  // The size test is needed because head and tail can share a space: "records are missing" has 19
  // characters and matches both, yet 19 - 8 - 12 would wrap around in the substr below.
  if (text.size() <= 19 || !text.starts_with(head) || !text.ends_with(tail)) return text;
  const std::string range = text.substr(head.size(), text.size() - head.size() - tail.size());
  const auto dots = range.find("..");
  if (dots == std::string::npos) return text;
  const std::string a = range.substr(0, dots), b = range.substr(dots + 2);
  return a == b ? "record " + a + " is missing" : "records " + a + " to " + b + " are missing";
}

// The one source of a record's detail rows, used for the screen and for the copied text. Fields
// common to all records surround the rows that kind_rows adds for the event.
std::vector<std::pair<std::string, std::string>> record_detail_rows(const ActivityRecord& r, const People& people) {
  std::vector<std::pair<std::string, std::string>> rows;
  const auto& rec = r.entry.signed_.record;
  const std::time_t secs = static_cast<std::time_t>(rec.time_ms / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  // The same moment in local time and in UTC. strftime has no field for milliseconds, so they are
  // appended with three digits: 1000007 ms ends as 00:16:40.007 UTC.
  rows.emplace_back("Time", local_text(r.local, "%-d %B %Y %H:%M:%S %:z") + " (" +
                                local_text(utc, "%Y-%m-%d %H:%M:%S") + fmt::format(".{:03}", rec.time_ms % 1000) +
                                " UTC)");
  if (r.person) {
    // person_name gives the e-mail back when it finds no name, so the comparison keeps the e-mail
    // from being shown twice.
    const auto name = person_name(people, *r.person);
    rows.emplace_back("Person", name != *r.person ? name + ", " + *r.person : *r.person);
  }
  // For an unknown device this field holds only the start of its key, which the full "Device ID"
  // row already covers.
  if (r.device && !r.device_unknown) rows.emplace_back("Device", *r.device);
  if (r.device_id) rows.emplace_back("Device ID", crypto::to_hex(*r.device_id));
  rows.emplace_back("Machine", r.machine().value_or("Control plane"));
  kind_rows(rows, rec.event);
  rows.emplace_back("Record", fmt::format("{} in log {:016x}", rec.seq, rec.log));
  // Computed now from the record's content rather than read from a stored field, so it can be
  // compared with the "Previous" value of the next record in the same log.
  rows.emplace_back("Hash", crypto::to_hex(mesh::rules::audit_record_hash(rec)));
  rows.emplace_back("Previous",
                    rec.seq == 1 ? std::string("None, this is the first record") : crypto::to_hex(rec.prev));
  // Shows the result found when the record was built; nothing is verified again here.
  rows.emplace_back("Signature", r.signature_valid ? "Valid" : "Does not match");
  return rows;
}

namespace {

// One line of a record's details: the label in a fixed cell, the value in
// monospace (ids and keys line up) wrapping short of the row's end.
void activity_detail_row(const std::string& label, const std::string& value, const ActivityRecord& r) {
  const float size = points(12.5f);
  const float available = ImGui::GetContentRegionAvail().x;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  auto* draw = ImGui::GetWindowDrawList();
  ImFont* body = ui_fonts().body;
  const ImVec2 cell{points(104), points(15)};
  ImGui::Dummy(cell);
  const float label_height = body->CalcTextSizeA(size, FLT_MAX, 0, label.data(), label.data() + label.size()).y;
  draw->AddText(body, size, {top.x, top.y + (cell.y - label_height) / 2}, u32(colour::muted), label.data(),
                label.data() + label.size());
  ImGui::SameLine();
  // The colour hangs on the label's exact text, so renaming "Signature" in record_detail_rows
  // would lose it.
  const Rgba c = label == "Signature" ? (r.signature_valid ? colour::success : colour::error) : colour::text;
  ImFont* mono = ui_fonts().mono;
  // ImGui wraps only for a width above zero. The floor of one point keeps wrapping on when the
  // page is narrower than the label cell.
  const float wrap = std::max(available - points(120), points(1));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  want_glyphs_of(value);
  const ImVec2 ts = mono->CalcTextSizeA(size, FLT_MAX, wrap, value.data(), value.data() + value.size());
  draw->AddText(mono, size, at, u32(c), value.data(), value.data() + value.size(), wrap);
  // Text from the draw list takes no layout space, so this item reserves it. Without it the next
  // row would be drawn on top of this one.
  ImGui::Dummy({std::min(ts.x, wrap), std::max(ts.y, cell.y)});
  record_rect(label + ": " + value, top, {at.x + std::min(ts.x, wrap), std::max(at.y + ts.y, top.y + cell.y)});
}

}  // namespace

void record_details(UiContext& ui, const ActivityRecord& r, const People& people,
                    const std::optional<RecordProblem>& problem) {
  vspace(2);
  // Tightens the spacing for the rows and the button; the PopStyleVar at the end must match it on
  // each path out.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(8), points(4)});
  if (problem) {
    notice_box(r.signature_valid ? colour::warning : colour::error, problem->text);
    vspace(2);
  }
  const auto rows = record_detail_rows(r, people);
  for (const auto& [label, value] : rows) activity_detail_row(label, value, r);
  vspace(4);
  if (icon_button(Icon::copy, "Copy details", plain_colours)) {
    std::string text;
    for (const auto& [label, value] : rows) {
      if (!text.empty()) text += '\n';
      text += label + ": " + value;
    }
    ui.copy_text(std::move(text));
  }
  ImGui::PopStyleVar();
}

// Draws the visible part of page.rows inside the current scroll area and keeps the reader's place
// when rows change above it. It first settles the scroll position, then walks all rows adding up
// their heights, laying out just those that meet the view, and last notes which record is at the
// top for a later pass.
void activity_list(ActivityPageState& page, UiContext& ui) {
  const float width = ImGui::GetContentRegionAvail().x;
  // Going to the top wins over keeping the place, and it clears keep_anchor so that the next pass
  // does not scroll back.
  if (page.scroll_to_top) {
    ImGui::SetScrollY(0);
    page.scroll_to_top = false;
    page.keep_anchor = false;
  } else if (page.keep_anchor && page.anchor) {
    // Finds where the anchored record now starts and scrolls to the same point within it. With
    // rows 38 high, a record at 380 seen from 400 has offset 20; three new rows above move it to
    // 494, so the scroll becomes 514. If the record is gone, the scroll stays as it was.
    float top = 0;
    for (const auto& row : page.rows) {
      if (!row.header && page.records[row.record].entry.id == page.anchor->id) {
        ImGui::SetScrollY(top + page.anchor->offset);
        break;
      }
      top += row_height(page, row);
    }
    page.keep_anchor = false;
  }
  const float view_top = ImGui::GetScrollY();
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  const float y0 = ImGui::GetCursorPosY();
  // The row's top measured from the start of the list; y0 turns it into a cursor position.
  float y = 0;
  std::optional<ActivityPageState::Anchor> first_in_view;
  const int this_year = local_time_of(wall_now_ms()).tm_year;
  for (const auto& row : page.rows) {
    const float h = row_height(page, row);
    if (y + h >= view_top && y <= view_bottom) {
      ImGui::SetCursorPosY(y0 + y);
      if (row.header) {
        // The year is written only for days outside the current local year.
        const auto date = local_text(row.day, row.day.tm_year == this_year ? "%A, %-d %B" : "%A, %-d %B %Y");
        ImGui::Dummy({width, h});
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        const float cy = (min.y + max.y) / 2;
        auto* draw = ImGui::GetWindowDrawList();
        ImFont* font = ui_fonts().semibold14;
        draw->AddText(font, font->FontSize, {min.x, cy - font->FontSize / 2}, u32(colour::text), date.c_str());
        const float dw = font->CalcTextSizeA(font->FontSize, 1e6f, 0, date.c_str()).x;
        const auto count = count_noun(row.count, "record", "records");
        draw->AddText({min.x + dw + points(10), cy - ImGui::GetFontSize() / 2}, u32(colour::muted), count.c_str());
        draw->AddLine({min.x, max.y - 1}, {max.x, max.y - 1}, u32(colour::border));
        record_item(date + " " + count, false);
      } else {
        const auto& r = page.records[row.record];
        // The first record, not header, that reaches below the view's top edge becomes the anchor.
        // Its offset is negative when a day header sits above it: top at 418 with the view at 400
        // gives -18.
        if (!first_in_view && y + h > view_top) first_in_view = ActivityPageState::Anchor{r.entry.id, view_top - y};
        draw_record_line(page, r, ui, width);
        if (page.expanded.contains(r.entry.id)) {
          // Gives each record's details their own id scope, so the copy buttons of several opened
          // records do not clash.
          ImGui::PushID(static_cast<int>(r.entry.id));
          ImGui::PushID("detail");
          // The group makes the details count as one item, so that GetItemRectSize below returns
          // their full height.
          ImGui::BeginGroup();
          ImGui::Indent(points(122));
          record_details(ui, r, page.people, record_problem(page.problems, r));
          ImGui::Unindent(points(122));
          ImGui::EndGroup();
          // Kept with 10 points of space below for row_height to use from the next pass on; this
          // pass still counts with h.
          page.detail_heights[r.entry.id] = ImGui::GetItemRectSize().y + points(10);
          ImGui::PopID();
          ImGui::PopID();
        }
      }
    }
    // Must run for hidden rows too, or the rows after them would be placed too high.
    y += h;
  }
  // Moves to the end of the list and adds a tiny item there, so the scroll range covers the rows
  // that were skipped.
  ImGui::SetCursorPosY(y0 + y);
  ImGui::Dummy({1, 1});
  // At the very top no anchor is kept, so newly arrived records come into view instead of being
  // scrolled past.
  if (first_in_view && view_top > 1)
    page.anchor = first_in_view;
  else
    page.anchor.reset();
}

}  // namespace quorvel::desktop
