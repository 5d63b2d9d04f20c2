// The Names tab against the test world, clicked as an admin clicks it: the
// network's domain renamed, a name added for a machine chosen in the
// picker, a DNS server added and its switches, a removal asked first; and
// the texts of earlier domains.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

#include "desktop/pages/names_parts.hpp"
#include "desktop/tests/scroll_into_view.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::appears_soon;
using testing::toast_shown;

// Brings `button` into view, clicks it and waits for the tab's save to land.
bool saved_after(testing::TestApp& t, const std::string& button) {
  t.app->state.toasts.clear();
  if (!testing::scroll_into_view(t, button, 0.95f) || !t.ui.click_on(*t.app, button)) return false;
  return t.frames_until([&] { return toast_shown(t, std::string(dns_saved_text)); }, 40s);
}

const proto::dns::DnsSettings& settings_of(testing::TestApp& t) { return t.app->names.data.value->settings; }

TEST(NamesTab, AnAdminRenamesTheDomainAndAddsANameForTheMachineChosen) {
  testing::ServedApp s({.role = proto::Role::Admin});
  (void)s.runtime.block_on(s.world.join_machine("vm-3"));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::names});
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.machines.size() == 2; }));
  ASSERT_TRUE(appears_soon(t, "The network\u2019s domain"));
  EXPECT_TRUE(t.ui.shows("Copy the domain"));
  EXPECT_FALSE(t.ui.shows("Add list")) << "block lists need DNS servers first";
  EXPECT_TRUE(t.ui.shows("Lists of names that nobody should reach, such as those of advertising. This needs DNS "
                         "servers that replace those of the computers first."));

  // The domain, renamed: the earlier one keeps working for 30 days.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Rename"));
  ASSERT_TRUE(appears_soon(t, "Rename the network\u2019s domain"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "office"));
  t.ui.type_text("branch.quorvel");
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Devices will be called like mini.branch.quorvel, and your names and short names move "
                         "along."))
      << "the note names the bare label";
  ASSERT_TRUE(saved_after(t, "Rename"));
  EXPECT_EQ(settings_of(t).domain, "branch");
  ASSERT_TRUE(appears_soon(t, "branch.quorvel"));
  EXPECT_TRUE(t.ui.shows("The domain before. Its names still work for 30 days"));
  // The domain line's text is 16 points high.
  const auto domain = std::find_if(drawn_items().begin(), drawn_items().end(),
                                   [](const DrawnItem& i) { return i.label == "branch.quorvel" && !i.clickable; });
  ASSERT_NE(domain, drawn_items().end());
  EXPECT_NEAR(domain->max.y - domain->min.y, 16, 0.01);

  // A name for the machine chosen in the picker, the last one it lists:
  // the picker shows no machine before one is chosen.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add name"));
  ASSERT_TRUE(appears_soon(t, "Add a name"));
  EXPECT_TRUE(t.ui.shows("Computers find it as wiki.branch.quorvel"));
  // Each choice of where the name leads shows its whole title.
  for (const std::string title : {"A machine", "An address", "Behind a machine"}) {
    const auto painted = std::find_if(drawn_items().begin(), drawn_items().end(),
                                      [&](const DrawnItem& i) { return i.label == title + " (painted)"; });
    ASSERT_NE(painted, drawn_items().end()) << title;
    ImFont* font = ui_fonts().semibold14;
    EXPECT_NEAR(painted->max.x - painted->min.x, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, title.c_str()).x, 0.5)
        << title << " is cut";
  }
  ASSERT_TRUE(t.ui.click_on(*t.app, "wiki"));
  t.ui.type_text("files");
  const std::string chosen = t.app->state.machines.back().name;
  ASSERT_TRUE(t.ui.click_on(*t.app, "Choose a machine"));
  ASSERT_TRUE(appears_soon(t, chosen));
  ASSERT_TRUE(t.ui.click_on(*t.app, chosen));
  ASSERT_TRUE(appears_soon(t, "Computers find it as files.branch.quorvel"));
  ASSERT_TRUE(saved_after(t, "Add name")) << t.app->names.form_error.value_or("");
  const auto& records = settings_of(t).records;
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const proto::dns::Record& r) {
    return r.name == "files.branch.quorvel" && r.to == proto::dns::Target{proto::dns::target::Machine{chosen}};
  }));
  ASSERT_TRUE(appears_soon(t, "The machine " + chosen + ", for those who may use it"));

  // A record that cannot apply stays in the dialog with its reason; nothing is sent.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add name"));
  ASSERT_TRUE(appears_soon(t, "Add a name"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "wiki"));
  t.ui.type_text("files");
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "An address"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "192.168.1.9"));
  t.ui.type_text("printer.lan");
  t.frame();
  const auto revision = t.app->names.data.value->revision;
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add name"));
  ASSERT_TRUE(appears_soon(t, "\"printer.lan\" is not an IP address", 5s));
  EXPECT_FALSE(t.app->names.job) << "nothing was sent";
  EXPECT_EQ(t.app->names.data.value->revision, revision);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Cancel"));
  t.frame();

  // Short names for machines: the network's own domain is the switch.
  ASSERT_TRUE(saved_after(t, "Short names for machines"));
  EXPECT_EQ(settings_of(t).search, std::vector<std::string>{"branch.quorvel"});
  EXPECT_FALSE(t.ui.shows("Added to names without a dot"));

  // A DNS server for all names: its badge, the switches, and block lists.
  ASSERT_TRUE(testing::scroll_into_view(t, "Add server", 0.95f));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add server"));
  ASSERT_TRUE(appears_soon(t, "Add a DNS server"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "TLS"));
  ASSERT_TRUE(appears_soon(t, "Name in its certificate"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "dns.example.com"));
  t.ui.type_text("dns.example.net");
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "192.0.2.1"));
  t.ui.type_text("192.0.2.53");
  t.frame();
  ASSERT_TRUE(saved_after(t, "Add server"));
  const std::string server = "tls://dns.example.net@192.0.2.53";
  ASSERT_TRUE(appears_soon(t, server));
  EXPECT_TRUE(t.ui.shows("Encrypted"));
  EXPECT_TRUE(t.ui.shows("All names"));
  EXPECT_TRUE(t.ui.shows("Add list"));
  ASSERT_TRUE(saved_after(t, "Require encryption"));
  EXPECT_TRUE(settings_of(t).encrypted);
  ASSERT_TRUE(appears_soon(t, "Block lists and encryption need it. Remove them first to turn it off."));
  ASSERT_TRUE(saved_after(t, "Require encryption"));
  EXPECT_FALSE(settings_of(t).encrypted);

  // Removing asks first, with what the removal does.
  ASSERT_TRUE(testing::scroll_into_view(t, "Remove " + server, 0.95f));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove " + server));
  ASSERT_TRUE(appears_soon(t, "Remove " + server + "?"));
  EXPECT_TRUE(t.ui.shows("Without any server for all names, every computer uses its own again."));
  ASSERT_TRUE(saved_after(t, "Remove"));
  EXPECT_TRUE(settings_of(t).servers.empty());
  EXPECT_EQ(t.app->names.dialog.index(), 0u) << "a success closes the dialog";
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

TEST(NamesTab, EarlierDomainsCountTheDaysBegun) {
  constexpr std::uint64_t hour = 3'600'000;
  const std::uint64_t now = 1'700'000'000'000;
  EXPECT_EQ(old_domain_text(now + 36 * hour, now), "The domain before. Its names still work for 2 days");
  EXPECT_EQ(old_domain_text(now + 23 * hour, now), "The domain before. Its names still work for 1 day");
  EXPECT_EQ(old_domain_text(now, now), std::nullopt);
  EXPECT_EQ(old_domain_text(now - 1, now), std::nullopt);
  EXPECT_EQ(old_domain_text(UINT64_MAX, now).has_value(), true) << "a time that never ends";
}

}  // namespace
}  // namespace quorvel::desktop
