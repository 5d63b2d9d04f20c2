// The Activity page and the Map tab as a person sees them: the program on a
// virtual display, linked to the test world as an admin's device, with the
// control plane's records of the joins and three machines that report their
// connections; and both on a computer in no network. Screenshots go to
// build/test-artifacts/.

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/control_watch.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

proto::StreamReport half_to(std::uint64_t connection, const proto::EndpointId& other, proto::Way way) {
  proto::Half half;
  half.connection = connection;
  half.other = proto::other_end::Device{other};
  half.way = std::move(way);
  half.rtt_ms = 4;
  return proto::stream_report::Half{half};
}

TEST(ActivityScreens, TheActivityPageAndTheMapAsAPersonSeesThem) {
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  Runtime runtime(RuntimeOptions{2, 4});
  auto ex = runtime.io().get_executor();
  quorvel::testing::World world(ex);
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  auto m1 = runtime.block_on(world.join_machine("build-01"));
  auto m2 = runtime.block_on(world.join_machine("nas"));
  auto m3 = runtime.block_on(world.join_machine("pi"));
  auto watch = runtime.block_on(quorvel::testing::ControlWatch::open(ex, m1, quorvel::testing::info_of("build-01")));
  ASSERT_TRUE(watch);
  ASSERT_TRUE(runtime.block_on(watch->report(half_to(1, m2.id(), proto::way::Direct{}))));
  ASSERT_TRUE(runtime.block_on(watch->report(half_to(2, m3.id(), proto::way::Relayed{world.relay_url()}))));
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());

  testing::RunningApp app(dir, display, desk.state, {}, {"--page", "activity"});
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  ASSERT_TRUE(app.logged("connected to the network")) << app.log();
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(display.screenshot("activity-page"));

  Runtime asking(RuntimeOptions{1, 2});
  ASSERT_TRUE(hand_over_request(asking, desk.state, {app_request::OpenPage{Page::network}}));
  std::this_thread::sleep_for(800ms);
  // The Map tab, second in the tab row, where a person clicks it.
  display.tool("/usr/bin/xdotool", {"mousemove", "404", "162", "click", "1"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(display.screenshot("map-tab"));
  // A machine's card: its links and its details.
  display.tool("/usr/bin/xdotool", {"mousemove", "1050", "387", "click", "1"});
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(display.screenshot("map-tab-node"));
  ASSERT_TRUE(hand_over_request(asking, desk.state, {app_request::Quit{}}));
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  watch->end();
  runtime.block_on(world.stop());
}

TEST(ActivityScreens, TheActivityPageAndTheMapOfAComputerInNoNetwork) {
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  const auto state = dir.path() / "desk";
  testing::RunningApp app(dir, display, state);
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  Runtime asking(RuntimeOptions{1, 2});
  // The app takes requests once it listens for them, a little after its
  // first frame.
  ASSERT_TRUE(
      testing::eventually([&] { return hand_over_request(asking, state, {app_request::OpenPage{Page::activity}}); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(display.screenshot("activity-page-no-network"));
  ASSERT_TRUE(hand_over_request(asking, state, {app_request::OpenPage{Page::network}}));
  std::this_thread::sleep_for(800ms);
  display.tool("/usr/bin/xdotool", {"mousemove", "404", "162", "click", "1"});
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(display.screenshot("map-tab-no-network"));
  ASSERT_TRUE(hand_over_request(asking, state, {app_request::Quit{}}));
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
}

// The map's node actions as a person uses them: the app linked to the test
// world beside the machine nas that quorveld serves, the Map tab with nas
// selected, then its Files and Terminal buttons, each opening its page.
TEST(ActivityScreens, TheMapsNodeActionsOpenThePagesTheyName) {
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  Runtime runtime(RuntimeOptions{2, 4});
  quorvel::testing::World world(runtime.io().get_executor());
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  auto machine = runtime.block_on(daemon::testing::serve_machine(world, runtime.block_on(world.join_machine("nas"))));
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, machine))) << machine.err();
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "network"});
    ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    std::this_thread::sleep_for(1500ms);
    const auto click = [&](int x, int y, std::chrono::milliseconds settle = 1500ms) {
      display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
      std::this_thread::sleep_for(settle);
    };
    // The Map tab, second in the tab row; then nas, the first machine.
    click(404, 162);
    EXPECT_TRUE(display.screenshot("map-actions-map"));
    click(1050, 387);
    EXPECT_TRUE(display.screenshot("map-actions-node"));
    // Its Files button, in the action row under the map: the Files page on nas.
    click(461, 697, 2500ms);
    EXPECT_TRUE(app.logged(" of nas: ", 20s)) << app.log();
    EXPECT_TRUE(display.screenshot("map-actions-files"));
    // Back on the Map, nas still selected: its Terminal button opens a shell there.
    Runtime asking(RuntimeOptions{1, 2});
    ASSERT_TRUE(hand_over_request(asking, desk.state, {app_request::OpenPage{Page::network}}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(display.screenshot("map-actions-back"));
    EXPECT_FALSE(machine.has_record("\"ShellStart\""));
    click(366, 697, 3000ms);
    EXPECT_TRUE(testing::eventually([&] { return machine.has_record("\"ShellStart\"", "\"Ok\""); }, 20s))
        << machine.audit_lines().size() << " records";
    EXPECT_TRUE(display.screenshot("map-actions-terminal"));
    ASSERT_TRUE(hand_over_request(asking, desk.state, {app_request::Quit{}}));
    EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  }
  EXPECT_EQ(runtime.block_on(machine.stop()), 0);
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
