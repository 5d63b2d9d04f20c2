// The first step of every frame, before any drawing, also while the window
// is hidden: the text size, this frame's copy of the link, the requests of
// later starts and of the tray, what the close button does, the tray's
// menu, the notifications, a hidden window without a tray, and the queued
// app events.

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/state/autostart.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/tray/tray_item.hpp"
#include "mesh/rules/machine_endpoints.hpp"

namespace quorvel::desktop {

namespace {

const Logger& presence_log() {
  static const Logger logger = log_for("quorvel::app::presence");
  return logger;
}

// How long a hidden window may stay without a tray icon to bring it back before logic_frame shows
// it again.
constexpr auto hidden_without_tray_limit = std::chrono::seconds(8);
constexpr auto nudge_pause = std::chrono::milliseconds(60);

// A variable that is set but empty counts as not Wayland.
bool on_wayland() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return w && *w;
}

}  // namespace

// Reconciles two sources of the text size. If the window's zoom moved since the last frame, it
// wins and is saved as the preference; otherwise a changed preference is applied to the window.
// With zoom 3.0, current is 300, the preference becomes 250 and the zoom is set back to 2.5. With
// a stored 120 at start, current and applied_zoom are both 100, so the zoom becomes 1.2.
void DesktopApp::apply_text_size(UiContext& ui) {
  const auto current = static_cast<std::uint16_t>(std::clamp(std::lround(ui.zoom() * 100.0), 0l, 65535l));
  auto& size = state.settings.prefs.text_size;
  if (current != applied_zoom) {
    // Limits the kept size to 80 to 250 percent; comparing it with size avoids writing the
    // settings when the limited value has not changed.
    const auto kept = std::clamp<std::uint16_t>(current, 80, 250);
    if (kept != size) {
      size = kept;
      save_prefs_or_toast();
    }
  }
  if (current != size) ui.set_zoom(size / 100.0f);
  applied_zoom = size;
}

bool DesktopApp::paint_ahead(UiContext& ui) { return page == Page::terminals && paint_terminals_ahead(*this, ui); }

