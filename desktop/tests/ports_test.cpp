// Port forwards of the app against the test world: the app, joined as a
// person's device, opens a port of a machine served by `quorveld run` from
// the Ports page, a local TCP client reaches the machine's server through
// it, the switch closes it, and a chosen local port that another program
// holds fails with the page's text and is not tried again by itself.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/store/rules.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/tests/echo_server.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "desktop/tests/served_app.hpp"

namespace quorvel::desktop {
namespace {


using testing::converse;
using testing::refused;

// The dialog's port fields: a decimal port from 1 to 65535, "+" allowed in
// front; the local port is optional.
TEST(Ports, TheDialogTakesPortsFrom1To65535) {
  // Every port allowed, so that only the texts decide.
  const PortMachine nas{"nas", proto::EndpointId{}, {{1, 65535}}};
  const std::string machine = crypto::format_endpoint_id(nas.id);
  struct Case {
    std::string port, local;
    std::optional<std::uint16_t> wanted, wanted_local;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"22", "", 22, std::nullopt, ""},
      {" +8080 ", "+1", 8080, 1, ""},
      {"65535", "65535", 65535, 65535, ""},
      {"", "", std::nullopt, std::nullopt, "Enter a port"},
      {"0", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"65536", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"80a", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"-80", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"+", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"80", "99999", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto checked = check_open_port_form(OpenPortForm{machine, "", c.port, c.local}, {nas});
    if (c.wanted) {
      ASSERT_TRUE(checked) << c.port << " " << checked.error().text();
      EXPECT_EQ(checked->port, *c.wanted) << c.port;
      EXPECT_EQ(checked->local, c.wanted_local) << c.port;
    } else {
      ASSERT_FALSE(checked) << c.port;
      EXPECT_EQ(checked.error().text(), c.refusal) << c.port;
    }
  }
}

TEST(Ports, TheAppOpensAPortOfAMachineAndALocalClientReachesItsServer) {
  testing::ServedApp s;
  daemon::testing::EchoServer web(s.executor());
  {
    auto locked = s.world.server().lock_store();
    proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             proto::Ports{{{web.port(), web.port()}}}};
    ASSERT_TRUE(store::store_add_port_rule(locked, s.world.network, rule).has_value());
  }
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& machine = *s.machine;

  t.app->state.events.push_back(app_event::OpenPage{Page::ports});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("No open ports"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open a port"));
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("Open a port"));
  ASSERT_TRUE(t.app->ports.form);
  t.app->ports.form->port = std::to_string(web.port());
  t.frame();
  EXPECT_TRUE(t.ui.shows("Choose a machine")) << "no machine chosen yet";
  t.app->ports.form->machine = crypto::format_endpoint_id(machine.id());
  // The dialog shows the ports the network's map gives this device there,
  // and a port no rule names cannot be opened.
  const std::string may_use = "You may use: " + std::to_string(web.port());
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(may_use); })) << "the dialog never showed the allowed ports";
  t.app->ports.form->port = std::to_string(web.port() == 65535 ? 1 : web.port() + 1);
  t.frame();
  EXPECT_TRUE(t.ui.shows(fmt::format("No rule lets you use port {} of nas", web.port() == 65535 ? 1 : web.port() + 1)));
  (void)t.ui.click_on(*t.app, "Open");
  t.frame();
  EXPECT_TRUE(t.app->ports.forwards.empty()) << "a port no rule names was opened";
  // The allowed port is a quick choice under the port field.
  ASSERT_TRUE(t.ui.click_on(*t.app, std::to_string(web.port())));
  t.frame();
  EXPECT_EQ(t.app->ports.form->port, std::to_string(web.port()));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open"));
  ASSERT_EQ(t.app->ports.forwards.size(), 1u);
  auto& entry = t.app->ports.forwards[0];
  ASSERT_TRUE(t.frames_until([&] { return entry.handle || entry.error; })) << "the forward neither opened nor failed";
  ASSERT_FALSE(entry.error) << *entry.error;
  const std::uint16_t local = entry.handle->local().port();
  // The machine's server answers on its port number on this same computer:
  // the forward takes another.
  EXPECT_NE(local, web.port());
  t.frame();
  EXPECT_TRUE(t.ui.shows("nas port " + std::to_string(web.port())));
  EXPECT_TRUE(t.ui.shows("at localhost:" + std::to_string(local)));

  // The machine takes the rule from its control plane: until then it closes
  // the forwarded connection, and the client tries again.
  std::string reply;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!reply.ends_with(":hello through the app") && std::chrono::steady_clock::now() < give_up) {
    reply = converse(local, "hello through the app");
    if (!reply.ends_with(":hello through the app"))
      t.frames_until([] { return false; }, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reply.ends_with(":hello through the app")) << reply << machine.err();
  // A second client on its own connection.
  EXPECT_TRUE(converse(local, "again").ends_with(":again"));

  auto saved = load_ports_file(t.state_dir);
  ASSERT_EQ(saved.forwards.size(), 1u);
  EXPECT_EQ(saved.forwards[0].last, local);
  EXPECT_TRUE(saved.forwards[0].on);
  EXPECT_EQ(saved.forwards[0].port, web.port());

  // The switch closes the listener and is saved.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Turn off"));
  t.frame();
  EXPECT_FALSE(entry.handle);
  EXPECT_TRUE(t.ui.shows("Closed"));
  EXPECT_TRUE(refused(local));
  EXPECT_FALSE(load_ports_file(t.state_dir).forwards[0].on);

  // A chosen local port that another program holds: the page's text, and
  // no new attempt until the switch is used.
  testing::HeldPort holder(true);
  const std::uint16_t taken = holder.port();
  ASSERT_NE(taken, 0);
  t.app->ports.form = OpenPortForm{crypto::format_endpoint_id(machine.id()), "", std::to_string(web.port()),
                                   std::to_string(taken)};
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open"));
  // The same port of the same machine again: it takes the closed one's place.
  ASSERT_EQ(t.app->ports.forwards.size(), 1u);
  auto& busy = t.app->ports.forwards[0];
  EXPECT_EQ(busy.saved.local, taken);
  ASSERT_TRUE(t.frames_until([&] { return busy.error.has_value(); }));
  const std::string text = "port " + std::to_string(taken) + " on this computer is used by another program";
  EXPECT_EQ(*busy.error, text);
  t.frame();
  EXPECT_TRUE(t.ui.shows(text));
  for (int i = 0; i < 5; ++i) t.frame();
  EXPECT_FALSE(busy.job) << "a failed forward waits for its switch";
  holder.release();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Try again"));
  ASSERT_TRUE(t.frames_until([&] { return busy.handle || busy.error; }));
  EXPECT_FALSE(busy.error) << *busy.error;

  EXPECT_EQ(s.stop(), 0) << machine.err();
}

// This computer's own agent is no machine to open a port of: when it is the
// network's only machine, the dialog says so.
TEST(Ports, WhenThisComputerIsTheOnlyMachineTheDialogSaysWhy) {
  testing::ServedApp s;
  // The machine's folder is this computer's agent folder.
  ::setenv("QUORVEL_AGENT_DIR", s.nas.state.c_str(), 1);
  auto problem = s.start();
  if (problem) {
    ::unsetenv("QUORVEL_AGENT_DIR");
    FAIL() << *problem;
  }
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::ports});
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open a port"));
  t.frame();
  t.frame();
  ::unsetenv("QUORVEL_AGENT_DIR");
  EXPECT_TRUE(t.ui.shows("The only machine of your network is this computer"));
  EXPECT_FALSE(t.ui.shows("Choose a machine"));
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
