#pragma once
// The application object behind the window: it owns every piece of the
// window's state, the shared AppState, the pages' records, the dialogs,
// the presence in the tray and the network link. The window layer calls it
// once per frame, first the logic (logic_frame.cpp), then the drawing
// (ui_frame.cpp); nothing else keeps window state between frames.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task_group.hpp"
#include "crypto/ed25519.hpp"
#include "desktop/activity/activity_state.hpp"
#include "desktop/activity/map_state.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/app/command_line_permission.hpp"
#include "desktop/devices/serial_devices.hpp"
#include "desktop/files/files_state.hpp"
#include "desktop/fleet/network_link.hpp"
#include "desktop/machines/exit_offers.hpp"
#include "desktop/machines/machines_state.hpp"
#include "desktop/machines/run_as_state.hpp"
#include "desktop/people/access_state.hpp"
#include "desktop/people/people_state.hpp"
#include "desktop/netset/settings_pages.hpp"
#include "desktop/ports/forwards.hpp"
#include "desktop/screens/screen_viewer.hpp"
#include "desktop/app/presence.hpp"
#include "desktop/privnet/names_tab_state.hpp"
#include "desktop/agent/this_computer_page.hpp"
#include "desktop/privnet/private_network.hpp"
#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "desktop/state/report_names.hpp"
#include "desktop/terminal/terminals_state.hpp"
#include "desktop/tray/tray_menu.hpp"
#include "desktop/updates/updates_state.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/window/window_app.hpp"
#include "mesh/endpoint_builder.hpp"
#include "mesh/scrub/problem_report.hpp"
#include "mesh/trust/connection_ways.hpp"
#include "proto/subnet_msg.hpp"
#include "proto/toml_records.hpp"

namespace boost::asio {
class io_context;
}

namespace quorvel::desktop {

class TrayItem;
struct MachineNotices;
struct PageEntry;

// The side panel's width in points.
inline constexpr float side_width = 204;

// What the start-up prepared for the application, taken once.
struct StartState {
  boost::asio::io_context* io = nullptr;
  crypto::SecretKey key;
  mesh::Node node;
  SettingsRecord settings;
  std::vector<std::string> open;
  bool hidden = false;
  std::optional<Page> page;
  std::shared_ptr<PresenceChannel> presence = std::make_shared<PresenceChannel>();
  std::shared_ptr<CommandLinePermission> permission = std::make_shared<CommandLinePermission>();
  // Whether a tray item is started (on the session bus of the environment).
  bool tray = true;
  // How the endpoint binds when the link builds it again.
  p2p::EndpointOptions endpoint = {};
  // Where this computer's network service and its set-up are reached.
  ServicePlaces service = {};
};

enum class LeaveDialog : std::uint8_t { keep_running = 0, quit = 1, none = 2 };

struct Presence {
  std::shared_ptr<PresenceChannel> channel;
  std::shared_ptr<Repainter> repaint;
  std::unique_ptr<TrayItem> tray;
  bool tray_tried = false;
  bool tray_failed = false;
  std::optional<std::pair<TrayInput, LinkSnapshot>> last_model;
  bool hidden = false;
  bool hidden_at_last_ui = false;
  // Started hidden, the window was never placed: the first time it comes
  // back it is placed in the middle of its monitor.
  bool centre_pending = false;
  LeaveDialog leave = LeaveDialog::none;
  int nudges = 0;
  std::optional<std::chrono::steady_clock::time_point> hidden_without_tray_since;
};

struct SignInForm {
  std::string email, code, ticket;
  bool ticket_shown = false;
  bool already_set_up = false;
  std::uint8_t focused = 255;  // 0 e-mail, 1 code, 2 ticket, 255 none
  // A failure whose notice went when typing started again; a new try
  // shows its failure whatever its text.
  std::optional<std::string> failure_put_away;
  // The sign-in's step shown under "One moment…", and since when.
  std::string step;
  std::chrono::steady_clock::time_point step_since{};
};

struct CrashPrompt {
  proto::Crash crash;
  std::optional<std::string> report;
  bool report_shown = false;
  std::optional<UiJob<std::optional<std::filesystem::path>>> save_job;
  // Built again only when the app knows more names.
  mesh::scrub::ProblemReportCache cache;
};

class DesktopApp final : public WindowApp {
 public:
  DesktopApp(StartState start, UiContext& ui);
  ~DesktopApp() override;

