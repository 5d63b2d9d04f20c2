// The logs viewer: the end of the log files of Quorvel's programs on a
// machine (asked of its agent, which records that they were read), or of
// this app's own logs, one tab per file, with copying and clearing.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "desktop/app/desktop_app.hpp"
#include "desktop/machines/machine_jobs.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

// The end of a log that the viewer shows.
constexpr std::uintmax_t local_tail_bytes = 256 * 1024;

// This app's own logs: "app" and "app (older)". The older file was once
// logs/old.log: one left there is shown while the app has no app.old.log
// yet, and cleared with the others.
constexpr std::string_view earlier_old_log = "old.log";

std::vector<std::pair<std::string, fs::path>> app_logs_in(const fs::path& folder) {
  auto files = app_log_files(folder / "app.log");
  std::error_code ec;
  if (!fs::exists(files[1].second, ec) && fs::exists(folder / earlier_old_log, ec))
    files[1].second = folder / earlier_old_log;
  return files;
}

Task<Result<std::vector<proto::LogFile>>> read_app_logs(fs::path folder) {
  std::vector<proto::LogFile> out;
  for (const auto& [name, path] : app_logs_in(folder)) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) continue;
    proto::LogFile log{name, path.string(), size, std::nullopt, {}};
    const auto changed = fs::last_write_time(path, ec);
    if (!ec)
      log.modified = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(changed).time_since_epoch())
              .count());
    std::ifstream in(path, std::ios::binary);
    const auto from = size > local_tail_bytes ? size - local_tail_bytes : 0;
    in.seekg(static_cast<std::streamoff>(from));
    log.text.assign(std::istreambuf_iterator<char>(in), {});
    // A cut line at the start is no line of the log.
    if (from > 0)
      if (const auto nl = log.text.find('\n'); nl != std::string::npos) log.text.erase(0, nl + 1);
    out.push_back(std::move(log));
  }
  co_return out;
}

Task<Result<proto::agent_answer::LogsCleared>> clear_app_logs(fs::path folder) {
  proto::agent_answer::LogsCleared out;
  auto files = app_log_files(folder / "app.log");
  files.emplace_back(files[1].first, folder / earlier_old_log);
  for (const auto& [name, path] : files) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    fs::resize_file(path, 0, ec);
    if (ec)
      out.failed.push_back(fmt::format("{}: {}", name, ec.message()));
    else if (std::find(out.cleared.begin(), out.cleared.end(), name) == out.cleared.end())
      out.cleared.push_back(name);
  }
  co_return out;
}

fs::path app_log_folder(const AppState& state) { return state.settings.state_dir / "logs"; }

void start_reading(AppState& state, UiContext& ui, LogViewer& viewer) {
  if (!viewer.machine)
    viewer.read_job =
        spawn_ui_job<std::vector<proto::LogFile>>(state.executor, ui.repainter(), read_app_logs(app_log_folder(state)));
  else if (state.endpoint)
    viewer.read_job = spawn_ui_job<std::vector<proto::LogFile>>(state.executor, ui.repainter(),
                                                                read_logs_job(state.endpoint, *viewer.machine));
}

std::string log_file_summary(const proto::LogFile& file) {
  std::string out = byte_size_text(file.size);
  if (file.modified) {
    // The machines tell the time of a change in seconds.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    out += ", changed " + time_ago(*file.modified * 1000, now);
  }
  return out;
}

}  // namespace

void open_machine_logs(DesktopApp& app, UiContext& ui, const proto::Device& machine) {
  LogViewer viewer;
  viewer.title = machine.name;
  viewer.machine = machine.id;
  viewer.may_clear = (machine.access.bits & proto::Permissions::write) != 0;
  start_reading(app.state, ui, viewer);
  app.machines.logs = std::move(viewer);
}

void open_app_logs(DesktopApp& app, UiContext& ui) {
  LogViewer viewer;
  viewer.title = "this computer";
  viewer.may_clear = true;
  start_reading(app.state, ui, viewer);
  app.machines.logs = std::move(viewer);
}

