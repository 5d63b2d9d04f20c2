// The transfer panel at the bottom of the Files page: its head line with
// the counts, "Clear finished" and the fold button, and one row per
// transfer (icon, name, route, status, progress bar, the row's buttons).
// A row's button only writes the panel's command; the panel carries it out
// after all rows are drawn, so the list never changes under the rows.

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/overload.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop::files {

namespace {

namespace ts = transfer_state;
namespace tc = transfer_command;
namespace fs = std::filesystem;

// In points: every length below follows the text size.
constexpr float row_height = 50;
constexpr float head_height = 38;
// The head line's summary and controls keep this far from its ends.
constexpr float head_inset = 12;
constexpr float panel_margin = 10;
constexpr float collapsed_height = 52;

struct StateLook {
  Rgba mark;  // the icon and the bar
  Rgba text;
};

StateLook state_look(const TransferState& s) {
  if (std::holds_alternative<ts::Running>(s)) return {colour::accent, colour::muted};
  if (std::holds_alternative<ts::Retrying>(s) || std::holds_alternative<ts::Exists>(s))
    return {colour::warning, colour::warning};
  if (std::holds_alternative<ts::Done>(s)) return {colour::success, colour::muted};
  if (std::holds_alternative<ts::Failed>(s)) return {colour::error, colour::error};
  return {colour::muted, colour::muted};
}

// Rows by group: what asks the person, what moves, what waits, what ended;
// the newest first in the first three, the oldest first among the ended.
int sort_group(const TransferState& s) {
  switch (s.index()) {
    case 0:
      return 2;
    case 1:
    case 2:
      return 1;
    case 3:
      return 0;
    default:
      return 3;
  }
}

// The buttons at the end of a row, right-aligned at `right`: what they
// leave the command slot, and how far left they reached.
float transfer_row_actions(const Transfer& t, const TransferProgress& p, float right, float top,
                           std::optional<TransferCommand>& command) {
  struct Control {
    enum Kind { icon, plain, text } kind;
    Icon glyph = Icon::close;
    std::string label;
    TransferCommand does;
  };
  std::vector<Control> controls;
  const auto& s = p.state;
  if (!transfer_ended(s) && !std::holds_alternative<ts::Exists>(s)) {
    controls.push_back({Control::icon, Icon::close, "Cancel", tc::Cancel{t.id}});
  } else if (std::holds_alternative<ts::Exists>(s)) {
    controls.push_back({Control::plain, Icon::close, "Decide", tc::Decide{t.id}});
  } else if (std::holds_alternative<ts::Done>(s)) {
    controls.push_back({Control::icon, Icon::close, "Remove from this list", tc::Remove{t.id}});
    if (auto local = transfer_local_file(t, p))
      controls.push_back({Control::text, Icon::close, "Show in folder", tc::ShowInFolder{*local}});
  } else if (stopped_by_machine_leaving(t, p)) {
    // The machine takes nothing from this device now: neither a retry nor
    // the removal of an upload's part there.
    controls.push_back(
        {Control::icon, Icon::close,
         left_partial_file(t, p) && !t.upload() ? "Remove, and delete the unfinished file" : "Remove from this list",
         tc::Remove{t.id}});
  } else if (!std::holds_alternative<ts::Skipped>(s)) {
    std::string remove = "Remove from this list";
    if (left_partial_file(t, p))
      remove = t.upload() ? fmt::format("Remove, and delete the unfinished file on {}", t.target.name)
                          : std::string("Remove, and delete the unfinished file");
    controls.push_back({Control::icon, Icon::close, std::move(remove), tc::Remove{t.id}});
    controls.push_back({Control::icon, Icon::refresh, "Retry", tc::Retry{t.id}});
  }
  // The widths the buttons take when drawn, so that they end at `right`.
  auto width = [](const Control& c) {
    if (c.kind == Control::icon) return points(28);
    if (c.kind == Control::text) return text_button_size(c.label).x;
    return icon_button_size(std::nullopt, c.label).x;
  };
  const float spacing = points(4);
  float total = 0;
  for (const auto& c : controls) total += width(c) + (total > 0 ? spacing : 0);
  float x = right - total;
  const float left = x;
  for (const auto& c : controls) {
    const float h = c.kind == Control::text ? text_button_size(c.label).y : points(c.kind == Control::icon ? 28 : 32);
    ImGui::SetCursorScreenPos({x, top + (points(row_height) - h) / 2});
    bool pressed = false;
    switch (c.kind) {
      case Control::icon:
        pressed = icon_only_button(c.glyph, c.label);
        break;
      case Control::plain:
        pressed = plain_button(std::nullopt, c.label);
        break;
      case Control::text:
        pressed = text_button(c.label);
        break;
    }
    if (pressed) command = c.does;
    x += width(c) + spacing;
  }
  return left;
}

// Text painted in one line up to `max_x`, cut with "…" where it does not
// fit; whether it was cut.
bool paint_line(ImDrawList* draw, ImFont* font, float size, ImVec2 at, float max_x, Rgba colour,
                const std::string& text) {
  const float full = font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str()).x;
  if (full <= max_x - at.x) {
    draw->AddText(font, size, at, u32(colour), text.c_str());
    return false;
  }
  const char* ellipsis = "\u2026";
  const float room = std::max(0.f, max_x - at.x - font->CalcTextSizeA(size, FLT_MAX, 0, ellipsis).x);
  const char* end = text.c_str();
  font->CalcTextSizeA(size, room, 0, text.c_str(), nullptr, &end);
  std::string cut(text.c_str(), end);
  cut += ellipsis;
  draw->AddText(font, size, at, u32(colour), cut.c_str());
  return true;
}

void draw_transfer_row(Transfer& t, std::optional<TransferCommand>& command) {
  std::lock_guard lock(t.progress->mutex);
  const auto& p = *t.progress;
  ImGui::PushID(static_cast<int>(t.id));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddLine(at, {at.x + width, at.y}, u32(colour::border));
  const StateLook look = state_look(p.state);
  const std::string status = transfer_status_text(t, p);

  const Icon icon = std::holds_alternative<ts::Done>(p.state) ? Icon::check
                    : t.upload()                              ? Icon::upload
                                                              : Icon::download;
  paint_icon(draw, {at.x + points(13), at.y + points(16)}, {at.x + points(31), at.y + points(34)}, icon,
             u32(look.mark));

  float right = transfer_row_actions(t, p, at.x + width - points(10), at.y, command) - points(14);
  const bool moving = p.state.index() <= 2;
  if (moving && p.total && p.bytes_done > 0) {
    const float bar = points(130), half = points(3), x0 = right - bar, mid = at.y + points(row_height) / 2;
    draw->AddRectFilled({x0, mid - half}, {right, mid + half}, u32(colour::dark), half);
    const double share = *p.total == 0 ? 1.0 : std::min(1.0, static_cast<double>(p.bytes_done) / *p.total);
    draw->AddRectFilled({x0, mid - half}, {x0 + std::max(points(6), static_cast<float>(bar * share)), mid + half},
                        u32(look.mark), half);
    right -= points(144);
  }

  const float left = at.x + points(42);
  const std::string name = transfer_target_name(t, p);
  const std::string route =
      t.upload()
          ? fmt::format("to {} on {}", std::get<UploadDirection>(t.direction).remote_folder, t.target.name)
          : fmt::format("{} to {}", t.target.name, tilde_path(std::get<DownloadDirection>(t.direction).local_folder));
  want_glyphs_of(name);
  want_glyphs_of(route);
  want_glyphs_of(status);
  const FontSet& fonts = ui_fonts();
  ImFont* name_font = fonts.semibold14 ? fonts.semibold14 : ImGui::GetFont();
  ImFont* small_font = fonts.small ? fonts.small : ImGui::GetFont();
  ImFont* body_font = fonts.body ? fonts.body : ImGui::GetFont();
  const float name_size = name_font->FontSize, small_size = small_font->FontSize;
  const float name_max = left + 0.65f * std::max(0.f, right - left);
  paint_line(draw, name_font, name_size, {left, at.y + points(7)}, name_max, colour::text, name);
  const float name_w = std::min(name_font->CalcTextSizeA(name_size, FLT_MAX, 0, name.c_str()).x, name_max - left);
  const float route_x = left + name_w + points(10);
  if (route_x < right)
    paint_line(draw, small_font, small_size, {route_x, at.y + points(7) + name_size - small_size - points(1)}, right,
               colour::muted, route);
  const float status_size = body_font->FontSize * 12.5f / 14.f;
  const bool cut = paint_line(draw, body_font, status_size, {left, at.y + points(27)}, right, look.text, status);

  // The texts are painted above; the tests and the reader find them here.
  ImGui::SetCursorScreenPos({left, at.y + points(27)});
  ImGui::Dummy({std::max(1.f, right - left), status_size + points(2)});
  record_item(status, false);
  if (ImGui::IsItemHovered()) {
    if (auto* r = std::get_if<ts::Retrying>(&p.state))
      ImGui::SetTooltip("%s", r->reason.c_str());
    else if (auto* f = std::get_if<ts::Failed>(&p.state); f && !f->detail.empty())
      ImGui::SetTooltip("%s\n%s", f->message.c_str(), f->detail.c_str());
    else if (cut)
      ImGui::SetTooltip("%s", status.c_str());
  }
  ImGui::SetCursorScreenPos({left, at.y + points(7)});
  ImGui::Dummy({std::max(1.f, name_w), name_size});
  record_item(name, false);
  ImGui::SetCursorScreenPos({at.x, at.y + points(row_height)});
  ImGui::Dummy({width, 0});
  ImGui::PopID();
}

float page_area_height() { return ImGui::GetWindowContentRegionMax().y - ImGui::GetWindowContentRegionMin().y; }

struct HeightRange {
  float lowest, highest, natural;
};

// The expanded panel's default height for `n` rows (at most 3), and the
// heights a person may drag it to.
HeightRange height_range(std::size_t n) {
  // Whole pixels upwards: the toolkit cuts a child's height down to them,
  // and a row's fraction cut off would bring a scroll bar.
  const float d = std::ceil(points(row_height * static_cast<float>(n) + collapsed_height));
  const float lowest = std::min(d, points(110));
  const float highest = std::max(lowest, std::max(0.6f * page_area_height(), points(150)));
  return {lowest, highest, std::clamp(d, lowest, highest)};
}

std::string panel_id(std::size_t n) { return fmt::format("transfers{}", n); }

// The counts by state and the combined rate, as the head line sums them up.
std::string transfers_summary(const TransferCounts& c) {
  std::string out;
  auto part = [&](std::string text) {
    if (!out.empty()) out += " \u00b7 ";
    out += text;
  };
  for (const auto& [n, word] : {std::pair<std::uint64_t, std::string_view>{c.running, "running"},
                                {c.waiting, "waiting"},
                                {c.ended, "finished"},
                                {c.failed, "stopped"}})
    if (n != 0) part(fmt::format("{} {}", n, word));
  if (c.bytes_per_second > 0) part(byte_size_text(c.bytes_per_second) + "/s");
  return out;
}

// The head line: the title, the summary and the count to decide at the
// left, then from the right edge leftwards the fold button and "Clear
// finished".
void head_line(FilesPage& page, const TransferCounts& c, bool& clear) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float head_h = points(head_height);
  ImGui::PushFont(ui_fonts().semibold14);
  ImGui::SetCursorScreenPos({at.x + points(head_inset), at.y + (head_h - ImGui::GetTextLineHeight()) / 2});
  plain_label("Transfers");
  ImGui::PopFont();
  const std::string summary = transfers_summary(c);
  if (!summary.empty()) {
    ImGui::SameLine(0, points(10));
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, at.y + (head_h - ImGui::GetTextLineHeight()) / 2});
    muted_label(summary);
  }
  if (c.to_decide > 0) {
    const std::string deciding = fmt::format("{} to decide", c.to_decide);
    ImGui::SameLine(0, points(10));
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, at.y + (head_h - badge_size(deciding).y) / 2});
    badge(deciding, colour::warning);
  }
  auto& panel = page.transfer_panel;
  float right = at.x + width - points(head_inset);
  right -= points(28);
  ImGui::SetCursorScreenPos({right, at.y + (head_h - points(28)) / 2});
  if (icon_only_button(panel.collapsed ? Icon::chevron_down : Icon::chevron_up,
                       panel.collapsed ? "Show transfers" : "Hide transfers"))
    panel.collapsed = !panel.collapsed;
  if (c.ended + c.failed > 0) {
    const ImVec2 size = text_button_size("Clear finished");
    right -= size.x + points(6);
    ImGui::SetCursorScreenPos({right, at.y + (head_h - size.y) / 2});
    if (text_button("Clear finished")) clear = true;
  }
  ImGui::SetCursorScreenPos({at.x, at.y + head_h});
  ImGui::Dummy({width, 0});
}

