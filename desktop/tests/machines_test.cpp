// The machines page against the test world: a machine's details dialog
// checks the ways to the machine (its paths, this computer's way to the
// internet, the machine's when it tells), and a machine that cannot be
// reached fails the check with the reach error.

#include <gtest/gtest.h>

#include "control/store/rules.hpp"
#include "desktop/tests/served_app.hpp"

namespace quorvel::desktop {
namespace {

using Check = mesh::trust::ConnectionCheck;

TEST(Machines, TheDetailsDialogChecksTheWaysToAMachine) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details"));
  t.frame();
  t.frame();
  ASSERT_TRUE(t.app->machines.details);
  EXPECT_EQ(t.app->machines.details->id, s.machine->id());
  ASSERT_TRUE(t.ui.click_on(*t.app, "Check the connection"));
  auto& details = *t.app->machines.details;
  ASSERT_TRUE(t.frames_until([&] { return details.checked.has_value(); }, std::chrono::seconds(60)));
  const auto* done = std::get_if<Done<Check>>(&*details.checked);
  ASSERT_TRUE(done) << std::get<Failed>(*details.checked).text;
  const Check& check = done->value;
  ASSERT_FALSE(check.paths.empty());
  EXPECT_TRUE(check.paths.front().facts.selected) << "the path in use comes first";
  t.frame();
  EXPECT_TRUE(t.ui.shows(check.paths.front().description));
  EXPECT_TRUE(t.ui.shows(check.there ? "The machine reaches the internet through"
                                     : "The machine did not tell its way to the internet."));
  EXPECT_TRUE(t.ui.shows(check.here ? "This computer reaches the internet through"
                                    : "This computer's way to the internet is unknown."));

  // The machine gone: the check fails with the reach error and says so.
  EXPECT_EQ(s.runtime.block_on(s.machine->stop()), 0) << s.machine->err();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Check the connection"));
  ASSERT_TRUE(t.frames_until([&] { return details.checked.has_value(); }, std::chrono::seconds(60)));
  const auto* failed = std::get_if<Failed>(&*details.checked);
  ASSERT_TRUE(failed) << "a stopped machine was reached";
  EXPECT_NE(failed->text.find("connecting to"), std::string::npos) << failed->text;
  t.frame();
  EXPECT_TRUE(t.ui.shows("Could not check the connection: "));
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

// A rule that lets the person use one port, and nothing else, is access.
TEST(Machines, AMachineWithOnlyAPortAllowedHasAccess) {
  testing::ServedOptions options;
  options.policy = store::InitialPolicy::DenyAll;
  testing::ServedApp s(options);
  {
    auto locked = s.world.server().lock_store();
    proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             proto::Ports{{{5432, 5432}}}};
    ASSERT_TRUE(store::store_add_port_rule(locked, s.world.network, rule).has_value());
  }
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(t.frames_until([&] {
    const auto& allowed = t.app->state.link.allowed_ports;
    return allowed && allowed->contains(s.machine->id());
  }));
  ASSERT_EQ(t.app->state.machines.size(), 1u);
  EXPECT_EQ(t.app->state.machines[0].access.bits, 0) << "no permission but the port";
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("nas"));
  EXPECT_FALSE(t.ui.shows("no access"));
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
