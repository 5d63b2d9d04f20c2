#pragma once
// The app of the world's person carol on her device "desk", and the machine
// "nas" served by quorveld run: make it, add to the world what the test
// needs (rules, servers), then start() serves the machine and opens the app
// on the person's device once the machine is online.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "control/store/devices.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/fleet/link_state.hpp"
#include "desktop/tests/app_fixture.hpp"

namespace quorvel::desktop::testing {

struct ServedOptions {
  proto::Role role = proto::Role::Member;
  store::InitialPolicy policy = store::InitialPolicy::AllowAll;
  // The machine's program (quorveld-testing for updates) and what it is given.
  std::string program = "quorveld";
  std::map<std::string, std::string> env;
  std::optional<crypto::EndpointId> release_key;  // the update service's
  // How quorveld run is started (serve_machine's prepare and launcher):
  // for a machine served by another account.
  std::function<void(const std::filesystem::path&)> prepare = {};
  std::vector<std::string> launcher = {};
  // What `quorveld run` is given beyond the world's own (its quorvel-net's pipe).
  std::vector<std::string> run_args = {};
  // This computer's network service, for the app (by default none answers).
  std::optional<ServicePlaces> service = {};
  // The size of the app's window.
  float ui_width = 1280, ui_height = 800;
  // Where the world's control plane, relay and devices are, when not on
  // 127.0.0.1 (as WorldOptions has them).
  std::optional<p2p::EndpointOptions> control_endpoint, device_endpoint;
  std::string relay_address;
  // How the machine's ticket names the control plane.
  quorvel::testing::Route machine_route = quorvel::testing::Route::both;
};

struct ServedApp {
  explicit ServedApp(ServedOptions options = {})
      : options(options), world(runtime.io().get_executor(), world_options(options)) {
    runtime.block_on(world.ready());
    world.add_person("carol@example.com", options.role);
    desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
    quorvel::testing::JoinAs machine;
    machine.host = "nas";
    machine.route = options.machine_route;
    nas = runtime.block_on(world.join(machine));
  }

  static quorvel::testing::WorldOptions world_options(const ServedOptions& options) {
    quorvel::testing::WorldOptions out;
    out.policy = options.policy;
    out.release_key = options.release_key;
    out.control_endpoint = options.control_endpoint;
    out.device_endpoint = options.device_endpoint;
    out.relay_address = options.relay_address;
    return out;
  }

  // The app's endpoint as the app binds it, on every address: the machine
  // runs as it does on its own, bound to every address and offering only
  // those that peers elsewhere can reach, and an app held to 127.0.0.1
  // would hear its answers from an address it never dialled. No port
  // mapping, which would ask the network's gateway.
  static p2p::EndpointOptions every_address() {
    p2p::EndpointOptions out;
    out.port_mapper = [](std::uint16_t) { return std::unique_ptr<p2p::PortMapping>{}; };
    return out;
  }

  boost::asio::any_io_executor executor() { return runtime.io().get_executor(); }

  // The stand-in for a Windows machine: a machine of the network that the
  // store enrols as reporting the system "windows". It never comes online;
  // what is sealed to it opens with its endpoint's key.
  quorvel::testing::WorldDevice enrol_windows_machine(const std::string& host) {
    auto d = world.device();
    d.info = proto::DeviceInfo{host, "windows", "x86_64", "0.5.0"};
    auto locked = world.server().lock_store();
    auto stored = quorvel::testing::must(store::store_enrol_device(locked, world.network, d.id(), d.info,
                                                                   proto::DeviceKind::Agent, proto::Role::Member,
                                                                   std::nullopt, {}, world.server().now_ms()));
    d.name = stored.device.name;
    d.network = world.network;
    return d;
  }

  // Serves the machine, then leaves the app's device to a program: its key
  // beside its membership in its folder, its endpoint closed. The problem
  // when something did not start; none once the machine is online.
  std::optional<std::string> serve_for_app() {
    machine.emplace(runtime.block_on(daemon::testing::serve_program(
        options.program, world, std::move(nas), options.prepare, options.run_args, options.launcher, options.env)));
    if (!runtime.block_on(daemon::testing::until_online(world, *machine))) return "nas not online: " + machine->err();
    if (!crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()))
      return "could not write the app's key";
    runtime.block_on(desk.endpoint->close());
    return std::nullopt;
  }

  // The problem when something did not start; none once the app is linked
  // and shows the network's machines.
  std::optional<std::string> start() {
    if (auto problem = serve_for_app()) return problem;
    app = std::make_unique<TestApp>(AppOptions{.endpoint = every_address(),
                                               .service = options.service,
                                               .ui_width = options.ui_width,
                                               .ui_height = options.ui_height},
                                    desk.state);
    if (!app->frames_until([&] {
          return app->app->state.link.state.status == LinkStatus::connected && !app->app->state.machines.empty();
        }))
      return fmt::format("the app did not link: {}: {}", link_badge(app->app->state.link.state).text,
                         app->app->state.link.state.text);
    return std::nullopt;
  }

  // Frames until the rules that the app keeps bind a post-quantum key to
  // the app's device and to the machine: an admin's app takes the keys that
  // devices announce into a version of its own soon after the rules are
  // signed, so a test that counts versions counts from there.
  bool frames_until_keys_bound() {
    const proto::EndpointId devices[] = {desk.id(), machine->id()};
    return app->frames_until(
        [&] {
          auto kept = world.kept(desk);
          if (!kept || !kept->document.pq) return false;
          const auto& keys = kept->document.pq->keys;
          return std::all_of(std::begin(devices), std::end(devices), [&](const proto::EndpointId& device) {
            return std::any_of(keys.begin(), keys.end(), [&](const auto& key) { return key.first == device; });
          });
        },
        std::chrono::seconds(60));
  }

  // Closes the app, then the machine (its status) and the world.
  int stop() {
    app.reset();
    const int status = machine ? runtime.block_on(machine->stop()) : 0;
    runtime.block_on(world.stop());
    return status;
  }

  ServedOptions options;
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world;
  quorvel::testing::WorldDevice desk, nas;
  std::optional<daemon::testing::ServedMachine> machine;
  std::unique_ptr<TestApp> app;
};

}  // namespace quorvel::desktop::testing