  void logic_frame(UiContext& ui) override;
  void ui_frame(UiContext& ui) override;
  void on_exit() override;
  std::array<float, 4> clear_color() const override;
  void rebuild_fonts(float zoom) override;
  bool paint_ahead(UiContext& ui) override;

  // ---- the window's state, read by the tests as the pages do -----------------------
  AppState state;
  std::shared_ptr<NetworkLink> link;
  Presence presence;
  MachinesPage machines;
  // The accounts for commands on the network's Windows machines.
  RunAsPageState run_as;
  PortsState ports;
  TerminalsPage terminals;
  PeoplePageState people;
  AccessPageState access;
  // What machines offer as exits, read by the Machines and Access pages.
  ExitOffersView exit_offers;
  DevicesPage devices;
  PrivateNetworkState private_network;
  ThisComputerPage this_computer;
  NamesTab names;
  UpdatesPageState updates;
  files::FilesPage files;
  SettingsPages settings_pages;
  ActivityPageState activity;
  MapTabState map_tab;
  // The Screens page's open screen.
  std::optional<ScreenViewer> screen;
  // The search text of the Screens page's list of machines.
  std::string screens_search;
  SignInForm sign_in;
  // Whether the link was in a network at the last frame.
  bool link_was_in = false;
  Page page = Page::machines;
  NetworkTab network_tab = NetworkTab::this_computer;
  bool full_layout = false;
  bool compact_sidebar = false;
  std::uint16_t applied_zoom = 100;
  bool quitting = false;
  bool show_request = false;
  std::shared_ptr<CommandLinePermission> permission;
  std::optional<UiJob<std::string>> ticket_job;
  std::optional<CrashPrompt> crash_prompt;
  ReportNames report_names;
  std::unique_ptr<MachineNotices> notices;
  FontFiles font_files;
  boost::asio::io_context* io = nullptr;
  // The checks of machines that this app opens a terminal, screen or files on.
  std::unique_ptr<TaskGroup> device_checks;
  bool tray_wanted = true;
  // Leaving the network would end something: the question is open; the
  // person answered it with "Leave".
  bool leave_network_asked = false;
  bool leave_network_confirmed = false;
  // This computer's network service leaving with the app: whether it left.
  std::optional<UiJob<bool>> service_leave_job;

  // What quitting would end, or nothing: the editor's unsaved changes, the
  // open shells and the file copies under way.
  std::optional<std::string> what_quitting_ends() const;
  // The file copies that have not finished.
  std::size_t copies_under_way() const;
  void handle_tray_action(UiContext& ui, const TrayAction& action);
  // The machine's name from the network's machines, else its saved name,
  // else its short ID.
  std::string machine_name(const crypto::EndpointId& machine) const;
  void pump_app_events(UiContext& ui);
  void show_window(UiContext& ui);
  void hide_window(UiContext& ui);
  // The badge of the page's entry in the side panel, or none.
  std::optional<std::string> nav_badge(Page entry);

 private:
  void read_presence(UiContext& ui);
  void decide_close(UiContext& ui);
  void keep_tray(UiContext& ui);
  void raise_notifications(UiContext& ui);
  void apply_text_size(UiContext& ui);
  void ask_command_line_permission(UiContext& ui);
  void leave_dialog(UiContext& ui);
  void leave_network_dialog();
  void crash_prompt_frame(UiContext& ui);
  void side_panel(UiContext& ui);
  void nav_entry(const PageEntry& entry);
  bool full_layout_now() const;
  void central_panel(UiContext& ui);
  void draw_toasts();
  void save_prefs_or_toast();
  void open_machine(UiContext& ui, const proto::EndpointId& id);
  // The open screen has the whole window.
  bool full_screen_viewer() const { return page == Page::screens && screen && screen->full_screen_since; }

  // The link's change count that state.machines was made from.
  std::optional<std::uint64_t> machines_from;
};

// The machine that --open or a later start's "open" names by its endpoint id;
// any other text names none, and the refusal says so.
Result<proto::EndpointId> machine_to_open(std::string_view text);

}  // namespace quorvel::desktop