void carry_out(FilesPage& page, DesktopApp& app, UiContext& ui, const TransferCommand& command) {
  auto& list = page.transfers;
  const JobContext ctx = job_context(app, ui);
  std::visit(Overload{
                 [&](const tc::Cancel& c) { cancel_transfer(list, c.id); },
                 [&](const tc::Retry& c) { queue_transfer(list, ctx, c.id); },
                 [&](const tc::Remove& c) { remove_transfer(list, ctx, c.id); },
                 [&](const tc::Decide& c) {
                   for (auto& t : list.transfers)
                     if (t.id == c.id) t.conflict_dismissed = false;
                 },
                 // A second request replaces the first, whose job is dropped.
                 [&](const tc::ShowInFolder& c) {
                   page.transfer_panel.open_job = open_folder_job(ctx.executor, ctx.repaint, c.path);
                 },
             },
             command);
}

}  // namespace

std::vector<std::size_t> transfer_row_order(TransferList& list) {
  struct Ordered {
    int group;
    std::uint64_t id;
    std::size_t index;
  };
  std::vector<Ordered> order;
  for (std::size_t i = 0; i < list.transfers.size(); ++i) {
    auto& t = list.transfers[i];
    std::lock_guard lock(t.progress->mutex);
    order.push_back({sort_group(t.progress->state), t.id, i});
  }
  std::sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    if (a.group != b.group) return a.group < b.group;
    return a.group == 3 ? a.id < b.id : a.id > b.id;
  });
  std::vector<std::size_t> out;
  for (const auto& o : order) out.push_back(o.index);
  return out;
}

