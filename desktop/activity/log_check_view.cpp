// The whole-log check's banner: its progress while it runs, then what it
// found, one row per problem.

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/activity/activity_view.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"

namespace quorvel::desktop {

namespace {

// Used for both the problem rows and the counts by source, so a source has the same title in each.
std::string source_title(const std::string& name) { return name == "control" ? "Network changes" : name; }

// The clipper steps through the indexes in view, so a long list formats few lines a frame. It
// reckons positions from one row height, so rows must stay equally tall.
void problem_rows(const std::vector<mesh::rules::LogProblem>& problems) {
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(problems.size()));
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const auto& p = problems[static_cast<std::size_t>(i)];
      const auto line =
          fmt::format("{}, record {}, {}: {}", source_title(p.source), p.seq,
                      local_text(local_time_of(p.time_ms), "%-d %b %H:%M:%S"), missing_records_text(p.message));
      ImGui::TextUnformatted(line.c_str());
      record_item(line, false);
    }
}

}  // namespace

// The order matters: std::get throws for another alternative, so the two unfinished states must be
// ruled out before the report is read.
Rgba log_check_colour(const LogCheckState& check) {
  if (std::holds_alternative<LogCheckState::Running>(check.state)) return colour::muted;
  if (std::holds_alternative<LogCheckState::NotFinished>(check.state)) return colour::warning;
  return std::get<LogCheckReport>(check.state).problems.empty() ? colour::success : colour::error;
}

// Both flags are only ever set to true here, so the caller has to clear them beforehand. dismiss
// also serves as the stop request while the check runs; the caller tells the two apart by the
// check's state.
void log_check_banner(const LogCheckState& check, std::uint64_t highest_id, bool& show, bool& dismiss) {
  const Rgba c = log_check_colour(check);
  // One of these three pointers is set and the others are null. The last branches below rely on
  // this when they read report without testing it.
  const auto* running = std::get_if<LogCheckState::Running>(&check.state);
  const auto* failed = std::get_if<LogCheckState::NotFinished>(&check.state);
  const auto* report = std::get_if<LogCheckReport>(&check.state);
  const bool bad = failed || (report && !report->problems.empty());
  std::string title = running  ? "Checking the whole log"
                      : failed ? "The check did not finish"
                      : bad ? "The log failed the check: " + count_noun(report->problems.size(), "problem", "problems")
                            : "The log is intact";
  // Popped at the very end; an early return in between would leave ImGui's style stack unbalanced.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(8), points(4)});
  // Taken before anything is placed: SameLine moves the cursor, and the buttons, the progress bar
  // and the problem list all need the full width.
  const float x0 = ImGui::GetCursorPosX(), width = ImGui::GetContentRegionAvail().x;
  // The dummy item reserves the square in the layout; draw list calls take up no space themselves.
  ImGui::Dummy({points(20), points(20)});
  {
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    auto* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, u32(c.at(0.14f)), points(5));
    paint_icon(draw, {min.x + points(2), min.y + points(2)}, {max.x - points(2), max.y - points(2)},
               bad ? Icon::warning : Icon::shield, u32(c));
  }
  ImGui::SameLine();
  ImGui::PushFont(ui_fonts().semibold14);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(running ? colour::text : c));
  ImGui::TextUnformatted(title.c_str());
  record_item(title, false);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The room kept at the right edge: wide when the text button stands beside the close icon,
  // narrow for the icon alone.
  const float buttons = report && bad ? points(190) : points(28);
  ImGui::SameLine(x0 + width - buttons);
  if (report && bad) {
    if (icon_button(std::nullopt, "Show these records", plain_colours)) show = true;
    ImGui::SameLine();
  }
  const char* close = running ? "Stop checking" : "Dismiss";
  if (icon_only_button(Icon::close, close)) dismiss = true;
  record_item(close, true);

  if (running) {
    const float done = static_cast<float>(running->progress->last_id.load());
    // The divisor is at least 1, so an empty log does not divide by zero. The bar stays between 2%
    // and full: 50 of 200 gives 0.25, 0 of 0 gives 0.02, and 210 of 200 gives 1.
    const float fraction = std::clamp(done / static_cast<float>(std::max<std::uint64_t>(highest_id, 1)), 0.02f, 1.f);
    ImGui::Dummy({width, points(6)});
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    auto* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, u32(colour::hover), points(3));
    draw->AddRectFilled(min, {min.x + (max.x - min.x) * fraction, max.y}, u32(colour::accent), points(3));
    const auto text = count_noun(running->progress->checked.load(), "record", "records") + " checked";
    muted_label(text);
  } else if (failed) {
    muted_label(failed->error);
  } else {
    const auto summary =
        fmt::format("{} from {}, checked on this computer at {}.", count_noun(report->checked, "record", "records"),
                    count_noun(report->sources.size(), "source", "sources"), local_text(report->ended, "%H:%M"));
    muted_label(bad ? summary
                    : summary + " Every record is signed by the machine that wrote it, and none are missing.");
    // One label with a line for each source. The break goes before every line but the first, so no
    // blank line trails.
    std::string lines;
    for (const auto& [name, count] : report->sources) {
      if (!lines.empty()) lines += '\n';
      lines += fmt::format("{}: {}", source_title(name), count);
    }
    if (!lines.empty()) muted_label(lines);
    if (bad) {
      // Grows with the number of problems up to 110 points, after which the child scrolls. With
      // lines of 20 points, 3 problems take 64 and 6 would take 124, cut to 110.
      const float h =
          std::min(points(110), report->problems.size() * ImGui::GetTextLineHeightWithSpacing() + points(4));
      ImGui::BeginChild("log-check-problems", {width, h}, false);
      problem_rows(report->problems);
      // ImGui wants EndChild after each BeginChild, whatever that returned.
      ImGui::EndChild();
    }
  }
  ImGui::PopStyleVar();
}

}  // namespace quorvel::desktop