// The order of the steps matters: the link is copied first so that all later steps read the same
// state, requests are read before the close button is judged, and queued events are handled last.
void DesktopApp::logic_frame(UiContext& ui) {
  // First of all: a typed key's echo waits for nothing else.
  type_ahead(*this, ui);
  apply_text_size(ui);

  state.link = link->snapshot();
  state.endpoint = link->endpoint();
  // In: the ticket that let it in is no start for the next sign-in, after a
  // leave or a removal.
  if (state.link.in_network() && !link_was_in) sign_in.ticket.clear();
  // Updated after the test above, so the ticket is cleared only on the frame where the link enters
  // a network, not on every frame inside it.
  link_was_in = state.link.in_network();
  // Checking every member's key is too slow for each frame of a large
  // network: the machines follow the network's data when it moves.
  if (machines_from != state.link.changes) {
    // machines_from starts empty, so the first frame always builds the list.
    state.machines = mesh::rules::machine_endpoints(state.link.members);
    machines_from = state.link.changes;
    // Only a list the control plane gave: a link that is down or refused
    // lists no machine, which removed none.
    if (state.link.state.status == LinkStatus::connected) files::forget_removed_machines(files, state.machines);
  }

  // Must come before decide_close: a quit request sets quitting here, and decide_close then lets
  // the close through instead of hiding the window or asking.
  read_presence(ui);
  decide_close(ui);

  // Tray presence: never under Wayland; the item's watcher flag while it runs.
  if (on_wayland())
    state.settings.tray_present = false;
  else if (presence.tray)
    state.settings.tray_present = presence.tray->present();
  else
    state.settings.tray_present = !presence.tray_failed;

  // Runs after tray_present is set, because the menu depends on it, and before the hidden-window
  // check below, because a failed start clears tray_present.
  keep_tray(ui);
  raise_notifications(ui);

  // A hidden window without a tray comes back by itself.
  if (presence.hidden && !state.settings.tray_present) {
    const auto now = std::chrono::steady_clock::now();
    // The count starts on the first frame that finds the window hidden without a tray. If the tray
    // returns, the else branch resets it, so a later loss gets the full 8 seconds again.
    if (!presence.hidden_without_tray_since) presence.hidden_without_tray_since = now;
    const auto since = now - *presence.hidden_without_tray_since;
    if (since >= hidden_without_tray_limit)
      show_window(ui);
    else
      ui.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(hidden_without_tray_limit - since));
  } else {
    presence.hidden_without_tray_since.reset();
  }

  // Repeats the window command once per frame until the count runs out, so that a window system
  // that missed the first one gets it again. The command follows the current hidden flag, not the
  // one from when the count was set.
  if (presence.nudges > 0) {
    --presence.nudges;
    ui.send(presence.hidden ? WindowCommand::invisible : WindowCommand::focus);
    ui.request_repaint_after(nudge_pause);
  }

  // Removed from the network: its machines' forwards go as when leaving it.
  if (state.link.state.status == LinkStatus::removed) drop_network_forwards(ports, state, machines.hosts);
  keep_port_forwards(ports, state, ui.repainter());
  // A restart never ends what is open here: then the person decides.
  poll_app_update(updates.app, updates.own, state, ui, updates.release_key, what_quitting_ends().has_value(),
                  presence.hidden);
  update_private_network(private_network, state, ui);
  updates.answers.keep(state.executor, state.endpoint, state.link.members, state.link.network_id, updates.own,
                       ui.repainter());
  run_website_console(*this, ui);

  if (show_request) {
    show_request = false;
    show_window(ui);
  }
  // The link asks for the network's first recovery code; a prompt that is
  // open keeps the request for later.
  if (!settings_pages.trust && link->take_recovery_code_wanted()) {
    if (auto started = start_recovery_code(settings_pages.trust, code_purpose::First{}); !started)
      error_toast(state, as_sentence(started.error().text()));
  }
  // Comes last so that the events queued earlier in this frame, such as a page asked for by
  // read_presence, take effect before the drawing.
  pump_app_events(ui);
}

// Empties the channel on each frame. The tray and the app link only post to it, so window state is
// changed here, on the window's side, and not in their callbacks.
void DesktopApp::read_presence(UiContext& ui) {
  while (auto message = presence.channel->try_recv()) {
    std::visit(Overload{
                   [&](const TrayAction& action) { handle_tray_action(ui, action); },
                   [&](const AppRequest& request) {
                     std::visit(Overload{
                                    [&](const app_request::Show&) { show_window(ui); },
                                    [&](const app_request::CommandLine&) { show_window(ui); },
                                    [&](const app_request::OpenPage& p) {
                                      // The page change is queued for pump_app_events rather than
                                      // made here, so it goes the same way as one asked for inside
                                      // the app.
                                      state.events.push_back(app_event::OpenPage{p.page});
                                      show_window(ui);
                                    },
                                    [&](const app_request::Open& o) {
                                      // The text comes unchecked from another process. On a
                                      // refusal the window is shown as well, since a toast in a
                                      // hidden window would go unseen.
                                      auto id = machine_to_open(o.text);
                                      if (!id) {
                                        error_toast(state, id.error().text());
                                        show_window(ui);
                                        return;
                                      }
                                      presence_log().info("another start asks for the machine {}", o.text);
                                      // Set by dispatch_app_link_message when the same message
                                      // also asked for the Screens page.
                                      if (o.screen) {
                                        state.events.push_back(app_event::OpenScreen{machine_name(*id), *id});
                                        show_window(ui);
                                        return;
                                      }
                                      // Shares the tray's path for opening a terminal; the index 0
                                      // is a filler that this kind does not read.
                                      handle_tray_action(ui, TrayAction{TrayKind::open_terminal, *id, 0});
                                    },
                                    [&](const app_request::Quit&) {
                                      // Set before the close command, so the close request that
                                      // follows passes decide_close. This path does not ask about
                                      // open work, unlike the tray's quit.
                                      quitting = true;
                                      ui.send(WindowCommand::close);
                                      ui.request_repaint();
                                    },
                                },
                                request);
                   },
               },
               *message);
  }
}