float transfer_panel_height(const FilesPage& page) {
  const auto& list = page.transfers.transfers;
  if (list.empty()) return 0;
  if (page.transfer_panel.collapsed) return std::ceil(points(collapsed_height));
  // The toolkit keeps the height a person dragged the panel to, one for
  // each of one, two and three or more rows.
  const std::size_t n = std::min<std::size_t>(list.size(), 3);
  const auto range = height_range(n);
  const float kept = ImGui::GetStateStorage()->GetFloat(ImGui::GetID(panel_id(n).c_str()), range.natural);
  return std::clamp(kept, range.lowest, range.highest);
}

void draw_transfer_panel(FilesPage& page, DesktopApp& app, UiContext& ui) {
  auto& panel = page.transfer_panel;
  if (auto opened = take_job_result(panel.open_job); opened && std::holds_alternative<Failed>(*opened))
    error_toast(app.state, std::get<Failed>(*opened).text);
  auto& list = page.transfers;
  if (list.transfers.empty()) return;
  const auto counts = count_transfers(list);
  const auto order = transfer_row_order(list);
  // Speeds and times left move even when no progress report repaints.
  if (counts.running > 0) ui.request_repaint_after(std::chrono::milliseconds(500));

  const std::size_t n = std::min<std::size_t>(list.transfers.size(), 3);
  const float height = transfer_panel_height(page);
  const ImGuiID height_id = ImGui::GetID(panel_id(n).c_str());
  // A separator line runs across the page above the panel, in the middle of
  // the edge that is its handle: dragged, the panel grows or shrinks.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float edge_y = at.y + points(3);
  ImGui::GetWindowDrawList()->AddLine({at.x, edge_y}, {at.x + ImGui::GetContentRegionAvail().x, edge_y},
                                      ImGui::GetColorU32(vec4(colour::border)), points(1));
  if (!panel.collapsed) {
    ImGui::InvisibleButton("##transfers-edge", {ImGui::GetContentRegionAvail().x, points(6)});
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.y != 0) {
      const auto range = height_range(n);
      ImGui::GetStateStorage()->SetFloat(height_id,
                                         std::clamp(height - ImGui::GetIO().MouseDelta.y, range.lowest, range.highest));
    }
    ImGui::SetCursorScreenPos({at.x, at.y + points(6)});
  } else {
    vspace(6);
  }
  ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(colour::card));
  ImGui::PushStyleColor(ImGuiCol_Border, vec4(colour::border));
  // The head line's 38 points and the rows' 50 each fill the panel's
  // heights with 7 points above and below them.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                      {points(panel_margin), points((collapsed_height - head_height) / 2)});
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, points(10));
  ImGui::BeginChild(
      panel.collapsed ? "transfers-collapsed" : panel_id(n).c_str(), {0, height}, true,
      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  // No space between the head line and the rows, nor between rows: the
  // panel's heights are made of them exactly.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
  bool clear = false;
  head_line(page, counts, clear);
  std::optional<TransferCommand> command;
  if (!panel.collapsed) {
    ImGui::BeginChild("transfer-rows", {0, 0}, false);
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(order.size()), points(row_height));
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
        draw_transfer_row(list.transfers[order[static_cast<std::size_t>(i)]], command);
    ImGui::EndChild();
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  if (clear) clear_finished_transfers(list, job_context(app, ui));
  if (command) carry_out(page, app, ui, *command);
}

}  // namespace quorvel::desktop::files
