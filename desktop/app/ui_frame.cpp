// The second step of every frame: the window's layout (side panel and
// central panel, or the welcome layout before this device can use a
// network), the page of the moment, the app-wide dialogs, the queued app
// events and the toasts.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/app/page_table.hpp"
#include "desktop/app/crash_report.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/files/local_files.hpp"
#include "desktop/ui/address_opening.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/updates/whats_new.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/guide.hpp"
#include "base/private_file.hpp"
#include "desktop/state/jobs.hpp"
#include "mesh/report.hpp"

namespace quorvel::desktop {

namespace {

// Position and size are set anew in each frame, so nothing is saved; a click on a panel must not
// raise it above floating windows.
constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

}  // namespace

// Inside a network, a device whose own entry has not arrived yet counts as usable; one known to
// have a status other than Active gets the welcome layout, unless `full_layout` forces the full
// one.
bool DesktopApp::full_layout_now() const {
  return (state.link.in_network() && (!state.link.me || state.link.me->status == proto::DeviceStatus::Active)) ||
         full_layout;
}

void DesktopApp::central_panel(UiContext& ui) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const bool welcome = !full_layout_now();
  const PageEntry& entry = page_entry(page);
  // Has to agree with the test before side_panel in ui_frame: room is kept on the left exactly
  // when that panel is drawn, else the two would overlap or leave a gap.
  const float left = welcome || full_screen_viewer() ? 0 : points(side_width);
  ImGui::SetNextWindowPos({vp->Pos.x + left, vp->Pos.y});
  ImGui::SetNextWindowSize({vp->Size.x - left, vp->Size.y});
  // Begin reads the padding, so it is pushed before it. Welcome wins over the page's own
  // `edge_to_edge`, because the page is not drawn then.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, welcome              ? ImVec2{points(24), points(24)}
                                                   : entry.edge_to_edge ? ImVec2{0, 0}
                                                                        : ImVec2{points(26), points(22)});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, vec4(colour::dark));
  ImGui::Begin("##central", nullptr, panel_flags);
  if (welcome) {
    welcome_page(*this, ui);
  } else if (entry.draw) {
    entry.draw(*this, ui);
  } else {
    // A page drawn to the edges gets the margin back for its line.
    if (entry.edge_to_edge) ImGui::SetCursorPos({points(26), points(22)});
    // The group keeps the moved cursor's x for the lines that follow; without it they would fall
    // back to the window's left edge, which has no padding here.
    ImGui::BeginGroup();
    page_header(entry.title, entry.subtitle);
    muted_label(page_not_built_text);
    ImGui::EndGroup();
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

// Lays out one frame in a fixed order: page corrections first, then panels, dialogs, events and
// toasts. Later steps rely on what earlier ones left in `state`, and both ways out clear the frame
// context.
void DesktopApp::ui_frame(UiContext& ui) {
  set_frame_context(&ui);
  begin_dialogs_frame();
  // The first frame after hiding is still laid out in full; only from the second hidden frame on
  // is the work skipped.
  if (presence.hidden && presence.hidden_at_last_ui) {
    set_frame_context(nullptr);
    return;
  }
  presence.hidden_at_last_ui = presence.hidden;
  // Keyboard navigation is on unless the Screens page hands the keys over.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // Taken back in each frame before the page is drawn, so a page that wants the keys has to ask
  // again every time.
  ui.set_keys_to_program(false);
  // Names is a tab of the Network page. The switch comes before anything below reads `page`, so
  // the same frame already shows the right tab.
  if (page == Page::names) {
    page = Page::network;
    network_tab = NetworkTab::names;
  }
  // Runs in each laid-out frame on another page, not just on the change, so leave_screens_page
  // must bear being called repeatedly.
  if (page != Page::screens) leave_screens_page(screen, ui);
  mesh::report::set_doing(std::string(page_display_name(page)));

  if (full_layout_now() && !full_screen_viewer()) side_panel(ui);
  central_panel(ui);
  // The guide over the page, on the topic a help button of this frame asked for.
  guide_window();

  leave_dialog(ui);
  leave_network_dialog();
  show_trust_prompt(*this, ui);
  website_console_dialogs(*this, ui);
  show_update_dialogs(updates.app, updates.own, state, ui, what_quitting_ends());
  whats_new_window();
  unopened_address_dialog();
  ask_command_line_permission(ui);
  remember_report_names(report_names, state.link, machines.hosts);
  crash_prompt_frame(ui);
  // Comes after the dialogs so that events they queue, such as LeftNetwork, need not wait for
  // another frame, and before the toasts so that toasts raised on the way are drawn at once.
  pump_app_events(ui);
  draw_toasts();
  set_frame_context(nullptr);
}

namespace {

// What the leave dialog asks: the window is being closed, or the person asked to quit.
enum class LeaveMode : std::uint8_t { closing, quitting };

// Only ever sets `keep` or `quit` to true; the caller clears both first.
void leave_buttons(LeaveMode mode, bool& keep, bool& quit) {
  if (mode == LeaveMode::closing) {
    if (accent_button(std::nullopt, "Keep running")) keep = true;
    // Enter keeps it running, unless a widget or a pop-up takes the key.
    if (key_pressed(ImGuiKey_Enter) && !ImGui::IsAnyItemActive() &&
        !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
      keep = true;
    ImGui::SameLine();
    // With keyboard navigation, Enter can also press a focused Quit. `keep` is already set by then
    // and wins, so both are not set together.
    if (plain_button(std::nullopt, "Quit") && !keep) quit = true;
  } else {
    // Quitting ends something here: only a click decides, never Enter.
    if (icon_button(std::nullopt, "Quit", danger_colours) && !key_pressed(ImGuiKey_Enter)) quit = true;
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Keep running")) keep = true;
  }
}

}  // namespace

// Serves both closing the window and quitting. The buttons only set flags inside the dialog; the
// choice is acted on after it has been laid out.
void DesktopApp::leave_dialog(UiContext& ui) {
  if (presence.leave == LeaveDialog::none) return;
  const auto mode = presence.leave == LeaveDialog::keep_running ? LeaveMode::closing : LeaveMode::quitting;
  const bool closing = mode == LeaveMode::closing;
  const auto ends = what_quitting_ends();
  bool keep = false, quit = false;
  const bool open = modal_dialog("leave", closing ? "Keep Quorvel running?" : "Quit Quorvel?", 420, [&](bool&) {
    if (closing) {
      muted_label(
          "Quorvel can stay in the tray when you close the window, so that your shells go on and your machines are a "
          "click away. You can change this in Settings.");
      if (ends) coloured_label("If you quit: " + *ends, colour::warning);
    } else if (ends) {
      coloured_label(*ends, colour::warning);
    }
    vspace(8);
    leave_buttons(mode, keep, quit);
  });
  // Only an answer to closing the window is remembered as the preference: Quit there stores
  // `keep_running` false, while quitting by request or dismissing the dialog stores nothing.
  if (closing && (keep || quit)) {
    state.settings.prefs.keep_running = keep;
    state.settings.prefs.keep_running_chosen = true;
    save_prefs_or_toast();
  }
  if (quit) {
    quitting = true;
    ui.send(WindowCommand::close);
    ui.request_repaint();
  }
  // When the person had asked to quit, Keep running just ends the dialog and leaves the window
  // showing.
  if (keep && closing) hide_window(ui);
  // A dialog dismissed without a button counts as an answer too: nothing is hidden or quit, and
  // the question ends.
  if (keep || quit || !open) presence.leave = LeaveDialog::none;
}

// Collects the result of the private network's own leave job first, whether or not a question is
// open, then asks about leaving. The dialog appears only while leaving would end something.
void DesktopApp::leave_network_dialog() {
  if (auto outcome = take_job_result(service_leave_job)) {
    // A job that failed, or finished with false, ends here without a toast.
    if (auto* done = std::get_if<Done<bool>>(&*outcome); done && done->value)
      success_toast(state, "This computer's private network left the network too");
  }
  if (!leave_network_asked) return;
  const auto ends = what_quitting_ends();
  if (!ends) {
    // Nothing is lost any more (the file was saved meanwhile): leave.
    leave_network_asked = false;
    leave_network_confirmed = true;
    state.events.push_back(app_event::LeftNetwork{});
    return;
  }
  bool leave = false, stay = false;
  const bool open = modal_dialog("leave-network", "Leave the network?", 420, [&](bool&) {
    coloured_label(*ends, colour::warning);
    vspace(8);
    if (icon_button(std::nullopt, "Leave", danger_colours)) leave = true;
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Stay")) stay = true;
  });
  if (leave) {
    // Set before the event is queued, so whoever takes LeftNetwork finds the confirmation in
    // place.
    leave_network_confirmed = true;
    state.events.push_back(app_event::LeftNetwork{});
  }
  if (leave || stay || !open) leave_network_asked = false;
}

// Spans many frames: the dialog asks, Allow starts a job that fetches a ticket, and a later frame
// passes the ticket to `permission` or refuses with the reason. The dialog shows a spinner in
// between.
void DesktopApp::ask_command_line_permission(UiContext& ui) {
  if (ticket_job) {
    // Taken before the is_asking test, so a job that finishes after the request has ended is still
    // collected.
    if (auto outcome = take_job_result(ticket_job)) {
      if (auto* failed = std::get_if<Failed>(&*outcome)) {
        auto text = failed->text;
        // Keeps the refusal on one line: "no route\ntry again" becomes "no route try again".
        std::replace(text.begin(), text.end(), '\n', ' ');
        permission->refuse(std::string(no_ticket_reason) + text);
      } else if (permission->grant(std::get<Done<std::string>>(*outcome).value)) {
        success_toast(state, "The command line can use your network");
      }
    }
  }
  if (!permission->is_asking()) return;
  // The request can end without any input in this window, so a frame is drawn at least about once
  // a second to notice it.
  ui.request_repaint_after(std::chrono::seconds(1));
  // Checked in each frame, since the link can change while the dialog is open.
  if (auto refusal = command_line_refusal(state.link)) {
    permission->refuse(std::string(*refusal));
    return;
  }
  const auto& me = state.link.me;
  bool allow = false, deny = false;
  const bool open = modal_dialog("command-line", "Let the command line use your network?", 440, [&](bool&) {
    ImGui::TextUnformatted("The command qv on this computer asks for access.");
    muted_label(
        "It can then reach your machines with your rights, and so can every program you run that uses it, such "
        "as scripts and AI assistants. Allow it only if you, or an assistant you work with, just used it.");
    muted_label("It becomes a device of its own: Activity shows what it does, and you can remove it under People.");
    vspace(8);
    if (ticket_job) {
      spinner();
    } else {
      if (accent_button(std::nullopt, "Allow")) allow = true;
      ImGui::SameLine();
      if (plain_button(std::nullopt, "Do not allow")) deny = true;
    }
  });
  if (allow && !state.link.control) {
    permission->refuse(std::string(not_connected_reason));
  } else if (allow) {
    // Copied out of the state because the job outlives this frame and the link may change
    // meanwhile.
    auto endpoint = state.endpoint;
    const auto control = *state.link.control;
    const auto network = *state.link.network_id;
    const auto person = me->user;
    const auto role = me->role;
    ticket_job = spawn_ui_job<std::string>(state.executor, ui.repainter(),
                                           command_line_ticket(endpoint, control, network, person, role));
  } else if (deny || (!open && !ticket_job)) {
    // Dismissing the dialog refuses, but not once the ticket job runs: Allow was already pressed
    // then.
    permission->refuse(std::string(not_allowed_reason));
  }
}

void problem_report_box(const std::string& report) {
  ImFont* mono = ui_fonts().mono_small ? ui_fonts().mono_small : ImGui::GetFont();
  // The 16 points are the left and right padding of 8 pushed below. Change them together, or the
  // measured height no longer fits the wrapped text.
  const float inner = ImGui::GetContentRegionAvail().x - points(16);
  const float text_h = verbatim_text_height(report, mono, inner);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(colour::dark));
  ImGui::PushStyleColor(ImGuiCol_Border, vec4(colour::border));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, points(7));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(8), points(8)});
  // As tall as the text plus its padding, up to 320 points: text of 100 gives 116, text of 400
  // gives 320 and scrolls.
  ImGui::BeginChild("##report", {0, std::min(points(320), text_h + points(16))}, true,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  verbatim_text(report, mono);
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

// Offers the report of an earlier crash until it is saved or discarded. The job only picks the
// file's place; the text is made and written here once a path arrives.
void DesktopApp::crash_prompt_frame(UiContext& ui) {
  if (!crash_prompt) return;
  auto& prompt = *crash_prompt;
  if (prompt.save_job) {
    if (auto outcome = take_job_result(prompt.save_job)) {
      if (auto* failed = std::get_if<Failed>(&*outcome)) {
        error_toast(state, failed->text);
      } else if (auto& path = std::get<Done<std::optional<std::filesystem::path>>>(*outcome).value) {
        if (auto written = write_private_file(
                *path, mesh::scrub::problem_report_text(prompt.cache, prompt.crash, report_names.names))) {
          // The record is dismissed only after the write succeeded, so a failed save keeps the
          // offer and can be tried again.
          dismiss_crash_record(state.settings.state_dir, prompt.crash);
          // No address to send it to is known here: the toast says who
          // it goes to. The offer ends with the save: the dialog would
          // hide the toast, and offer to save what is saved.
          success_toast(state, "The report is saved as " + tilde_path(*path) +
                                   ". Attach it to an email to whoever looks after Quorvel for you.");
          // Destroys what `prompt` refers to, so the function returns before touching it again.
          crash_prompt.reset();
          return;
        } else {
          error_toast(state, "The report could not be saved: " + written.error().text());
        }
      }
    }
  }
  // Made once asked for, then kept up to date (the cache builds it again
  // only when the app knows more names).
  if (prompt.report_shown || prompt.report)
    prompt.report = mesh::scrub::problem_report_text(prompt.cache, prompt.crash, report_names.names);
  bool toggle = false, save = false, discard = false;
  const bool open = modal_dialog("problem-report", problem_report_title(prompt.crash), 560, [&](bool&) {
    muted_label(
        "A report helps to fix it. It holds Quorvel's version, the system, where in Quorvel it failed, and the "
        "last lines of Quorvel's own log with names, addresses and keys taken out. Nothing is sent from here: "
        "you can save the report and send it by email.");
    vspace(10);
    if (prompt.report_shown && prompt.report) {
      problem_report_box(*prompt.report);
      vspace(10);
    }
    ImGui::BeginDisabled(prompt.save_job.has_value());
    if (accent_button(std::nullopt, "Save report\u2026")) save = true;
    ImGui::EndDisabled();
    // The text stays once it has been made, so copying remains possible after the report is hidden
    // again.
    if (prompt.report) {
      ImGui::SameLine();
      copy_button("##copy-report", *prompt.report, "the report");
    }
    ImGui::SameLine();
    if (plain_button(std::nullopt, prompt.report_shown ? "Hide what's sent" : "See what's sent")) toggle = true;
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Don't send")) discard = true;
  });
  // Applied after the layout, so one frame does not mix both states; the next frame builds the
  // text before drawing it.
  if (toggle) prompt.report_shown = !prompt.report_shown;
  if (save && !prompt.save_job)
    prompt.save_job = spawn_ui_job<std::optional<std::filesystem::path>>(
        state.executor, ui.repainter(), choose_save_location(problem_report_file_name(prompt.crash)));
  // The dialog closing by itself discards the report only while no save job is running.
  if (discard || (!open && !prompt.save_job)) {
    dismiss_crash_record(state.settings.state_dir, prompt.crash);
    crash_prompt.reset();
  }
}

void DesktopApp::draw_toasts() {
  const auto now = std::chrono::steady_clock::now();
  auto& toasts = state.toasts;
  toasts.erase(std::remove_if(toasts.begin(), toasts.end(), [&](const Toast& t) { return t.expires <= now; }),
               toasts.end());
  if (toasts.empty()) return;
  auto next = toasts.front().expires;
  for (const auto& t : toasts) next = std::min(next, t.expires);
  // Asks for a frame at the earliest expiry, so a toast goes away without input. Rounding up
  // matters: 1200.4 ms becomes 1201, as waking at 1200 would find the toast not yet expired.
  repaint_after(std::chrono::ceil<std::chrono::milliseconds>(next - now));
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot {1, 1} pins the lower right corner, so the window grows up and to the left as toasts
  // are added.
  ImGui::SetNextWindowPos({vp->Pos.x + vp->Size.x - points(24), vp->Pos.y + vp->Size.y - points(24)}, ImGuiCond_Always,
                          {1, 1});
  ImGui::SetNextWindowBgAlpha(0);
  // Each toast draws its own box; the window around them has no frame.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  // Takes no mouse or keyboard input, so a toast does not block the controls beneath it.
  ImGui::Begin("toasts", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  for (const auto& t : toasts) {
    // A row at most 420 points wide: the status dot in the toast's colour,
    // then its text, wrapping.
    const float dot = points(12) + points(8);
    // 420 less 28 for the side margins and 20 for the dot and its gap leaves 372 points for text;
    // `box` adds the same 48 back.
    const float wrap = points(420) - points(28) - dot;
    const ImVec2 size = ImGui::CalcTextSize(t.text.c_str(), nullptr, false, wrap);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 box{at.x + dot + size.x + points(28), at.y + size.y + points(20)};
    auto* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, box, u32(colour::card), points(7));
    draw->AddRect(at, box, u32(t.colour.at(0.5f)), points(7));
    // Centres the 12-point dot on the first text line, not on the whole box, so it stays beside
    // the start of a wrapped text.
    ImGui::SetCursorScreenPos({at.x + points(14), at.y + points(10) + (ImGui::GetTextLineHeight() - points(12)) / 2});
    status_dot(t.colour);
    ImGui::SetCursorScreenPos({at.x + points(14) + dot, at.y + points(10)});
    // The wrap position is measured from the window, not the screen, hence GetCursorPosX.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(t.colour));
    ImGui::TextUnformatted(t.text.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::SetCursorScreenPos({at.x, box.y + points(8)});
    // Shapes in the draw list do not count towards the window's automatic size; this empty item
    // makes it as wide as the box.
    ImGui::Dummy({box.x - at.x, 0});
  }
  ImGui::End();
  ImGui::PopStyleVar();
}

}  // namespace quorvel::desktop
