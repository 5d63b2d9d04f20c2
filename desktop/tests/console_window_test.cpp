// The Console page in the real window under Xvfb, as an admin sees it: the
// network's website, the console opened from the page with xdotool, and a
// wish of the website in its dialog, kept as screenshots.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/runtime.hpp"
#include "control/store/server_settings.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/console_website.hpp"
#include "mesh/control/console_client.hpp"

namespace quorvel::desktop {
namespace {

namespace rq = proto::console_request;
namespace ca = proto::console_answer;
namespace wc = proto::wish_change;
using testing::website_asks;

TEST(ConsoleWindow, TheConsoleAndAWishAreDrawnInTheWindow) {
  quorvel::testing::TempDir dir;
  testing::Display display(1280, 800);
  ASSERT_TRUE(display.ok());
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world(runtime.io().get_executor());
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  runtime.block_on(world.join_machine("nas"));
  runtime.block_on(world.sign(desk));
  auto website = world.device();
  {
    auto locked = world.server().lock_store();
    ASSERT_TRUE(store::store_set_website(
        locked, store::Website{"https://console.example.com", crypto::format_endpoint_id(website.id())}));
  }
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());
  // The browser: an xdg-open that keeps a copy of the page it is given.
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto page = dir.path() / "page.html";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\ncp \"$1\" \"" << page.string() << ".tmp\"\nmv \"" << page.string()
                                  << ".tmp\" \"" << page.string() << "\"\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "console"},
                            {{"PATH", bin.string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto window = display.tool("/usr/bin/xdotool", {"search", "--sync", "--name", "Quorvel"});
    ASSERT_EQ(window.status, 0) << window.err;
    const std::string id = window.out.substr(0, window.out.find('\n'));
    EXPECT_TRUE(display.screenshot("console-page"));
    // "Open in the browser" sits under the card's text, whose wrapping the
    // fonts decide: down the card's left side until the browser opens (the
    // rest of the card takes no clicks).
    for (int y = 180; y <= 340 && !std::filesystem::exists(page); y += 10) {
      display.tool("/usr/bin/xdotool", {"mousemove", "--window", id, "290", std::to_string(y), "click", "1"});
      testing::eventually([&] { return std::filesystem::exists(page); }, std::chrono::seconds(2));
    }
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(page); })) << "no browser was opened";
    const std::string text = testing::file_or_empty(page);
    const auto at = text.find("/#");
    ASSERT_NE(at, std::string::npos) << text;
    proto::Secret link;
    ASSERT_TRUE(crypto::from_hex_into(text.substr(at + 2, 64), link.bytes));
    auto entered = runtime.block_on(website_asks(world, website, rq::Enter{link, "203.0.113.7"}));
    ASSERT_TRUE(std::holds_alternative<ca::Entered>(entered));
    const auto session = std::get<ca::Entered>(entered).secret;
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_TRUE(display.screenshot("console-open"));
    auto asked = runtime.block_on(website_asks(
        world, website,
        rq::Wish{session, {wc::AddRule{"role:member", "nas", "", "8080"}, wc::CreateKey{true, proto::Role::Member,
                                                                                         false, 3600}}}));
    ASSERT_TRUE(std::holds_alternative<ca::Asked>(asked));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_TRUE(display.screenshot("console-wish"));
    app.program->stop(std::chrono::seconds(20));
  }
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
