// The network's settings in the real window under Xvfb, as a person sees
// them: the admin's app opened on the Network page, its tabs clicked with
// xdotool and kept as screenshots; on the Names tab the network's domain is
// renamed and a name added for a machine chosen in the picker, and on the
// Relays tab a relay of the network's own is set, its success shown.

#include <gtest/gtest.h>

#include <tuple>

#include "base/runtime.hpp"
#include "control/store/networks.hpp"
#include "control/store/server_settings.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "p2p/relay/server.hpp"
#include "relay/access_keys.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

struct Window {
  testing::Display& display;
  std::string id;
  void click(int x, int y) {
    display.tool("/usr/bin/xdotool", {"mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(1500ms);
  }
  void type(const std::string& text) {
    display.tool("/usr/bin/xdotool", {"type", "--delay", "30", text});
    std::this_thread::sleep_for(800ms);
  }
};

// The test world with the admin carol and her device desk, whose key the
// app is given when it starts.
struct AdminWorld {
  AdminWorld() {
    runtime.block_on(world.ready());
    world.add_person("carol@example.com", proto::Role::Admin);
    desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  }
  ~AdminWorld() { runtime.block_on(world.stop()); }
  // The device's key goes to the app's state folder; the world lets go of it.
  bool hand_over() {
    if (!crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()))
      return false;
    runtime.block_on(desk.endpoint->close());
    return true;
  }
  quorvel::testing::TempDir dir;
  testing::Display display{1280, 800};
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world{runtime.io().get_executor()};
  quorvel::testing::WorldDevice desk;
};

TEST(NetworkSettingsWindow, TheAdminsTabsAreDrawnInTheWindow) {
  AdminWorld w;
  ASSERT_TRUE(w.display.ok());
  ASSERT_TRUE(w.hand_over());
  auto [dir, display, desk] = std::tie(w.dir, w.display, w.desk);
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "network"});
    ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto window = display.tool("/usr/bin/xdotool", {"search", "--sync", "--name", "Quorvel"});
    ASSERT_EQ(window.status, 0) << window.err;
    const std::string id = window.out.substr(0, window.out.find('\n'));
    // The tab row as the window lays it out at 1280 points wide.
    const std::pair<const char*, int> tabs[] = {{"joining", 399}, {"relays", 462}, {"who-decides", 603}};
    for (const auto& [name, x] : tabs) {
      display.tool("/usr/bin/xdotool", {"mousemove", "--window", id, std::to_string(x), "113", "click", "1"});
      std::this_thread::sleep_for(std::chrono::seconds(3));
      EXPECT_TRUE(display.screenshot(std::string("network-settings-") + name));
    }
    app.program->stop(std::chrono::seconds(20));
  }
}

TEST(NetworkSettingsWindow, TheDomainRenamedANameAddedAndARelaySet) {
  AdminWorld aw;
  ASSERT_TRUE(aw.display.ok());
  auto [dir, display, runtime, world, desk] = std::tie(aw.dir, aw.display, aw.runtime, aw.world, aw.desk);
  (void)runtime.block_on(world.join_machine("nas"));
  // A relay of the network's own, which takes only its key.
  const std::string key = "W1ND0WR3LAYK3Y00";
  p2p::relay::RelayServerConfig config;
  config.http_bind = p2p::SocketAddr::loopback_v4(0);
  config.access = std::make_shared<relay::KeyAccess>(std::vector<std::string>{key});
  auto own = p2p::relay::RelayServer::start(runtime.io().get_executor(), config);
  ASSERT_TRUE(own) << own.error().text();
  const std::string url = "http://127.0.0.1:" + std::to_string((*own)->http_addr().port()) + "/";
  ASSERT_TRUE(aw.hand_over());
  auto dns = [&] {
    auto locked = world.server().lock_store();
    return quorvel::testing::must(store::store_dns(locked, world.network)).settings;
  };
  auto relays = [&] {
    auto locked = world.server().lock_store();
    return quorvel::testing::must(store::store_network_relays(locked, world.network)).relays;
  };
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "network"});
    ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    std::this_thread::sleep_for(2s);
    const auto found = display.tool("/usr/bin/xdotool", {"search", "--sync", "--name", "Quorvel"});
    ASSERT_EQ(found.status, 0) << found.err;
    Window w{display, found.out.substr(0, found.out.find('\n'))};

    w.click(524, 113);
    EXPECT_TRUE(display.screenshot("names-tab"));
    w.click(972, 196);
    EXPECT_TRUE(display.screenshot("names-rename"));
    w.click(624, 372);
    w.type("branch");
    w.click(437, 468);
    EXPECT_TRUE(testing::eventually([&] { return dns().domain == std::optional<std::string>("branch"); }, 30s))
        << app.log();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(display.screenshot("names-renamed"));

    // Its card now has the earlier domain above: "Add name" moved down.
    w.click(990, 410);
    w.click(613, 337);
    w.type("files");
    w.click(640, 474);
    EXPECT_TRUE(display.screenshot("names-picker"));
    // A short list has no search field: nas is the list's first line.
    w.click(613, 523);
    EXPECT_TRUE(display.screenshot("names-add-name"));
    w.click(426, 525);
    EXPECT_TRUE(testing::eventually([&] {
      const auto records = dns().records;
      return std::any_of(records.begin(), records.end(), [](const proto::dns::Record& r) {
        return r.name == "files.branch.quorvel" && r.to == proto::dns::Target{proto::dns::target::Machine{"nas"}};
      });
    }, 30s)) << app.log();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(display.screenshot("names-added"));

    w.click(462, 113);
    EXPECT_TRUE(display.screenshot("relays-tab"));
    w.click(985, 195);
    w.click(640, 425);
    w.type(url + "#" + key);
    EXPECT_TRUE(display.screenshot("relays-dialog"));
    w.click(440, 473);
    EXPECT_TRUE(testing::eventually([&] { return relays() == std::vector<std::string>{url + "#" + key}; }, 40s))
        << app.log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(display.screenshot("relays-saved"));
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(display.screenshot("relays-in-use"));
    app.program->stop(std::chrono::seconds(20));
  }
  runtime.block_on((*own)->stop());
}

}  // namespace
}  // namespace quorvel::desktop
