// The control plane's relays changed while machines and apps are connected,
// and the control plane restarted after the changes, as an admin does it:
// the machines (quorveld) and the apps (quorvel on a virtual display) of two
// networks know the control plane through relays alone (their tickets name
// no direct address, and it binds another port at each start), and each of
// them is online again within seconds of each restart without a restart of
// its own.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/server/relay_checks.hpp"
#include "control/store/networks.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/store.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

using quorvel::testing::JoinAs;
using quorvel::testing::Route;
using quorvel::testing::World;
using quorvel::testing::WorldDevice;
using Clock = std::chrono::steady_clock;

// Far above the second or so that each takes, and above the longest pause
// between two tries (5 s): a loaded machine gets its room.
constexpr auto back_within = std::chrono::seconds(30);

struct Member {
  std::string what;
  WorldDevice device;
};

TEST(RelayMove, MachinesAndAppsAreBackAfterEachRelayChangeAndRestartOfTheControlPlane) {
  quorvel::testing::TempDir alice_home, carol_home;
  testing::Display display(1024, 700);
  ASSERT_TRUE(display.ok());
  Runtime runtime{RuntimeOptions{2, 4}};
  World world(runtime.io().get_executor());
  const std::string first = world.relay_text(), second = world.add_relay();
  // A relay of the list that does not answer.
  testing::HeldPort nothing(false);
  const std::string third = "http://127.0.0.1:" + std::to_string(nothing.port()) + "/";
  const std::string other = world.create_network("other");
  // The admin's commands write the registry from a connection of their own.
  auto beside = store::store_open(world.dir() / "control.db");
  ASSERT_TRUE(beside);
  auto set_relays = [&](const std::vector<std::string>& relays) {
    auto locked = (*beside)->lock();
    ASSERT_TRUE(store::store_set_relays(locked, relays));
  };
  auto set_office_relays = [&](const std::vector<std::string>& relays) {
    auto locked = (*beside)->lock();
    ASSERT_TRUE(store::store_set_network_relays(locked, world.network, relays, false));
  };
  world.add_person("alice@example.com", proto::Role::Admin);
  world.add_person("carol@example.com", proto::Role::Member);
  auto join = [&](JoinAs as) {
    as.route = Route::relay;
    return runtime.block_on(world.join(std::move(as)));
  };
  std::vector<Member> members{
      {"the admin's app", join({proto::DeviceKind::Client, proto::Role::Admin, "alice-laptop", "alice@example.com"})},
      {"the member's app", join({proto::DeviceKind::Client, proto::Role::Member, "carol-laptop", "carol@example.com"})},
      {"the office's machine", join({.host = "nas"})},
      {"the other network's machine", join({.host = "box", .network = other})},
  };
  for (const auto& m : members) ASSERT_TRUE(m.device.ticket.control_addrs.direct.empty()) << m.what;
  std::vector<std::unique_ptr<testing::RunningApp>> apps;
  std::vector<daemon::testing::ServedMachine> machines;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto& d = members[i].device;
    if (d.info.hostname == "nas" || d.info.hostname == "box") {
      machines.push_back(runtime.block_on(daemon::testing::serve_machine(world, d)));
      continue;
    }
    ASSERT_TRUE(crypto::write_new_file(d.state / crypto::device_key_file_name, d.endpoint->secret_key().seed()));
    runtime.block_on(d.endpoint->close());
    apps.push_back(std::make_unique<testing::RunningApp>(i == 0 ? alice_home : carol_home, display, d.state,
                                                         std::string{}, std::vector<std::string>{},
                                                         std::map<std::string, std::string>{{"SPDLOG_LEVEL", "info"}}));
  }
  auto what_ran = [&] {
    std::string out;
    for (const auto& m : machines) out += "\n--- " + m.device.name + ": " + m.fate() + "\n" + m.err();
    for (const auto& a : apps)
      out += "\n--- app:\n" + a->log() + a->program->err() + testing::file_or_empty(a->state / "reports" / "crash.toml");
    return out;
  };
  // Each member online at the control plane; how long each took.
  auto all_back = [&](const std::string& after) {
    const auto since = Clock::now();
    for (const auto& m : members) {
      const bool back =
          testing::eventually([&] { return world.server().inner().presence.count(m.device.id()) > 0; }, back_within);
      EXPECT_TRUE(back) << m.what << " is not back " << after << what_ran();
      if (back)
        std::printf("%s back %s after %.1f s\n", m.what.c_str(), after.c_str(),
                    std::chrono::duration<double>(Clock::now() - since).count());
    }
  };
  all_back("at the start");

  // Each device knows the control plane at the first relay alone. It moves
  // to the second relay, and back.
  set_relays({second});
  runtime.block_on(world.restart_control());
  all_back("after the restart on the second relay alone");
  set_relays({first});
  runtime.block_on(world.restart_control());
  all_back("after the restart on the first relay again");

  // On both relays; then a network's own relays may not be the control
  // plane's, so the office takes the second relay once it is the office's
  // alone, and the control plane's list becomes that relay and one that
  // does not answer. The restart follows at once.
  set_relays({first, second});
  runtime.block_on(world.restart_control());
  all_back("after the restart on both relays");
  {
    auto locked = (*beside)->lock();
    const auto refused = server::check_network_relays(locked, world.network, {second}, false);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("is one of the control plane's own relays"), std::string::npos) << *refused;
  }
  set_relays({first});
  set_office_relays({second});
  set_relays({second, third});
  runtime.block_on(world.restart_control());
  all_back("after the restart on the second relay and one that does not answer");

  // The lists as they were, and a restart again.
  set_relays({first, second});
  set_office_relays({});
  runtime.block_on(world.restart_control());
  all_back("after the restart on the lists as they were");

  for (const auto& m : machines) EXPECT_TRUE(m.program->running()) << m.device.name << what_ran();
  for (const auto& a : apps) EXPECT_TRUE(a->program->running()) << a->log();
  for (auto& a : apps) a->program->stop(std::chrono::seconds(20));
  for (auto& m : machines) EXPECT_EQ(runtime.block_on(m.stop()), 0) << m.err();
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
