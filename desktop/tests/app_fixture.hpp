#pragma once
// The application object of the window, built as the start-up builds it,
// driven frame by frame without a screen: a state folder of its own, a run
// time, this device's node on 127.0.0.1 unless the options bind it elsewhere.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "crypto/device_key.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/window/headless.hpp"
#include "mesh/membership.hpp"
#include "mesh/node.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::desktop::testing {

struct AppOptions {
  std::vector<std::string> open;
  bool hidden = false;
  std::optional<Page> page;
  bool tray = false;
  p2p::EndpointOptions endpoint = p2p::testing::loopback_options();
  // This computer's network service; by default places in the test's folder
  // where nothing answers, so that no test reaches the system's.
  std::optional<ServicePlaces> service;
  // The size of the window the frames are drawn for.
  float ui_width = 1280, ui_height = 800;
};

struct TestApp {
  explicit TestApp(AppOptions options = {}, std::filesystem::path state = {})
      : runtime(RuntimeOptions{2, 4}),
        state_dir(state.empty() ? dir.path() / "desktop" : state),
        ui(options.ui_width, options.ui_height) {
    auto key = crypto::load_device_key(state_dir);
    if (!key) throw std::runtime_error(key.error().text());
    std::optional<mesh::Membership> membership;
    if (auto loaded = mesh::load_membership(state_dir); loaded && *loaded) membership = **loaded;
    auto node = runtime.block_on(mesh::node_main(runtime.io().get_executor(), app_served_protocols(), *key,
                                                 membership ? &*membership : nullptr,
                                                 app_endpoint_options(options.endpoint)));
    if (!node) throw std::runtime_error(node.error().text());
    SettingsRecord settings;
    settings.state_dir = state_dir;
    settings.prefs = load_prefs_file(state_dir);
    StartState start{.io = &runtime.io(),
                     .key = *key,
                     .node = *node,
                     .settings = std::move(settings),
                     .open = options.open,
                     .hidden = options.hidden,
                     .page = options.page};
    start.tray = options.tray;
    start.endpoint = options.endpoint;
    start.service = options.service ? *options.service : quiet_places();
    presence = start.presence;
    app = std::make_unique<DesktopApp>(std::move(start), ui);
  }
  ~TestApp() {
    if (app) app->on_exit();
    app.reset();
  }

  ServicePlaces quiet_places() const {
    ServicePlaces places;
    places.service.path = (dir.path() / "no-service").string();
    places.helper_pipe = (dir.path() / "no-helper").string();
    places.unit_files = {dir.path() / "no-unit"};
    places.pkexec = (dir.path() / "no-pkexec").string();
    return places;
  }

  bool frame() { return ui.frame(*app); }
  // Frames until `done` holds, at most `limit` of wall time.
  template <class F>
  bool frames_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  quorvel::testing::TempDir dir;
  Runtime runtime;
  std::filesystem::path state_dir;
  HeadlessUi ui;
  std::shared_ptr<PresenceChannel> presence;
  std::unique_ptr<DesktopApp> app;
};

// Frames until the last one showed `text`, and two more: a dialog takes
// its place in the frame after it first appears. (Named apart from the
// helpers that test files keep for themselves.)
inline bool appears_soon(TestApp& t, const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (!t.frames_until([&] { return t.ui.shows(text); }, limit)) return false;
  t.frame();
  t.frame();
  return t.ui.shows(text);
}

inline bool toast_shown(const TestApp& t, const std::string& text) {
  for (const auto& toast : t.app->state.toasts)
    if (toast.text == text) return true;
  return false;
}

}  // namespace quorvel::desktop::testing
