// The Machines page as a person sees it in the window: the program on a
// virtual display, linked to the test world, with a machine served by
// quorveld run that offers to be an exit, and a device that waits for the
// admin's yes; and, in namespaces of their own, a machine with a network
// behind it that the admin adds from its details and this computer then
// reaches, and a machine outside the network saved by its ID that opens
// from its menu. The pictures are kept in build/test-artifacts/.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "control/store/devices.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/state_files.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/tests/running_app.hpp"
#include "mesh/names/subnets.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

// What every test here starts from: the display, the run time and the
// world with carol and her app's device desk.
struct WindowWorld {
  explicit WindowWorld(proto::Role role, quorvel::testing::WorldOptions options = {})
      : world(runtime.io().get_executor(), std::move(options)) {
    runtime.block_on(world.ready());
    world.add_person("carol@example.com", role);
    desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  }
  // desk's key in its folder, for the app that is desk from then on.
  bool hand_desk_to_app() {
    if (!crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()))
      return false;
    runtime.block_on(desk.endpoint->close());
    return true;
  }
  quorvel::testing::TempDir dir;
  testing::Display display{1280, 800};
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world;
  quorvel::testing::WorldDevice desk;
};

TEST(MachinesWindow, ThePageWithAMachineAndAWaitingDevice) {
  WindowWorld w(proto::Role::Admin);
  auto& [dir, display, runtime, world, desk] = w;
  ASSERT_TRUE(display.ok());
  (void)world.enrol_machine("printer", {.approved_at_once = false});
  auto nas = runtime.block_on(world.join_machine("nas"));
  std::ofstream(nas.state / "exit_offer") << "# this machine offers to be an exit\n";
  auto machine = runtime.block_on(daemon::testing::serve_machine(world, std::move(nas)));
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, machine))) << machine.err();
  ASSERT_TRUE(w.hand_desk_to_app());
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "machines"});
    ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    // The picture is for people to look at; nothing here depends on when
    // the network's machines were drawn.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(display.screenshot("machines-page"));
    // The card's details button, then its Logs button, where the page of
    // this window size draws them.
    const auto click = [&](int x, int y) {
      display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    click(602, 628);
    EXPECT_TRUE(display.screenshot("machine-details"));
    // Its lower part: the networks behind it and its offer to be an exit.
    display.tool("/usr/bin/xdotool", {"mousemove", "640", "500", "click", "--repeat", "12", "5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(display.screenshot("machine-details-offers"));
    display.tool("/usr/bin/xdotool", {"key", "Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    click(576, 742);
    EXPECT_TRUE(display.screenshot("machine-logs"));
    display.tool("/usr/bin/xdotool", {"key", "Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Help at the side panel's foot: the guide on its first topic.
    click(100, 734);
    EXPECT_TRUE(display.screenshot("help-window"));
    display.tool("/usr/bin/xdotool", {"key", "Escape"});
    // A later start's request that cannot be followed: its toast, one box.
    Runtime asking(RuntimeOptions{1, 2});
    ASSERT_TRUE(hand_over_request(asking, desk.state, {app_request::Open{"not an id"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(display.screenshot("toast"));
  }
  EXPECT_EQ(runtime.block_on(machine.stop()), 0);
  runtime.block_on(world.stop());
}

// Clicks at a point of the window and gives the app time to draw what follows.
void click_at(testing::Display& display, int x, int y, std::chrono::milliseconds settle = 1500ms) {
  display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  std::this_thread::sleep_for(settle);
}

// Added from nas's details, the network behind nas is reached from this
// computer through nas.
TEST(MachinesWindow, ANetworkAddedBehindAMachineIsReachedThroughIt) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  network::testing::RoutedPair pair;
  pair.add_lan({8080});
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  WindowWorld w(proto::Role::Admin, network::testing::world_at(pair.a + "1"));
  auto& [dir, display, runtime, world, desk] = w;
  ASSERT_TRUE(display.ok());

  // nas, with the network 192.168.77.0/24 behind it: what its agent runs
  // finds its quorveld and its state as a shell of its own would.
  auto nas = runtime.block_on(world.join_machine("nas"));
  runtime.block_on(world.sign(desk));
  // What carol's devices may reach there, written by an admin beforehand:
  // the private network of her computer is a device of hers that is no
  // admin's, which the rule of "Admins may use all of it" does not name.
  const auto lan = *proto::Subnet::parse(network::testing::RoutedPair::lan_network);
  auto rule = runtime.block_on(mesh::names::add_subnet_rule(
      {desk.client, world.net}, {proto::selector::User{"carol@example.com"}, lan, proto::Ports{{{8080, 8080}}}}, 20s));
  ASSERT_TRUE(rule) << rule.error().text();
  const auto nas_state = nas.state;
  ASSERT_TRUE(crypto::write_new_file(nas.state / crypto::device_key_file_name, nas.endpoint->secret_key().seed()));
  runtime.block_on(nas.endpoint->close());
  const auto quorveld = quorvel::testing::program_path("quorveld");
  quorvel::testing::Program nas_daemon(nas_state,
                                       {"netns", "exec", pair.machine.ns().name(), quorveld.string(), "--state-dir",
                                        nas_state.string(), "run", "--net-pipe", pair.machine.pipe().string()},
                                       {{"QUORVEL_AGENT_DIR", nas_state.string()},
                                        {"PATH", quorveld.parent_path().string() + ":" + std::getenv("PATH")}},
                                       "/usr/sbin/ip");

  network::testing::ComputerService service;
  ASSERT_TRUE(runtime.block_on(network::testing::start_service(pair.computer, service)));
  ASSERT_TRUE(w.hand_desk_to_app());
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "machines"},
                            {{"QUORVEL_NETWORK_PIPE", service.client.path}});
    ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    const auto on = runtime.block_on(network::testing::status_when(
        service.client, [](const mesh::ServiceStatus& s) { return s.on && s.ready; }, 60s));
    ASSERT_TRUE(on && on->ready) << app.log() << service.program->err();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(display.screenshot("machines-behind-page"));
    click_at(display, 450, 358);  // "Not now"
    EXPECT_TRUE(display.screenshot("machines-behind-not-now"));
    click_at(display, 602, 294);  // nas's details
    EXPECT_TRUE(display.screenshot("machines-behind-details"));
    display.tool("/usr/bin/xdotool", {"mousemove", "640", "450", "click", "--repeat", "12", "5"});
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(display.screenshot("machines-behind-details-lower"));
    click_at(display, 421, 556);  // "Add a network"
    EXPECT_TRUE(display.screenshot("machines-behind-add-network"));
    // The field has the keyboard focus with its text chosen: typing replaces it.
    const std::string network(network::testing::RoutedPair::lan_network);
    display.tool("/usr/bin/xdotool", {"type", "--delay", "40", network});
    click_at(display, 427, 449, 800ms);  // "Admins may use all of it"
    EXPECT_TRUE(display.screenshot("machines-behind-network-typed"));
    click_at(display, 472, 521, 300ms);  // "Add this network"
    EXPECT_TRUE(display.screenshot("machines-behind-adding"));
    // nas offers it with its own quorveld; the app approves it and adds the
    // admins' rule, and says so.
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::file_or_empty(nas_state / "subnet_offers").find(network) != std::string::npos; }, 30s))
        << app.log() << nas_daemon.err();
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(display.screenshot("machines-behind-added"));
    // This computer reaches the host in that network through nas.
    const std::string url = "http://" + std::string(network::testing::RoutedPair::lan_host) + ":8080/";
    std::string fetched;
    EXPECT_TRUE(testing::eventually(
        [&] { return (fetched = pair.computer.in_ns("curl -s -m 3 " + url)).starts_with("hello from the lan"); }, 90s))
        << fetched << app.log() << nas_daemon.err() << service.program->err();
    EXPECT_NE(fetched.find("you are 192.168.77.1"), std::string::npos) << "not through nas: " << fetched;

    app.program->stop(std::chrono::seconds(20));
  }
  nas_daemon.stop();
  service.program->stop();
  runtime.block_on(world.stop());
}

// lab belongs to another network and trusts carol's desk directly; saved
// by its ID, it opens from its menu in a terminal.
TEST(MachinesWindow, AMachineSavedByItsIdOpensFromItsMenu) {
  WindowWorld w(proto::Role::Member);
  auto& [dir, display, runtime, world, desk] = w;
  ASSERT_TRUE(display.ok());
  const std::string elsewhere = world.create_network("elsewhere");
  auto lab = runtime.block_on(world.join({.host = "lab", .network = elsewhere}));
  const proto::EndpointId desk_id = desk.id();
  auto lab_daemon =
      runtime.block_on(daemon::testing::serve_machine(world, std::move(lab), [desk_id](const auto& state) {
        const std::string peers = std::string(daemon::trusted_peers_header) + daemon::testing::hex(desk_id) + "\n";
        if (!write_private_file(state / "trusted_peers", peers))
          throw std::runtime_error("could not write trusted_peers");
      }));
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, lab_daemon))) << lab_daemon.err();
  ASSERT_TRUE(w.hand_desk_to_app());
  ASSERT_TRUE(save_hosts_file(desk.state, {{"lab", crypto::format_endpoint_id(lab_daemon.id())}}));
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "machines"});
    ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(display.screenshot("machines-saved"));
    click_at(display, 1220, 198, 1000ms);  // lab's menu
    EXPECT_TRUE(display.screenshot("machines-saved-menu"));
    click_at(display, 1080, 313, 300ms);  // "Terminal"
    EXPECT_TRUE(testing::eventually([&] { return lab_daemon.has_record("ShellStart"); }, 60s))
        << app.log() << lab_daemon.err();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(display.screenshot("machines-saved-terminal"));
    app.program->stop(std::chrono::seconds(20));
  }
  EXPECT_EQ(runtime.block_on(lab_daemon.stop()), 0) << lab_daemon.err();
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
