// Pages, dialogs, the tray and later starts do not change the navigation or
// start network operations themselves: they queue an app event, and the
// shell carries the queue out at the end of every logic and every ui frame.

#include <utility>

#include "base/overload.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/machines/machine_jobs.hpp"
#include "mesh/trust/device_checks.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/pages/terminal_tabs.hpp"
#include "mesh/control/local_service.hpp"

namespace quorvel::desktop {

void DesktopApp::pump_app_events(UiContext& ui) {
  // Events queued while these are carried out wait for the next pump.
  auto events = std::move(state.events);
  state.events.clear();
  // Before a machine's terminal, screen or files open, the rules client
  // checks that the machine holds the same rules and proves its key (once
  // per device and rules version).
  const auto check_machine = [&](const proto::EndpointId& machine) {
    const auto client = rules_client_of(state);
    if (!client || !state.link.network_id || !io) return;
    if (!device_checks) device_checks = std::make_unique<TaskGroup>(*io);
    (void)mesh::trust::schedule_device_check(*device_checks, *client, *state.link.network_id, machine);
  };
  for (auto& event : events) {
    if (const auto* e = std::get_if<app_event::OpenTerminal>(&event)) check_machine(e->machine);
    if (const auto* e = std::get_if<app_event::OpenScreen>(&event)) check_machine(e->machine);
    if (const auto* e = std::get_if<app_event::OpenFiles>(&event)) check_machine(e->machine);
    std::visit(Overload{
                   [&](app_event::OpenPage& e) {
                     page = e.page;
                     full_layout = true;
                   },
                   [&](app_event::OpenNetworkTab& e) {
                     page = Page::network;
                     network_tab = e.tab;
                     full_layout = true;
                   },
                   [&](app_event::OpenTerminal& e) {
                     // The machine is marked on the Machines page too.
                     machines.focus = e.machine;
                     machines.scroll_to_focus = true;
                     open_terminal_tab(*this, ui, e.name, e.machine, e.text);
                     page = Page::terminals;
                     full_layout = true;
                   },
                   [&](app_event::OpenScreen& e) {
                     open_screen(screen, state, ui, e.name, e.machine);
                     page = Page::screens;
                     full_layout = true;
                   },
                   [&](app_event::OpenFiles& e) {
                     files::open_files_pane(files, files::job_context(*this, ui), e.name, e.machine);
                     page = Page::files;
                     full_layout = true;
                   },
                   [&](app_event::NewPort& e) {
                     start_port_entry(ports, e.machine);
                     page = Page::ports;
                     full_layout = true;
                   },
                   // Activity is the admins' page: on another device these go.
                   [&](app_event::ActivityAt& e) {
                     if (!state.is_admin()) return;
                     reset_filter(activity.filter);
                     activity.filter.place = ActivityFilter::Machine{std::move(e.machine)};
                     page = Page::activity;
                     full_layout = true;
                   },
                   [&](app_event::ActivityBy& e) {
                     if (!state.is_admin()) return;
                     reset_filter(activity.filter);
                     activity.filter.by = ActivityFilter::Person{std::move(e.person)};
                     page = Page::activity;
                     full_layout = true;
                   },
                   [&](app_event::JoinWithTicket& e) { link->join_with_ticket(std::move(e.ticket)); },
                   [&](app_event::SignInWithEmail& e) { link->send_email_code(std::move(e.address)); },
                   [&](app_event::LinkText& e) { link->sign_in_with_code(std::move(e.text)); },
                   [&](app_event::StartOver&) { link->start_over(); },
                   [&](app_event::AddThisComputer&) {
                     this_computer.open_request = true;
                     page = Page::network;
                     network_tab = NetworkTab::this_computer;
                     full_layout = true;
                   },
                   [&](app_event::CloseRecoveryCode&) { settings_pages.trust.reset(); },
                   [&](app_event::LeftNetwork&) {
                     // Leaving drops the editor, the copies and the shells of
                     // the network's machines: the person decides first.
                     if (!std::exchange(leave_network_confirmed, false) && what_quitting_ends()) {
                       leave_network_asked = true;
                       return;
                     }
                     leave_network_asked = false;
                     // This computer's network service is a device of the
                     // network too: it leaves with the app.
                     if (state.link.control)
                       service_leave_job = spawn_ui_job<bool>(
                           state.executor, ui.repainter(),
                           [](mesh::ServicePipe pipe, proto::EndpointId control) -> Task<Result<bool>> {
                             co_return co_await mesh::leave_network_service(pipe, control);
                           }(private_network.places.service, *state.link.control));
                     if (state.settings.prefs.private_network) {
                       state.settings.prefs.private_network.reset();
                       save_prefs_or_toast();
                     }
                     link->leave();
                     drop_network_forwards(ports, state, machines.hosts);
                     // The machines' serial devices go with their network.
                     devices.attached.clear();
                     // The old network's machines and their transfers go too.
                     files::retarget_files_pane(files);
                     full_layout = false;
                     page = Page::machines;
                     // What the old network's machines offered goes with it.
                     machines.offers = {};
                     machines.offer_job.reset();
                     exit_offers.view = {};
                   },
                   [&](app_event::Quit&) {
                     post_presence_request(*presence.channel, *presence.repaint, app_request::Quit{});
                   },
               },
               event);
    ui.request_repaint();
  }
}

}  // namespace quorvel::desktop