// Decides what the close button means. With a tray and keep_running, the window hides, or the
// person is first asked if they never chose. Otherwise the app quits, after a question if open
// work would end. Once quitting is set, a close is no longer held back.
void DesktopApp::decide_close(UiContext& ui) {
  if (!ui.close_requested() || quitting) return;
  if (state.settings.tray_present && state.settings.prefs.keep_running) {
    ui.cancel_close();
    if (state.settings.prefs.keep_running_chosen) {
      hide_window(ui);
    } else {
      presence.leave = LeaveDialog::keep_running;
      show_window(ui);
    }
    return;
  }
  if (!what_quitting_ends()) {
    // The close is not cancelled here, so this same request ends the window.
    quitting = true;
    return;
  }
  // The close has to be cancelled before asking, or the window would be gone before the person
  // could answer.
  ui.cancel_close();
  presence.leave = LeaveDialog::quit;
  show_window(ui);
}

std::string DesktopApp::machine_name(const crypto::EndpointId& machine) const {
  for (const auto& m : state.machines)
    if (m.id == machine) return m.name;
  // Saved hosts keep the endpoint ID as text, so the ID is formatted once and compared in that
  // form.
  const auto text = crypto::format_endpoint_id(machine);
  for (const auto& h : machines.hosts)
    if (h.endpoint == text) return h.name;
  return short_id(text);
}

void DesktopApp::handle_tray_action(UiContext& ui, const TrayAction& action) {
  auto& prefs = state.settings.prefs;
  switch (action.kind) {
    case TrayKind::show:
      show_window(ui);
      break;
    case TrayKind::settings:
    case TrayKind::machines:
      // The window is shown after the event is queued; pump_app_events then changes the page later
      // in the same frame.
      state.events.push_back(app_event::OpenPage{action.kind == TrayKind::settings ? Page::settings : Page::machines});
      show_window(ui);
      break;
    case TrayKind::quit:
      if (!what_quitting_ends()) {
        quitting = true;
        // No close is under way when the tray asks to quit, so it has to be requested;
        // decide_close lets it pass because quitting is already set.
        ui.send(WindowCommand::close);
        ui.request_repaint();
      } else {
        presence.leave = LeaveDialog::quit;
        show_window(ui);
      }
      break;
    case TrayKind::copy_id:
      if (state.endpoint) ui.copy_text(crypto::format_endpoint_id(state.endpoint->id()));
      success_toast(state, "Device ID copied");
      break;
    case TrayKind::open_terminal: {
      state.events.push_back(app_event::OpenTerminal{machine_name(action.machine), action.machine, std::nullopt});
      show_window(ui);
      break;
    }
    case TrayKind::autostart:
      if (auto set = set_autostart(state.settings, !state.settings.autostart); !set) {
        error_toast(state, set.error().text());
        show_window(ui);
      }
      break;
    case TrayKind::keep_running:
      prefs.keep_running = !prefs.keep_running;
      // Using the menu item counts as having chosen, so decide_close no longer asks what the close
      // button should do.
      prefs.keep_running_chosen = true;
      if (auto saved = save_prefs(prefs, state.settings.state_dir); !saved) {
        error_toast(state, std::string(could_not_save_settings) + ": " + saved.error().text());
        show_window(ui);
      }
      break;
    case TrayKind::notify:
      prefs.notify = !prefs.notify;
      if (auto saved = save_prefs(prefs, state.settings.state_dir); !saved) {
        error_toast(state, std::string(could_not_save_settings) + ": " + saved.error().text());
        show_window(ui);
      }
      break;
    case TrayKind::choose_exit:
      if (private_network.exit) {
        // The menu item carries only a position in the list of exits, so the list is built again
        // to find its key. A position past the end of the present list is ignored. The key is only
        // noted in pending_exit here.
        const auto choices = exit_choices(private_network.exit->exit, private_network.exit->texts);
        if (action.index < choices.size()) private_network.pending_exit = choices[action.index].key;
      }
      break;
  }
}

