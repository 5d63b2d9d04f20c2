#include <cstdlib>
#include "desktop/app/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "base/local_state_dir.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/state_dir.hpp"
#include "desktop/state/autostart.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/agent/agent.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/app/start_failure.hpp"
#include "desktop/tray/logo_pixels.hpp"
#include "desktop/window/window.hpp"
#include "mesh/membership.hpp"
#include "mesh/node.hpp"
#include "mesh/program_logging.hpp"
#include "mesh/report.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel");
  return logger;
}

// Before main: the first frame's time is told from here.
const auto process_start = std::chrono::steady_clock::now();

WindowIcon app_icon() { return WindowIcon{256, 256, rasterize_logo(256, logo_style(true, 94, 224, 192, false, 6, 34, 28))}; }

// A start that fails before the window opens: where it would have opened a
// window, the reason is shown in one too (the program's result still says
// it on standard error).
Result<void> refused_start(Error reason, const CommandLine& command_line) {
  const bool one_shot = command_line.quit || command_line.print_id;
  if (!one_shot && !command_line.hidden) {
    if (auto shown = show_start_failure(reason.text(), app_icon()); !shown)
      log().warn("the reason could not be shown in a window: {}", shown.error().text());
  }
  return fail(std::move(reason));
}

}  // namespace

Result<LaunchInfo> locate_app(const std::optional<fs::path>& given) {
  auto program = own_program();
  if (!program) return fail(Error("the program's own file cannot be found").context("locating the app"));
  LaunchInfo info{*program, std::nullopt};
  if (given) {
    if (given->empty()) return fail("cannot make an empty path absolute");
    std::error_code ec;
    info.state_dir = fs::absolute(*given, ec);
    if (ec) return fail(Error(ec.message()).context("locating the app"));
  }
  return info;
}

std::vector<AppRequest> start_requests(const CommandLine& command_line) {
  std::vector<AppRequest> requests;
  for (const auto& text : command_line.open) requests.push_back(app_request::Open{text});
  if (command_line.page) requests.push_back(app_request::OpenPage{*command_line.page});
  if (requests.empty() && !command_line.hidden) requests.push_back(app_request::Show{});
  return requests;
}

Result<void> desktop_main(const CommandLine& command_line) {
  if (command_line.agent_change && command_line.agent_reply) {
    (void)mesh::init_program_logging(std::nullopt, "app", desktop_log_filter, true);
    return run_agent_change(*command_line.agent_change, command_line.agent_ticket, command_line.agent_subnet,
                            *command_line.agent_reply);
  }

  fs::path state_dir;
  if (command_line.state_dir) {
    state_dir = *command_line.state_dir;
  } else {
    auto dir = local_state_dir("desktop");
    if (!dir) return fail(std::move(dir).error());
    state_dir = *dir;
  }
  // --quit finds nothing to stop without a folder, and makes none.
  std::error_code ec;
  if (command_line.quit && !fs::is_directory(state_dir, ec)) return {};
  // Before the log or the key goes in: a folder that others may write lets
  // them put a key of their own in its place.
  if (auto secured = secure_state_dir(state_dir); !secured) return refused_start(std::move(secured).error(), command_line);
  const bool one_shot = command_line.quit || command_line.print_id;
  (void)mesh::init_program_logging(one_shot ? std::nullopt : std::optional<fs::path>(state_dir), "app",
                                   desktop_log_filter, true, mesh::desktop_old_log);

  std::optional<Runtime> runtime;
  try {
    // Work a handler queues stays on its thread, as in the daemon: a stream's
    // bytes pass between its connection, its reader and a forwarded socket
    // without waking another thread at each step.
    runtime.emplace(RuntimeOptions{.keep_work_on_its_thread = true});
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("starting async runtime"));
  }

  auto key = crypto::load_device_key(state_dir);
  if (!key) return refused_start(std::move(key).error(), command_line);
  const auto id_text = crypto::format_endpoint_id(key->public_key());
  if (command_line.print_id) {
    std::cout << id_text << "\n" << std::flush;
    return {};
  }
  if (command_line.quit) {
    if (quit_running_app(*runtime, state_dir)) return {};
    return fail("Quorvel is still running");
  }

  auto instance = lock_app_instance(*runtime, state_dir, start_requests(command_line));
  if (instance.handed_over) return {};

  std::optional<mesh::Membership> membership;
  if (auto loaded = mesh::load_membership(state_dir); loaded && *loaded) membership = **loaded;
  auto node = runtime->block_on(
      mesh::node_main(runtime->io().get_executor(), app_served_protocols(), *key, membership ? &*membership : nullptr,
                      app_endpoint_options({})));
  if (!node) return fail(std::move(node).error());

  const WindowIcon icon = app_icon();

  SettingsRecord settings;
  settings.state_dir = state_dir;
  if (auto launch = locate_app(command_line.state_dir)) settings.launch = *launch;
  settings.autostart = autostart_is_on(settings.launch);
  settings.prefs = load_prefs_file(state_dir);

  std::mutex slot_mutex;
  std::optional<StartState> slot = StartState{.io = &runtime->io(),
                                              .key = *key,
                                              .node = *node,
                                              .settings = std::move(settings),
                                              .open = command_line.open,
                                              .hidden = command_line.hidden,
                                              .page = command_line.page};
  // A network service of its own (a test's, a second one beside the system's).
  if (const char* pipe = std::getenv("QUORVEL_NETWORK_PIPE"); pipe && *pipe) slot->service.service.path = pipe;

  // The end of the session, `systemctl stop` and a script's stop: the app
  // ends at once, as a person's Quit does, with no question on the screen
  // that nobody is there to answer.
  boost::asio::signal_set stop_signals(runtime->io(), SIGTERM, SIGINT);
  stop_signals.async_wait([](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log().info("{} came: quitting", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    end_window_now();
  });

  Result<void> outcome;
  for (auto renderer : {Renderer::opengl3, Renderer::opengl2}) {
    WindowOptions options;
    options.hidden = command_line.hidden;
    options.renderer = renderer;
    options.icon = icon;
    options.started = process_start;
    auto creator = [&](CreationContext& context) -> Result<std::unique_ptr<WindowApp>> {
      log().info("Quorvel 0.5.0-beta started, drawing with {}", renderer_name(context.renderer));
      mesh::report::set_gpu(context.drawing);
      std::optional<StartState> start;
      {
        std::lock_guard lock(slot_mutex);
        start = std::move(slot);
        slot.reset();
      }
      if (!start) return fail("started twice");
      auto presence = start->presence;
      auto permission = start->permission;
      auto app = std::make_unique<DesktopApp>(std::move(*start), context.ui);
      // Also without the lock (a holder that never answered): this copy's
      // link replaces the other's socket, so later starts and qv reach it.
      boost::asio::co_spawn(runtime->io(),
                            serve_instance(state_dir, AppLinkState{presence, context.ui.repainter(), permission}),
                            boost::asio::detached);
      return std::unique_ptr<WindowApp>(std::move(app));
    };
    auto ran = run_window(options, creator);
    if (!ran) ran = fail(std::move(ran).error().context("window (" + renderer_name(renderer) + ")"));
    bool created = false;
    {
      std::lock_guard lock(slot_mutex);
      created = !slot.has_value();
    }
    if (created) {
      log().info("the window was drawn with {} until it closed", renderer_name(renderer));
      outcome = std::move(ran);
      break;
    }
    if (ran) break;
    if (renderer == Renderer::opengl3) {
      log().warn("{}; trying another way to draw", ran.error().text());
      continue;
    }
    outcome = std::move(ran);
  }
  return outcome;
}

}  // namespace quorvel::desktop