void machine_logs_dialog(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  auto& page = app.machines;
  if (!page.logs) return;
  auto& viewer = *page.logs;
  if (auto outcome = take_job_result(viewer.read_job)) {
    if (auto* done = std::get_if<Done<std::vector<proto::LogFile>>>(&*outcome)) {
      viewer.files = std::move(done->value);
      viewer.error.reset();
    } else {
      viewer.error = std::get<Failed>(*outcome).text;
    }
  }
  if (auto outcome = take_job_result(viewer.clear_job)) {
    viewer.clear_armed = false;
    if (auto* done = std::get_if<Done<proto::agent_answer::LogsCleared>>(&*outcome)) {
      const auto& answer = done->value;
      if (!answer.failed.empty()) {
        std::string failures;
        for (const auto& f : answer.failed) failures += (failures.empty() ? "" : "; ") + f;
        error_toast(state, fmt::format("Some logs of {} were not cleared: {}", viewer.title, failures));
      } else {
        success_toast(state, fmt::format("{} logs of {} cleared", answer.cleared.size(), viewer.title));
      }
      start_reading(state, ui, viewer);
    } else {
      error_toast(state, "Could not clear the logs. " + std::get<Failed>(*outcome).text);
    }
  }
  const auto chosen = std::find_if(viewer.files.begin(), viewer.files.end(),
                                   [&](const proto::LogFile& f) { return viewer.chosen && f.name == *viewer.chosen; });
  if (chosen == viewer.files.end())
    viewer.chosen = viewer.files.empty() ? std::nullopt : std::optional<std::string>(viewer.files.front().name);

  const auto screen = ImGui::GetMainViewport()->WorkSize;
  const float width = std::min(1100.f, std::max(480.f, screen.x / points(1) - 120));
  const float text_height = std::max(160.f, screen.y / points(1) - 330);
  bool close = false;
  const bool open = modal_dialog("machine-logs", "Logs of " + viewer.title, width, [&](bool&) {
    muted_label(!viewer.machine ? "The end of what this app wrote on this computer."
                                : "The end of what Quorvel's programs wrote on this machine, the newest log first. "
                                  "The machine records that you read them.");
    vspace(6);
    if (viewer.error) notice_box(colour::warning, "Could not read the logs. " + *viewer.error);
    if (viewer.files.empty())
      plain_label(viewer.read_job ? "Asking the machine\u2026"
                                  : "There are no logs of Quorvel there yet. Programs that were updated begin to write "
                                    "them.");
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    bool first = true;
    for (const auto& file : viewer.files) {
      const float w = ImGui::CalcTextSize(file.name.c_str()).x + points(20);
      if (!first && ImGui::GetItemRectMax().x + points(6) + w <= right) ImGui::SameLine(0, points(6));
      first = false;
      if (choice_chip(file.name, viewer.chosen && *viewer.chosen == file.name)) viewer.chosen = file.name;
    }
    std::optional<std::string> copy_text;
    for (const auto& file : viewer.files) {
      if (!viewer.chosen || file.name != *viewer.chosen) continue;
      vspace(4);
      ImGui::PushFont(ui_fonts().small);
      muted_label(log_file_summary(file));
      ImGui::PopFont();
      ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4({13, 15, 20, 255}));
      ImGui::PushStyleColor(ImGuiCol_Border, vec4(colour::border));
      ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, points(7));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(8), points(8)});
      // Each file keeps its own scroll position under its own id.
      ImGui::BeginChild(("##log-" + file.name).c_str(), {0, std::max(points(64), points(text_height))}, true,
                        ImGuiWindowFlags_HorizontalScrollbar);
      ImGui::PushFont(ui_fonts().mono);
      if (file.text.empty())
        plain_label("(empty)");
      else
        ImGui::TextUnformatted(file.text.data(), file.text.data() + file.text.size());
      ImGui::PopFont();
      ImGui::EndChild();
      ImGui::PopStyleVar(2);
      ImGui::PopStyleColor(2);
      copy_text = fmt::format("{} ({})\n{}", file.name, file.path, file.text);
    }
    vspace(8);
    ImGui::BeginDisabled(viewer.read_job.has_value());
    if (plain_button(Icon::refresh, "Load again")) start_reading(state, ui, viewer);
    ImGui::EndDisabled();
    if (copy_text) {
      ImGui::SameLine();
      if (plain_button(Icon::copy, "Copy")) ui.copy_text(*copy_text);
    }
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Close")) close = true;
    if (viewer.may_clear) {
      ImGui::SameLine();
      if (!viewer.clear_armed) {
        ImGui::BeginDisabled(viewer.clear_job.has_value());
        if (plain_button(std::nullopt, "Clear")) viewer.clear_armed = true;
        ImGui::EndDisabled();
      } else if (icon_button(Icon::trash, "Yes, clear them", danger_colours) && !viewer.clear_job) {
        if (!viewer.machine)
          viewer.clear_job = spawn_ui_job<proto::agent_answer::LogsCleared>(state.executor, ui.repainter(),
                                                                            clear_app_logs(app_log_folder(state)));
        else if (state.endpoint)
          viewer.clear_job = spawn_ui_job<proto::agent_answer::LogsCleared>(
              state.executor, ui.repainter(), clear_logs_job(state.endpoint, *viewer.machine));
      }
    }
    if (viewer.clear_armed)
      coloured_label(fmt::format("Clear Quorvel's logs on {}? This cannot be undone.", viewer.title), colour::warning);
  });
  if (!open || close) page.logs.reset();
}

}  // namespace quorvel::desktop
