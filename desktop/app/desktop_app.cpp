#include "desktop/app/desktop_app.hpp"

#include <imgui.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>

#include "base/log.hpp"
#include "base/quoted_text.hpp"
#include "base/runtime.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/crash_report.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/pages/terminal_tabs.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/tray/tray_item.hpp"
#include "desktop/ui/style.hpp"
#include "desktop/window/placement.hpp"
#include "mesh/device_info.hpp"
#include "mesh/rules/machine_endpoints.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel::app");
  return logger;
}

bool folder_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<proto::EndpointId> machine_to_open(std::string_view text) {
  auto id = crypto::parse_endpoint_id(text);
  if (id) return *id;
  return fail(quoted_text(text) + " names no machine: a machine is opened by its Machine ID, as its Details show it");
}

DesktopApp::DesktopApp(StartState start, UiContext& ui)
    : state(start.io->get_executor(), std::move(start.settings), mesh::local_device_info()),
      permission(std::move(start.permission)),
      notices(std::make_unique<MachineNotices>()),
      io(start.io),
      tray_wanted(start.tray) {
  private_network.places = std::move(start.service);
  // 1. Fonts and the look.
  font_files = find_ui_fonts();
  rebuild_fonts(1.0f);

  // 2, 3. The network link and the first copy of its state.
  link = NetworkLink::open({io, state.settings.state_dir, start.key, start.node, ui.repainter(), start.endpoint});
  state.link = link->snapshot();
  state.endpoint = link->endpoint();

  updates = updates_state_for_this_copy(state.settings.state_dir);
  // The new version starts again on the same state folder.
  if (state.settings.launch && state.settings.launch->state_dir) {
    updates.app.restart_args.push_back("--state-dir");
    updates.app.restart_args.push_back(state.settings.launch->state_dir->string());
  }

  // 4. The machines saved by their ID.
  if (auto hosts = load_hosts_file(state.settings.state_dir))
    machines.hosts = std::move(*hosts);
  else
    error_toast(state, "Could not read saved machines: " + hosts.error().text());

  // 5. The saved port forwards; the keeper opens those that are on.
  ports = load_ports(state.settings.state_dir);
  if (ports.load_error) error_toast(state, *ports.load_error);

  // 6. The terminals' text size.
  load_terminals_page(terminals, state.settings.state_dir);

  // 7. The machines a later start or the command line asked for.
  for (const auto& text : start.open) {
    auto id = machine_to_open(text);
    if (!id) {
      error_toast(state, id.error().text());
      continue;
    }
    if (start.page == Page::screens) {
      // Its name comes with the network's machines.
      state.events.push_back(app_event::OpenScreen{short_id(text), *id});
      continue;
    }
    machines.focus = *id;
    machines.scroll_to_focus = true;
    // The saved name until the network's machines are known.
    std::string name = short_id(text);
    for (const auto& host : machines.hosts)
      if (host.endpoint == text) name = host.name;
    open_terminal_tab(*this, ui, name, *id);
  }

  // 8, 9. The crash of an earlier run, and the names a report hides.
  if (auto crash = load_crash_record(state.settings.state_dir)) {
    log().info("the last run failed ({}); its problem report is offered", crash->message);
    crash_prompt = CrashPrompt{.crash = *crash};
  }
  report_names = load_report_names(state.settings.state_dir);

  // 11. Presence.
  presence.channel = std::move(start.presence);
  presence.repaint = ui.repainter();
  presence.hidden = start.hidden;
  presence.centre_pending = start.hidden;
  // The window manager may map a window on its own at first: it is told
  // again, in the first frames, that this one stays hidden.
  presence.nudges = start.hidden ? 3 : 0;
  // Without a tray item (a run that asked for none) there is no tray.
  presence.tray_failed = !tray_wanted;
  sign_in.already_set_up = folder_exists("/var/lib/quorveld") || folder_exists("/var/lib/quorvel-network");

  // 12. Page and layout.
  page = start.page.value_or(start.open.empty() ? Page::machines : Page::terminals);
  full_layout = !start.open.empty() || !machines.hosts.empty();
  applied_zoom = 100;
}

DesktopApp::~DesktopApp() = default;

std::array<float, 4> DesktopApp::clear_color() const { return {8 / 255.f, 8 / 255.f, 8 / 255.f, 180 / 255.f}; }

void DesktopApp::rebuild_fonts(float zoom) {
  build_ui_fonts(font_files, zoom);
  apply_app_style(ImGui::GetStyle(), zoom);
}

void DesktopApp::on_exit() {
  if (device_checks) device_checks->close();
  auto endpoint = link->endpoint();
  // The only wait of the window's thread: the peers are told that this
  // device goes.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  boost::asio::co_spawn(
      *io,
      [](std::shared_ptr<NetworkLink> link, std::shared_ptr<std::promise<void>> closed) -> Task<void> {
        co_await link->close();
        closed->set_value();
      }(link, closed),
      boost::asio::detached);
  done.wait_for(std::chrono::seconds(5));
  log().info("closed the connections to the network");
}

std::size_t DesktopApp::copies_under_way() const {
  // A copy that waits for its turn, tries again or waits for the person's
  // answer on a name that exists is not finished either.
  const auto c = files::count_transfers(files.transfers);
  return static_cast<std::size_t>(c.running + c.waiting + c.to_decide);
}

std::optional<std::string> DesktopApp::what_quitting_ends() const {
  std::string text;
  if (files.editor && files.editor->changed()) {
    const auto& path = files.editor->path;
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    text = "Your changes to \u201c" + (name.empty() ? files.editor->name : name) + "\u201d are not saved.";
  }
  std::vector<std::string> shell_machines;
  const std::size_t shells = open_shells_summary(terminals, shell_machines);
  const auto running = quit_consequences(shells, shell_machines, copies_under_way());
  if (!running.empty()) text += (text.empty() ? "" : " ") + running;
  if (text.empty()) return std::nullopt;
  return text;
}

void DesktopApp::show_window(UiContext& ui) {
  if (presence.centre_pending) {
    presence.centre_pending = false;
    if (auto* place = dynamic_cast<WindowPlacement*>(&ui)) {
      const auto monitor = place->monitor_size().value_or(ScreenSize{1920, 1080});
      const auto window = place->outer_size().value_or(ScreenSize{1280, 800});
      place->move_window(std::max(0.f, (monitor.width - window.width) * 0.5f),
                         std::max(0.f, (monitor.height - window.height) * 0.5f));
    }
  }
  const bool was_hidden = presence.hidden;
  presence.hidden = false;
  presence.hidden_at_last_ui = false;
  presence.nudges = 3;
  ui.send(WindowCommand::visible);
  ui.request_repaint();
  if (was_hidden) log_for("quorvel::app::presence").info("the window comes back");
}

void DesktopApp::hide_window(UiContext& ui) {
  log_for("quorvel::app::presence").info("the window hides, the app stays in the tray");
  presence.hidden = true;
  presence.leave = LeaveDialog::none;
  presence.nudges = 1;
  ui.request_repaint();
}

void DesktopApp::save_prefs_or_toast() {
  if (auto saved = save_prefs(state.settings.prefs, state.settings.state_dir); !saved)
    error_toast(state, std::string(could_not_save_settings) + ": " + saved.error().text());
}

}  // namespace quorvel::desktop