// Runs every frame but builds a menu only when something shown in it has changed. The first call
// starts the tray item; later ones update it.
void DesktopApp::keep_tray(UiContext& ui) {
  if (!tray_wanted) return;
  TrayInput input;
  for (const auto& m : state.machines)
    input.machines.push_back({m.name, m.id, m.online, m.access.has(proto::Permissions::shell)});
  // A saved host whose endpoint does not parse as an ID is left out, as the menu could not name a
  // machine to open.
  for (const auto& h : machines.hosts)
    if (auto id = crypto::parse_endpoint_id(h.endpoint)) input.saved.emplace_back(*id, h.name);
  if (const auto& exit = private_network.exit) {
    input.exits = exit_choices(exit->exit, exit->texts);
    input.chosen_exit = exit->exit;
  }
  input.autostart = state.settings.autostart;
  input.notify = state.settings.prefs.notify;
  // Three states in one number: 0 off, 1 on, 2 when no tray is present and the choice has no
  // effect.
  input.keep_running = state.settings.tray_present ? (state.settings.prefs.keep_running ? 1 : 0) : 2;
  // Only the three link fields the menu uses are copied and compared, so other changes in the link
  // do not cause a rebuild.
  LinkSnapshot shown;
  shown.state = state.link.state;
  shown.network_name = state.link.network_name;
  shown.my_name = state.link.my_name;
  if (presence.last_model && presence.last_model->first == input && presence.last_model->second.state == shown.state &&
      presence.last_model->second.network_name == shown.network_name &&
      presence.last_model->second.my_name == shown.my_name)
    return;
  auto menu = build_tray_menu(shown, input);
  // Stored after the menu is built, because the move empties input and shown.
  presence.last_model.emplace(std::move(input), std::move(shown));
  if (presence.tray) {
    presence.tray->update(std::move(menu));
    return;
  }
  if (presence.tray_tried) return;
  // Set before the start, so a failed start is not tried again each time the menu's contents
  // change.
  presence.tray_tried = true;
  auto channel = presence.channel;
  auto repaint = presence.repaint;
  auto started = TrayItem::start(
      std::move(menu),
      [channel, repaint](const TrayAction& action) { post_presence_request(*channel, *repaint, action); },
      ui.repainter());
  if (!started) {
    presence_log().info("no tray icon: {}", started.error().text());
    // tray_failed makes later frames compute tray_present as false; clearing tray_present as well
    // makes it hold for the rest of this frame.
    presence.tray_failed = true;
    state.settings.tray_present = false;
    return;
  }
  presence.tray = std::move(*started);
}

void DesktopApp::raise_notifications(UiContext& ui) {
  if (!state.settings.prefs.notify) {
    // Forgets the known states while notifications are off, so that switching them on again does
    // not report changes that happened in between.
    notices->memory.clear();
    return;
  }
  // While the link is down nothing is compared and the memory is kept, so losing this computer's
  // own connection is not reported as every machine going offline.
  if (state.link.state.status != LinkStatus::connected) return;
  std::vector<MachineState> list;
  for (const auto& m : state.machines) list.push_back({m.name, m.id, m.online});
  auto changes = notices->changes(std::chrono::steady_clock::now(), list);
  for (auto& notice : changes.notices) show_notification(std::move(notice));
  // A change may be held until a later time, when no other event need cause a frame, so one is
  // booked. Rounding up keeps it from coming too early.
  if (changes.next_due) ui.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*changes.next_due));
}

}  // namespace quorvel::desktop
