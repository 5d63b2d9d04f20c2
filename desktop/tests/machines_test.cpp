// The machines page against the test world: a machine's details dialog
// checks the ways to the machine (its paths, this computer's way to the
// internet, the machine's when it tells), and a machine that cannot be
// reached fails the check with the reach error; an admin approves a waiting
// device from its card, keeps a machine awake, sets its tags and removes
// it; the logs viewer shows what the machine's agent wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "base/tests/log_capture.hpp"
#include "control/store/devices.hpp"
#include "control/store/roles.hpp"
#include "control/store/rules.hpp"
#include "control/server/twin_keys.hpp"
#include "control/world/control_watch.hpp"
#include "daemon/run/tests/two_computers.hpp"
#include "control/world/subnet_rules.hpp"
#include "daemon/run/keep_awake.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/questions.hpp"
#include "mesh/trust/device_checks.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/machines/addresses.hpp"
#include "desktop/machines/connection_report.hpp"
#include "desktop/machines/machine_texts.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/machines/network_map.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/tests/scroll_into_view.hpp"
#include "desktop/tests/big_map.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/served_app.hpp"
#include "net/tests/helper_world.hpp"

namespace quorvel::desktop {
namespace {

using testing::scroll_into_view;
using Check = mesh::trust::ConnectionCheck;

// The texts of the toasts shown, for the message of a failed wait.
std::string toasts(const testing::TestApp& t) {
  std::string out;
  for (const auto& toast : t.app->state.toasts) out += "\n  toast: " + toast.text;
  return out;
}

bool has_toast(const testing::TestApp& t, const std::string& text) {
  for (const auto& toast : t.app->state.toasts)
    if (toast.text.find(text) != std::string::npos) return true;
  return false;
}

// The details are taller than the test's window: the wheel over the dialog
// brings its lower part into view.
void scroll_dialog_down(testing::TestApp& t) { t.ui.wheel(*t.app, 640, 400, -40); }

// nas runs its private network (a quorvel-net of its own, in a namespace):
// its details say that programs reach it, on the port a rule gives, and once
// its quorvel-net stops, that it is not set up there.
TEST(Machines, TheDetailsTellWhetherTheMachinesPrivateNetworkRuns) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for a network namespace";
  net::testing::HelperWorld helper("details");
  ASSERT_TRUE(helper.start());
  testing::ServedOptions options;
  options.run_args = {"--net-pipe", helper.pipe().string()};
  testing::ServedApp s(options);
  {
    namespace sel = proto::selector;
    auto locked = s.world.server().lock_store();
    quorvel::testing::must(store::store_add_port_rule(
        locked, s.world.network, {sel::User{"carol@example.com"}, sel::Device{"nas"}, proto::Ports{{{22, 22}}}}));
  }
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Programs can reach it"); }, std::chrono::seconds(60)))
      << s.machine->err() << helper.log();
  EXPECT_FALSE(t.ui.shows("Not set up on that machine yet"));
  helper.stop();
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("Not set up on that machine yet"); }, std::chrono::seconds(60)))
      << s.machine->err();
  EXPECT_EQ(s.stop(), 0);
}

TEST(Machines, TheDetailsDialogChecksTheWaysToAMachine) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  // Only an admin is offered to add this computer.
  EXPECT_FALSE(t.ui.shows("This computer is not in the list yet"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details"));
  t.frame();
  t.frame();
  ASSERT_TRUE(t.app->machines.details);
  EXPECT_EQ(t.app->machines.details->id, s.machine->id());

  // The private network's names and addresses, from the map the network
  // link follows; the machine runs no network service.
  ASSERT_TRUE(
      t.frames_until([&] { return t.app->state.link.map && map_entry(*t.app->state.link.map, s.machine->id()); },
                     std::chrono::seconds(30)));
  // A copy: each frame takes a new snapshot of the link.
  const std::optional<proto::Map> map = t.app->state.link.map;
  const proto::Peer* entry = map_entry(*map, s.machine->id());
  ASSERT_TRUE(entry);
  t.frame();
  const std::string dns = proto::private_dns_name(*map, *entry);
  EXPECT_TRUE(t.ui.shows("DNS name"));
  EXPECT_TRUE(t.ui.shows(dns)) << dns;
  EXPECT_TRUE(t.ui.shows(proto::private_ipv6(map->ranges, entry->id).to_string()));
  if (entry->v4) EXPECT_TRUE(t.ui.shows("ping " + entry->v4->to_string()));
  EXPECT_TRUE(t.ui.shows("ssh user@" + dns));
  EXPECT_TRUE(t.ui.shows("Not set up on that machine yet"));
  EXPECT_TRUE(
      t.ui.shows("Install the newest Quorvel on that machine and open it there once. It sets up the rest by itself."));
  // The machine's direct addresses are this host's: only public ones are
  // shown as such, a local one not at all.
  const auto& direct = t.app->state.machines.at(0).addrs.direct;
  ASSERT_FALSE(direct.empty());
  const auto public_ones = public_addresses(direct);
  EXPECT_EQ(t.ui.shows("Public address"),
            std::any_of(public_ones.begin(), public_ones.end(), [](const auto& a) { return a.is_v4(); }));
  for (const auto& text : direct) {
    const auto address = proto::SocketAddr::parse(text);
    ASSERT_TRUE(address) << text;
    if (!is_public_ip(address->ip)) EXPECT_FALSE(t.ui.shows(address->ip.to_string())) << text;
  }

  ASSERT_TRUE(t.frames_until([&] { return testing::details_are_whole(t); }));
  // A command copied says so.
  ASSERT_TRUE(scroll_into_view(t, "Commands to paste", 0.5f));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Copy the command"));
  t.frame();
  EXPECT_TRUE(!t.ui.clipboard.empty() && t.ui.shows(t.ui.clipboard)) << t.ui.clipboard;
  EXPECT_TRUE(has_toast(t, "Command copied"));
  scroll_dialog_down(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Check the connection"));
  auto& details = *t.app->machines.details;
  ASSERT_TRUE(t.frames_until([&] { return details.checked.has_value(); }, std::chrono::seconds(60)));
  const auto* done = std::get_if<Done<Check>>(&*details.checked);
  ASSERT_TRUE(done) << std::get<Failed>(*details.checked).text;
  const Check& check = done->value;
  ASSERT_FALSE(check.paths.empty());
  EXPECT_TRUE(check.paths.front().facts.selected) << "the path in use comes first";
  t.frame();
  EXPECT_TRUE(t.ui.shows(connection_summary(check, "nas")));
  EXPECT_TRUE(t.ui.shows(check.paths.front().description));
  for (const auto& line : internet_lines(check, "nas")) EXPECT_TRUE(t.ui.shows(line)) << line;

  // The machine gone: the check fails with the reach error and says so.
  EXPECT_EQ(s.runtime.block_on(s.machine->stop()), 0) << s.machine->err();
  // Seen offline first: its rows change, and the button moves with them.
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Offline"); }, std::chrono::seconds(30)));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Check the connection"));
  // The old result stays in sight while the new check runs.
  ASSERT_TRUE(details.check);
  EXPECT_TRUE(details.checked);
  ASSERT_TRUE(t.frames_until([&] { return !details.check; }, std::chrono::seconds(60)));
  const auto* failed = std::get_if<Failed>(&*details.checked);
  ASSERT_TRUE(failed) << "a stopped machine was reached";
  EXPECT_NE(failed->text.find("connecting to"), std::string::npos) << failed->text;
  t.frame();
  EXPECT_TRUE(t.ui.shows("Not reached: "));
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

  // Trouble with this device's copy of the signed rules shows over the list.
  EXPECT_FALSE(t.ui.shows("rules cannot be checked"));
  auto keeper = mesh::rules::shared_keeper(t.app->state.endpoint->id(), *t.app->state.link.network_id, std::nullopt);
  {
    std::lock_guard lock(keeper->state_mutex);
    keeper->state.load_error = "the rules file does not read";
  }
  t.frame();
  EXPECT_TRUE(t.ui.shows("The network\u2019s rules cannot be checked. The rules file does not read."));
  {
    std::lock_guard lock(keeper->state_mutex);
    keeper->state.load_error.reset();
  }
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

const proto::Device* stored(testing::ServedApp& s, const std::string& name) {
  static std::vector<proto::Device> devices;
  devices = s.world.stored_devices();
  return quorvel::testing::find_named(devices, name);
}

// A device that waits shows its card and the side bar's count; Approve
// lets it in, and the card and the count go.
TEST(Machines, AnAdminApprovesAWaitingDeviceFromItsCard) {
  testing::ServedApp s({.role = proto::Role::Admin});
  const auto printer = s.world.enrol_machine("printer", {.approved_at_once = false});
  ASSERT_EQ(stored(s, "printer")->status, proto::DeviceStatus::Pending);
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("printer wants to join"); }));
  EXPECT_TRUE(t.ui.shows("1 new")) << "the side bar counts the waiting device";
  EXPECT_TRUE(t.ui.shows(mesh::rules::check_code(printer.id()))) << "the code the device shows";
  EXPECT_TRUE(t.ui.shows("Someone used an invite on it. Approve it only if you know who that was."));
  EXPECT_TRUE(t.ui.shows("Refuse"));
  EXPECT_EQ(t.app->state.machines.size(), 1u) << "a waiting machine is no machine of the list yet";

  ASSERT_TRUE(t.ui.click_on(*t.app, "Approve"));
  ASSERT_TRUE(t.app->machines.action_job) << "the click starts the approval";
  ASSERT_TRUE(t.frames_until([&] { return !t.app->machines.action_job; }));
  EXPECT_TRUE(has_toast(t, "printer is approved.")) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return stored(s, "printer")->status == proto::DeviceStatus::Active; }))
      << toasts(t) << (t.app->machines.action_job ? " (a job runs)" : " (no job)");
  ASSERT_TRUE(t.frames_until([&] { return !t.ui.shows("printer wants to join"); }));
  EXPECT_FALSE(t.ui.shows("1 new"));
  EXPECT_TRUE(t.frames_until([&] { return t.app->state.machines.size() == 2; }));
  EXPECT_EQ(s.stop(), 0);
}

// The details as an admin sees them: the switch that keeps the machine
// awake reaches the machine, the tags reach the control plane and come back
// on the card, and the machine is removed in two steps.
TEST(Machines, AnAdminKeepsAMachineAwakeSetsItsTagsAndRemovesIt) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  // This computer runs no machine of the network: the admin is offered to
  // add it until "Not now".
  EXPECT_TRUE(t.ui.shows("This computer is not in the list yet"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Not now"));
  t.frame();
  EXPECT_FALSE(t.ui.shows("This computer is not in the list yet"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of nas"));
  ASSERT_TRUE(t.frames_until([&] {
    return t.ui.shows("Keep this machine awake") && t.app->machines.details && t.app->machines.details->awake;
  }));
  EXPECT_TRUE(t.frames_until([&] {
    return t.ui.shows(
        "It stays reachable instead of going to sleep when nobody uses it. The screen may still turn off. A laptop "
        "also stays awake with its lid closed, on battery too, so do not put it in a bag like that.");
  }));
  EXPECT_TRUE(t.ui.shows("Machine ID"));
  EXPECT_TRUE(t.ui.shows(crypto::format_endpoint_id(s.machine->id())));
  // Only commands of programs that are there to paste.
  EXPECT_FALSE(t.ui.shows("qv shell nas"));
  EXPECT_TRUE(t.ui.shows("Show logs"));
  const auto marker = s.machine->device.state / daemon::keep_awake_file_name;
  ASSERT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.map.has_value(); }));
  t.frame();
  ASSERT_TRUE(scroll_into_view(t, "Keep this machine awake"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Keep this machine awake"));
  auto& details = *t.app->machines.details;
  // Until the machine answers, the switch shows what it said before.
  if (details.awake_job) EXPECT_FALSE(details.awake_wanted) << "the switch moved before the machine answered";
  ASSERT_TRUE(t.frames_until([&] { return std::filesystem::exists(marker); })) << s.machine->err();
  ASSERT_TRUE(t.frames_until([&] { return !details.awake_job; }));
  ASSERT_TRUE(std::holds_alternative<Done<proto::AwakeState>>(*details.awake)) << std::get<Failed>(*details.awake).text;
  EXPECT_TRUE(std::get<Done<proto::AwakeState>>(*details.awake).value.on);
  EXPECT_TRUE(details.awake_wanted) << "the answer moves the switch";

  scroll_dialog_down(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "prod, eu"));
  t.frame();
  // A character the rule has no place for keeps the dialog and the text,
  // and is named as typed and by its number.
  t.ui.type_text("prod\U0001F600");
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save tags"));
  t.frame();
  ASSERT_TRUE(t.app->machines.details) << "the dialog stays";
  EXPECT_EQ(t.app->machines.details->tags, "prod\U0001F600");
  EXPECT_TRUE(t.ui.shows("invalid tag prod\U0001F600: use 1-32 lower-case letters, digits or dashes "
                         "(\u201c\U0001F600\u201d, U+1F600, is none of them)"));
  EXPECT_FALSE(t.app->machines.action_job) << "nothing went to the control plane";
  ASSERT_TRUE(t.ui.click_on(*t.app, "prod"));
  t.frame();
  t.ui.key(ImGuiKey_End, true);
  t.frame();
  t.ui.key(ImGuiKey_End, false);
  t.ui.key(ImGuiKey_Backspace, true);
  t.frame();
  t.ui.key(ImGuiKey_Backspace, false);
  t.frame();
  EXPECT_FALSE(t.ui.shows("invalid tag")) << "an edit takes the refusal away";
  t.ui.type_text(", eu");
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save tags"));
  ASSERT_TRUE(t.frames_until([&] {
    return stored(s, "nas")->tags == std::vector<std::string>{"prod", "eu"};
  })) << toasts(t)
      << (t.app->machines.action_job ? " (a job runs)" : " (no job)");
  EXPECT_FALSE(t.app->machines.details) << "saving closes the dialog";
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("prod") && t.ui.shows("eu"); })) << "the card shows the tags";
  EXPECT_TRUE(t.frames_until([&] { return has_toast(t, "Tags of nas saved"); })) << toasts(t);

  // Without signed rules a network behind nas cannot be added: the form
  // says why and offers the way to them.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of nas"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->machines.offers.value.has_value(); }));
  ASSERT_TRUE(t.frames_until([&] { return testing::details_are_whole(t); }));
  scroll_dialog_down(t);
  ASSERT_TRUE(scroll_into_view(t, "Add a network", 0.95f));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add a network"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("A network behind nas"); }));
  EXPECT_FALSE(t.app->machines.details) << "the details make way for the dialog";
  EXPECT_TRUE(t.ui.shows("This needs signed rules, so that nobody but an admin can open a network."));
  EXPECT_TRUE(t.ui.shows("Go to Who decides"));
  EXPECT_FALSE(t.ui.shows("Network or address"));
  EXPECT_FALSE(t.ui.shows("Add this network"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Cancel"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->machines.add_network; }));

  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of nas"));
  ASSERT_TRUE(t.frames_until([&] { return testing::details_are_whole(t); }));
  scroll_dialog_down(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove machine"));
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Nobody in the network can reach it afterwards."));
  EXPECT_NE(stored(s, "nas"), nullptr) << "the first step removes nothing";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Yes, remove it"));
  ASSERT_TRUE(t.frames_until([&] { return stored(s, "nas") == nullptr; })) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.machines.empty(); }));
  EXPECT_TRUE(t.frames_until([&] { return has_toast(t, "nas removed from the network"); })) << toasts(t);
  EXPECT_TRUE(t.ui.shows("No machines yet"));
  EXPECT_EQ(s.stop(), 0);
}

// With signed rules a machine is removed by a new version of them, which
// the control plane learns of and forgets the machine, whose watch was
// keeping it online. Once "Remove machine" took gamma out, every view that
// names machines leaves it out at once: its card, "Who can do what" here
// and on Access, what a rule matches now, how many machines a person can
// use, the Map.
TEST(Machines, AMachineRemovedUnderSignedRulesLeavesEveryViewAtOnce) {
  testing::ServedApp s({.role = proto::Role::Admin});
  auto gamma = s.runtime.block_on(s.world.join_machine("gamma"));
  s.runtime.block_on(s.world.sign(s.desk));
  auto watch = s.runtime.block_on(
      quorvel::testing::ControlWatch::open(s.executor(), gamma, quorvel::testing::info_of("gamma")));
  ASSERT_TRUE(watch.has_value()) << watch.error().text();
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& state = t.app->state;
  ASSERT_TRUE(t.frames_until([&] { return state.machines.size() == 2; })) << state.machines.size();
  const auto on_page = [&](app_event::OpenPage page, std::string_view text) {
    state.events.push_back(page);
    if (t.frames_until([&] { return t.ui.shows(std::string(text)); }, std::chrono::seconds(20))) return true;
    for (const auto& item : drawn_items()) std::printf("drawn: %s\n", item.label.c_str());
    return false;
  };
  // What every view says while gamma is in the network.
  ASSERT_TRUE(on_page({Page::machines}, "gamma"));
  ASSERT_TRUE(on_page({Page::access}, "Now: carol@example.com on gamma and nas"));
  ASSERT_TRUE(on_page({Page::people}, "Can use all 2 machines"));
  state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("node gamma"); }));

  state.events.push_back(app_event::OpenPage{Page::machines});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Details of gamma: names, addresses and commands to copy"); }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of gamma: names, addresses and commands to copy"));
  ASSERT_TRUE(t.frames_until([&] { return testing::details_are_whole(t); }));
  scroll_dialog_down(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove machine"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Yes, remove it"));
  ASSERT_TRUE(t.frames_until([&] { return has_toast(t, "gamma removed from the network"); })) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return state.machines.size() == 1; }));
  EXPECT_TRUE(t.frames_until([&] {
    return std::none_of(state.link.members.begin(), state.link.members.end(),
                        [](const proto::Device& d) { return d.name == "gamma"; });
  })) << "the control plane still lists gamma";

  t.frame();
  EXPECT_TRUE(t.ui.shows("Who can do what"));
  EXPECT_FALSE(t.ui.shows("gamma")) << "the Machines page names no gamma";
  EXPECT_TRUE(on_page({Page::access}, "Now: carol@example.com on nas"));
  EXPECT_FALSE(t.ui.shows("gamma"));
  EXPECT_TRUE(on_page({Page::people}, "Can use 1 machine"));
  state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("node nas"); }));
  EXPECT_FALSE(t.ui.shows("node gamma"));
  watch->end();
  EXPECT_EQ(s.stop(), 0);
}

// Dave's laptop may reach a port of the network behind nas and leave
// through nas, and nothing else: what the rules add up to says so, under
// the machines and on the People page, where it said that he could use
// nothing.
TEST(Machines, WhoCanDoWhatNamesTheNetworksBehindAMachineAndItsExit) {
  testing::ServedApp s({.role = proto::Role::Admin, .policy = store::InitialPolicy::DenyAll});
  s.world.add_person("dave@example.com", proto::Role::Member, "Dave");
  (void)s.runtime.block_on(s.world.join_app("dave@example.com", "dave-laptop"));
  std::ofstream(s.nas.state / "subnet_offers") << quorvel::testing::test_subnet << "\n";
  std::ofstream(s.nas.state / "exit_offer") << "# this machine offers to be an exit\n";
  auto signed_rules = s.runtime.block_on(mesh::ask_trust(
      s.desk.client, quorvel::testing::subnet_version(s.world, s.desk, s.nas, "dave-laptop", true, 8080)));
  ASSERT_TRUE(signed_rules && std::holds_alternative<proto::trust_answer::Done>(*signed_rules));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& state = t.app->state;
  const std::string sentence = fmt::format(
      "Use the port 8080 of {} behind it and send internet traffic through it", quorvel::testing::test_subnet);
  state.events.push_back(app_event::OpenPage{Page::machines});
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows(sentence); }, std::chrono::seconds(60)))
      << t.app->machines.offers.error.value_or("");
  state.events.push_back(app_event::OpenPage{Page::people});
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("Can use 1 machine"); }, std::chrono::seconds(60)));
  EXPECT_EQ(s.stop(), 0);
}

// "Who can do what" under the machines is the admins': it comes when the
// person using the app is made an admin and goes when they are a member
// again, though a member's app may still read the rules.
TEST(Machines, WhoCanDoWhatFollowsThePersonsRole) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  const auto set_role = [&](proto::Role role) {
    {
      auto locked = s.world.server().lock_store();
      ASSERT_TRUE(store::store_set_user_role(locked, s.world.network, "carol@example.com", role, s.world.server().now_ms())
                      .has_value());
    }
    server::announce_change(s.world.server(), s.world.network);
    ASSERT_TRUE(t.frames_until([&] { return t.app->state.is_admin() == (role == proto::Role::Admin); }));
  };
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("nas"); }));
  t.frames_until([] { return false; }, std::chrono::seconds(2));
  EXPECT_FALSE(t.ui.shows("Who can do what")) << "a member's page";
  set_role(proto::Role::Admin);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Who can do what"); }));
  set_role(proto::Role::Member);
  EXPECT_TRUE(t.frames_until([&] { return !t.ui.shows("Who can do what"); }, std::chrono::seconds(10)))
      << "the admin's section stays on a member's page";
  EXPECT_EQ(s.stop(), 0);
}

// The row's Logs button opens the viewer on what the machine's agent wrote;
// a machine whose files the person may not read offers no logs.
TEST(Machines, TheLogsViewerShowsTheMachinesLogLines) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const std::string line = "a line for the logs viewer to show";
  {
    std::ofstream log(s.machine->device.state / "logs" / "agent.log", std::ios::app);
    log << line << "\n";
  }
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  // A member's details have no tags and no removal, and close with Close.
  // The keep-awake answer changes the dialog's layout: it is waited for, so
  // that Close stays where the click goes.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of nas"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->machines.details && t.app->machines.details->awake; }));
  t.frame();
  EXPECT_TRUE(t.ui.shows("Show logs"));
  EXPECT_FALSE(t.ui.shows("Tags, separated by commas"));
  EXPECT_FALSE(t.ui.shows("Remove machine"));
  scroll_dialog_down(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->machines.details; }));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Logs"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->machines.logs && !t.app->machines.logs->read_job; }));
  auto& viewer = *t.app->machines.logs;
  ASSERT_FALSE(viewer.error) << *viewer.error;
  ASSERT_FALSE(viewer.files.empty());
  t.frame();
  EXPECT_TRUE(t.ui.shows("Logs of nas"));
  EXPECT_TRUE(t.ui.shows(viewer.files.front().name));
  ASSERT_TRUE(viewer.chosen);
  const auto agent = std::find_if(viewer.files.begin(), viewer.files.end(),
                                  [](const proto::LogFile& f) { return f.path.ends_with("logs/agent.log"); });
  ASSERT_NE(agent, viewer.files.end());
  EXPECT_NE(agent->text.find(line), std::string::npos) << agent->text;
  // Its tab shows its text; Copy gives its name, path and text.
  ASSERT_TRUE(t.ui.click_on(*t.app, agent->name));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Copy"));
  t.frame();
  EXPECT_EQ(t.ui.clipboard, agent->name + " (" + agent->path + ")\n" + agent->text);
  EXPECT_TRUE(s.machine->has_record("logs")) << "the machine records the reading";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  t.frame();
  EXPECT_FALSE(t.app->machines.logs);

  // This app's own logs, from the page's header, and clearing them.
  const auto app_log = t.state_dir / "logs" / "app.log";
  std::filesystem::create_directories(app_log.parent_path());
  // An older file that an earlier version of the app kept as logs/old.log
  // is still shown and cleared.
  const auto earlier = t.state_dir / "logs" / "old.log";
  {
    std::ofstream log(app_log, std::ios::app);
    log << "a line of this app\n";
    std::ofstream(earlier) << "a line of an earlier version\n";
  }
  ASSERT_TRUE(t.ui.click_on(*t.app, "Logs of this app on this computer"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->machines.logs && !t.app->machines.logs->read_job; }));
  auto& own = *t.app->machines.logs;
  ASSERT_FALSE(own.machine);
  ASSERT_EQ(own.files.size(), 2u);
  EXPECT_EQ(own.files.front().name, "app");
  EXPECT_NE(own.files.front().text.find("a line of this app"), std::string::npos);
  EXPECT_EQ(own.files[1].name, "app (older)");
  EXPECT_EQ(own.files[1].text, "a line of an earlier version\n");
  t.frame();
  EXPECT_TRUE(t.ui.shows("The end of what this app wrote on this computer."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Clear"));
  t.frame();
  EXPECT_TRUE(t.ui.shows("Clear Quorvel's logs on this computer? This cannot be undone."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Yes, clear them"));
  ASSERT_TRUE(t.frames_until([&] { return has_toast(t, "logs of this computer cleared"); })) << toasts(t);
  EXPECT_FALSE(own.clear_armed);
  EXPECT_EQ(std::filesystem::file_size(app_log), 0u);
  EXPECT_EQ(std::filesystem::file_size(earlier), 0u);
  EXPECT_EQ(s.stop(), 0);
}

// Opening a machine's terminal, screen or files first has the rules client
// check the machine, once per machine and rules version.
TEST(Machines, OpeningAMachineChecksItsRulesFirst) {
  quorvel::testing::LogCapture log{std::string(mesh::trust_client_log_target)};
  ASSERT_TRUE(log.ok());
  testing::TestApp t;
  quorvel::testing::WorldOptions options;
  options.relay = false;
  quorvel::testing::World world(t.runtime.io().get_executor(), options);
  t.runtime.block_on(world.ready());
  auto office = t.runtime.block_on(quorvel::testing::office(world));
  const auto ticket = world.ticket(proto::DeviceKind::Client, proto::Role::Member);
  t.runtime.block_on(world.sign(office.alice));
  t.frame();
  t.app->state.events.push_back(app_event::JoinWithTicket{quorvel::testing::World::text_of(ticket)});
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }))
      << t.app->state.link.state.text;
  ASSERT_TRUE(t.app->state.link.me && t.app->state.link.network_id);
  auto keeper = mesh::rules::shared_keeper(t.app->state.link.me->id, *t.app->state.link.network_id, std::nullopt);
  const proto::EndpointId nas = office.nas.id();
  // The link checks every device once when the network shows: that check
  // is over once its failure (the machine serves no comparison) is logged.
  const std::string failed = crypto::to_hex(nas) + " did not compare rules: ";
  ASSERT_TRUE(t.frames_until([&] { return log.count(failed) > 0; }, std::chrono::seconds(60)));
  const std::vector<AppEvent> opens = {app_event::OpenTerminal{"nas", nas, std::nullopt},
                                       app_event::OpenScreen{"nas", nas}, app_event::OpenFiles{"nas", nas}};
  // A failed check is kept for the rules' version and not run again; the
  // test lets the keeper forget it before each opening, so that whether the
  // opening asked for a check shows in the failure it logs.
  for (const auto& open : opens) {
    mesh::rules::keeper_forget_device_check(*keeper, nas);
    const auto before = log.count(failed);
    t.app->state.events.push_back(open);
    EXPECT_TRUE(t.frames_until([&] { return log.count(failed) > before; }, std::chrono::seconds(30)))
        << "event " << open.index() << " scheduled no check of the machine";
  }
  t.runtime.block_on(world.stop());
}

// Clicks the last widget labelled `text` that the last frame drew.
bool click_last(testing::TestApp& t, const std::string& text) {
  const DrawnItem* found = nullptr;
  for (const auto& item : drawn_items())
    if (item.label == text && item.clickable) found = &item;
  if (!found) return false;
  t.ui.click(*t.app, (found->min.x + found->max.x) / 2, (found->min.y + found->max.y) / 2);
  return true;
}

// An admin's view of what a machine offers, in its details: nas offers two
// networks behind it and to be its exit; the signed rules approve one of the
// networks, with a rule that reaches it, and the exit, with a rule through
// it. The other network waits, is approved from there and then shows that
// no rule reaches it; the exit is taken back, and approved again from its
// card on the Machines page.
TEST(Machines, TheDetailsShowTheNetworksBehindAMachineAndItsExit) {
  testing::ServedApp s({.role = proto::Role::Admin});
  std::ofstream(s.nas.state / "subnet_offers") << quorvel::testing::test_subnet << "\n192.168.7.0/24\n";
  std::ofstream(s.nas.state / "exit_offer") << "# this machine offers to be an exit\n";
  auto signed_rules = s.runtime.block_on(
      mesh::ask_trust(s.desk.client, quorvel::testing::subnet_version(s.world, s.desk, s.nas, "desk", true, 8080)));
  ASSERT_TRUE(signed_rules && std::holds_alternative<proto::trust_answer::Done>(*signed_rules));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  // The machine tells its offers once it is online; the page loads them
  // again at least every 20 seconds. The app learns the signed rules on its
  // own time: until then it asks an admin about the approved network too,
  // and that card pushes the machine's card to the window's lower edge,
  // where a click misses its Details.
  const std::string approved_card = fmt::format("nas offers {}", quorvel::testing::test_subnet);
  ASSERT_TRUE(t.frames_until(
      [&] {
        const auto& offers = t.app->machines.offers.value;
        const auto& exits = t.app->exit_offers.view.value;
        return offers && offers->offers.size() == 2 && exits && exits->offers.size() == 1 &&
               t.ui.shows("nas offers 192.168.7.0/24") && !t.ui.shows(approved_card);
      },
      std::chrono::seconds(60)))
      << t.app->machines.offers.error.value_or("");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of nas"));
  record_drawn_items(true);
  t.frame();
  ASSERT_TRUE(t.frames_until([&] {
    scroll_dialog_down(t);
    return testing::details_are_whole(t) && t.ui.shows("Networks behind it") && t.ui.shows("Exits");
  }));
  t.frame();
  EXPECT_TRUE(t.ui.shows(std::string(quorvel::testing::test_subnet)));
  EXPECT_TRUE(t.ui.shows("Approved."));
  EXPECT_TRUE(t.ui.shows("192.168.7.0/24"));
  EXPECT_TRUE(t.ui.shows("Offered, and waits for an admin."));
  EXPECT_TRUE(t.ui.shows("Approved. Devices that a rule names can leave through it."));
  EXPECT_FALSE(t.ui.shows("Try it first")) << "each is the only one of its kind";

  ASSERT_TRUE(t.ui.click_on(*t.app, "Approve"));
  ASSERT_TRUE(t.frames_until([&] { return has_toast(t, "192.168.7.0/24 behind nas is approved"); })) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] {
    t.frame();
    return t.ui.shows("Approved. Nobody can use it until a rule allows something there.");
  })) << toasts(t);
  EXPECT_FALSE(t.ui.shows("Offered, and waits for an admin."));

  // The exit's Take back is the last one, under the networks' own.
  ASSERT_TRUE(click_last(t, "Take back"));
  ASSERT_TRUE(t.frames_until([&] { return has_toast(t, "nas is not an exit any more"); })) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] {
    t.frame();
    return t.ui.shows("It offers to be an exit, and waits for an answer.");
  })) << toasts(t);

  // The network that no rule reaches leads to a new rule for it.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add a rule"));
  t.frame();
  t.frame();
  EXPECT_EQ(t.app->page, Page::access);
  EXPECT_FALSE(t.app->machines.details);
  ASSERT_TRUE(t.app->access.form);
  EXPECT_EQ(t.app->access.form->where, 3);
  EXPECT_EQ(t.app->access.form->behind, "192.168.7.0/24");

  // The exit taken back waits for an answer again: its card on the
  // Machines page approves it.
  t.app->access.form.reset();
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("nas offers to be an exit"); }));
  EXPECT_TRUE(t.ui.shows("Devices that a rule under Access names could then send their internet traffic through"));
  EXPECT_FALSE(t.ui.shows("This needs rules that admins sign.")) << "the rules are signed";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Approve"));
  // The change is one of the exits: it runs in their slot, not in the
  // slot of the page's other decisions.
  EXPECT_FALSE(t.app->machines.offer_job);
  EXPECT_TRUE(t.app->exit_offers.change || has_toast(t, "nas is an exit now"));
  ASSERT_TRUE(t.frames_until([&] { return has_toast(t, "nas is an exit now"); })) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return !t.ui.shows("nas offers to be an exit"); }, std::chrono::seconds(60)));
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

// A stand-in for the machine's own quorveld, the program that its daemon
// runs for a command named so: as the real one, or as an old one without
// `subnet`, or as one whose offer goes nowhere, or as a slow real one, or as
// a slow old one, as its mode file says.
struct QuorveldStandIn {
  QuorveldStandIn() {
    std::filesystem::create_directories(dir.path() / "bin");
    std::ofstream(program()) << "#!/bin/sh\n"
                             << "case \"$(cat '" << mode_file().string() << "' 2>/dev/null)\" in\n"
                             << "  old) echo \"error: unrecognized subcommand 'subnet'\" >&2; exit 2;;\n"
                             << "  slow-old) sleep 3; echo \"error: unrecognized subcommand 'subnet'\" >&2; exit 2;;\n"
                             << "  silent) exit 0;;\n"
                             << "  slow) sleep 3;;\n"
                             << "esac\n"
                             << "exec '" << quorvel::testing::program_path("quorveld").string() << "' \"$@\"\n";
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path program() const { return dir.path() / "bin" / "quorveld"; }
  std::filesystem::path mode_file() const { return dir.path() / "mode"; }
  void mode(const std::string& m) const { std::ofstream(mode_file()) << m; }
  quorvel::testing::TempDir dir;
};

// The rules signed, the app started and on the Machines page with the
// network's offers loaded; what did not come, if something did not.
std::optional<std::string> on_the_machines_page_with_signed_rules(testing::ServedApp& s) {
  s.runtime.block_on(s.world.sign(s.desk));
  if (auto problem = s.start()) return problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  if (!t.frames_until([&] {
        const auto& offers = t.app->machines.offers.value;
        return offers && offers->signed_rules;
      }))
    return "the offers did not load: " + t.app->machines.offers.error.value_or("");
  return std::nullopt;
}

// Writes the network field's text as a person who clicked beside it: a
// field with the keyboard focus keeps its own copy of the text.
void write_network(testing::TestApp& t, const std::string& text) {
  for (const auto& item : drawn_items())
    if (item.label.starts_with("Your devices then reach")) {
      const DrawnItem beside = item;
      t.ui.click(*t.app, (beside.min.x + beside.max.x) / 2, (beside.min.y + beside.max.y) / 2);
      break;
    }
  t.app->machines.add_network->address = text;
  t.frame();
}

// Clicks "Add this network" and waits for the job's end; the form's error.
std::optional<std::string> add_this_network(testing::TestApp& t) {
  if (!t.ui.click_on(*t.app, "Add this network")) return "no button";
  auto& form = t.app->machines.add_network;
  if (!form || !form->job) return "no job";
  t.frames_until([&] { return !form || !form->job; }, std::chrono::seconds(90));
  if (!form) return std::nullopt;
  return form->error.value_or("still running");
}

// Where the page's copy of the offers has `network` of nas: "approved",
// "approved, with a rule", "offered" or "not there".
std::string network_shown_as(const testing::TestApp& t, const proto::Subnet& network) {
  const auto& offers = t.app->machines.offers.value;
  if (!offers) return "no offers loaded";
  for (const auto& a : offers->approved)
    if (a.subnet == network) return rule_reaches_network(offers->rules, network) ? "approved, with a rule" : "approved";
  for (const auto& o : offers->offers)
    if (o.subnet == network) return "offered";
  return "not there";
}

// Opens the add-network dialog of nas again from its details.
// Which step did not come, if one did not.
std::optional<std::string> open_add_network(testing::TestApp& t) {
  if (!t.ui.click_on(*t.app, "Details of nas")) return "no \"Details of nas\" to click";
  if (!t.frames_until([&] { return testing::details_are_whole(t); })) {
    const auto& details = t.app->machines.details;
    if (!details) {
      const auto& link = t.app->state.link;
      return fmt::format("the details closed (link status {}, {} machines)", static_cast<int>(link.state.status),
                         t.app->state.machines.size());
    }
    return details->awake_job ? "the details still ask the machine whether it stays awake"
                              : "the details show no DNS name (the map has no entry for nas)";
  }
  scroll_dialog_down(t);
  if (!scroll_into_view(t, "Add a network", 0.95f)) return "no \"Add a network\" in the details";
  if (!t.ui.click_on(*t.app, "Add a network")) return "\"Add a network\" did not take the click";
  if (!t.frames_until([&] { return t.app->machines.add_network && t.ui.shows("Admins may use all of it"); }))
    return t.app->machines.add_network ? "the dialog shows no form (signed rules not known?)" : "no dialog";
  return std::nullopt;
}

// The exits are one view of the app: loaded while the Access page is
// drawn, the Machines page draws its card from the same copy at once, and
// the approval there is what the Access page's exits section shows next.
// The networks behind machines load through one job for both pages.
TEST(Machines, TheMachinesAndAccessPagesReadOneViewOfTheExits) {
  testing::ServedApp s({.role = proto::Role::Admin});
  std::ofstream(s.nas.state / "subnet_offers") << "192.168.7.0/24\n";
  std::ofstream(s.nas.state / "exit_offer") << "# this machine offers to be an exit\n";
  s.runtime.block_on(s.world.sign(s.desk));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& exits = t.app->exit_offers;
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until(
      [&] {
        const auto& subnets = t.app->access.subnets.value;
        return exits.view.value && exits.view.value->offers.size() == 1 && subnets && subnets->offers.size() == 1;
      },
      std::chrono::seconds(60)))
      << exits.view.error.value_or("") << t.app->access.subnets.error.value_or("");
  EXPECT_TRUE(exits.view.value->signed_rules);
  EXPECT_TRUE(exits.view.value->approved.empty());
  EXPECT_TRUE(t.app->access.subnets.value->signed_rules);

  // The first frames of the Machines page: the card is there before any
  // load of its own could have answered.
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  EXPECT_EQ(t.app->page, Page::machines);
  EXPECT_TRUE(t.ui.shows("nas offers to be an exit"));
  ASSERT_TRUE(t.frames_until([&] {
    const auto& offers = t.app->machines.offers.value;
    return offers && offers->offers.size() == 1 && t.ui.shows("nas offers 192.168.7.0/24");
  })) << t.app->machines.offers.error.value_or("");
  EXPECT_EQ(t.app->machines.offers.value->offers[0].subnet, t.app->access.subnets.value->offers[0].subnet);

  // Approved from its card: the view loads again and the Access page
  // reads the approved exit from it.
  ASSERT_TRUE(click_last(t, "Approve")) << "the exit's card comes after the network's";
  ASSERT_TRUE(t.frames_until([&] { return has_toast(t, "nas is an exit now"); }, std::chrono::seconds(30)))
      << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return exits.view.value && exits.view.value->approved.size() == 1; }));
  EXPECT_FALSE(t.ui.shows("nas offers to be an exit"));
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Nobody yet.")) << "the exits section reads the view as it is";
  EXPECT_TRUE(t.ui.shows("Add a rule for exits"));
  EXPECT_EQ(s.stop(), 0);
}

// An admin adds a network behind nas from its details: the form starts
// from the network that nas's addresses suggest, nas offers what is typed
// through its own quorveld, the control plane lists it, the signed rules
// approve it, and with "Admins may use all of it" they get a rule for it.
// The machine's faults reach the form as sentences.
TEST(Machines, AnAdminAddsANetworkBehindAMachineThatOffersIt) {
  QuorveldStandIn stand_in;
  testing::ServedApp s({.role = proto::Role::Admin,
                        .program = "quorveld-testing",
                        .env = {{"QUORVELD_TEST_OWN_PROGRAM", stand_in.program().string()}}});
  if (auto problem = on_the_machines_page_with_signed_rules(s)) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of nas"));
  ASSERT_TRUE(t.frames_until([&] { return testing::details_are_whole(t); }));
  scroll_dialog_down(t);
  ASSERT_TRUE(scroll_into_view(t, "Add a network", 0.95f));
  EXPECT_TRUE(t.ui.shows("Reach printers, cameras and servers in the network of this machine through it."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add a network"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("A network behind nas") && t.ui.shows("Add this network"); }));
  auto& form = t.app->machines.add_network;
  ASSERT_TRUE(form);
  const auto suggested = suggested_network_behind(t.app->state.machines[0].addrs.direct);
  EXPECT_EQ(form->address, suggested ? suggested->to_string() : "");

  // What cannot be offered is said at once and keeps the button off.
  write_network(t, "10.1.2.3/8");
  EXPECT_TRUE(t.ui.shows("10.1.2.3/8 is not a network; did you mean 10.0.0.0/8?"));
  EXPECT_FALSE(t.ui.click_on(*t.app, "Add this network") && form->job) << "the button is off";

  const auto subnet = *proto::Subnet::parse("192.168.7.0/24");
  write_network(t, " 192.168.7.0/24 ");
  stand_in.mode("old");
  EXPECT_EQ(add_this_network(t), "Quorvel on that machine is too old for this: update it first.");
  stand_in.mode("silent");
  EXPECT_EQ(add_this_network(t), "The machine has not offered it yet: try again in a moment.");
  ASSERT_TRUE(form) << "a failure keeps the dialog open";
  stand_in.mode("");
  EXPECT_EQ(add_this_network(t), std::nullopt);
  EXPECT_FALSE(form) << "a success closes the dialog";
  EXPECT_TRUE(has_toast(t, "192.168.7.0/24 can be reached through nas")) << toasts(t);
  // The page says so with the toast: it does not ask for an approval that
  // was just given, nor move under the pointer when a later load says so.
  EXPECT_EQ(network_shown_as(t, subnet), "approved");
  t.frame();
  EXPECT_FALSE(t.ui.shows("nas offers 192.168.7.0/24"));
  EXPECT_NE(quorvel::testing::file_text(s.machine->device.state / "subnet_offers").find("192.168.7.0/24"),
            std::string::npos);

  // A second one, for the admins to use all of it.
  const auto second = *proto::Subnet::parse("192.168.8.0/24");
  ASSERT_EQ(open_add_network(t), std::nullopt);
  write_network(t, "192.168.8.0/24");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Admins may use all of it"));
  ASSERT_TRUE(form->admins);
  EXPECT_EQ(add_this_network(t), std::nullopt);
  EXPECT_EQ(network_shown_as(t, second), "approved, with a rule");
  t.frame();
  EXPECT_FALSE(t.ui.shows("nas offers 192.168.8.0/24"));

  // A click beside the dialog while its job runs closes the dialog; the
  // job goes on, and the network still ends approved.
  const auto third = *proto::Subnet::parse("192.168.9.0/24");
  ASSERT_EQ(open_add_network(t), std::nullopt);
  write_network(t, "192.168.9.0/24");
  stand_in.mode("slow");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add this network"));
  ASSERT_TRUE(form && form->job);
  t.ui.click(*t.app, 4, 4);
  ASSERT_TRUE(t.frames_until([&] { return !form; })) << "the click beside it closes the dialog";
  EXPECT_EQ(t.app->machines.add_network_jobs.size(), 1u) << "the job runs on";
  // The dialog opened again meanwhile has none of that job: no spinner in
  // place of its Cancel, and the job's end neither closes it nor is its.
  ASSERT_EQ(open_add_network(t), std::nullopt);
  EXPECT_FALSE(form->job);
  EXPECT_TRUE(t.ui.shows("Cancel"));
  EXPECT_TRUE(t.ui.shows("Add this network"));

  // All three approved once the job has ended, which its toast says; only
  // the second has the admins' rule. (A load of the page may show the third
  // approved while the job still reads the offers for its end.)
  ASSERT_TRUE(t.frames_until(
      [&] {
        const auto& offers = t.app->machines.offers.value;
        return t.app->machines.add_network_jobs.empty() && offers && offers->approved.size() == 3 &&
               !offers->rules.empty();
      },
      std::chrono::seconds(60)))
      << (t.app->machines.add_network_jobs.empty() ? "the offers are not all approved" : "the job did not end");
  EXPECT_TRUE(has_toast(t, "192.168.9.0/24 can be reached through nas")) << toasts(t);
  t.frame();
  EXPECT_TRUE(form) << "the other dialog's job closed this one";
  EXPECT_TRUE(t.ui.shows("Cancel"));

  // A failure after its dialog closed is told in a red toast.
  write_network(t, "192.168.10.0/24");
  stand_in.mode("slow-old");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add this network"));
  ASSERT_TRUE(form && form->job);
  t.ui.click(*t.app, 4, 4);
  ASSERT_TRUE(t.frames_until([&] { return !form; }));
  const std::string too_old = "Quorvel on that machine is too old for this: update it first.";
  ASSERT_TRUE(t.frames_until([&] { return t.app->machines.add_network_jobs.empty(); }, std::chrono::seconds(60)));
  t.frame();
  EXPECT_TRUE(std::any_of(t.app->state.toasts.begin(), t.app->state.toasts.end(), [&](const Toast& toast) {
    return toast.text == too_old && toast.colour == colour::error;
  })) << toasts(t);
  const auto& offers = *t.app->machines.offers.value;
  for (const auto& a : offers.approved) EXPECT_EQ(a.machine, s.machine->id());
  ASSERT_EQ(offers.rules.size(), 1u);
  const auto& rule = offers.rules[0].spec;
  EXPECT_EQ(rule.to, second);
  EXPECT_EQ(rule.from, proto::Selector(proto::selector::Role{proto::Role::Admin}));
  EXPECT_EQ(format_ports(rule.ports), "all");
  EXPECT_TRUE(rule_reaches_network(offers.rules, second));
  EXPECT_FALSE(rule_reaches_network(offers.rules, subnet));
  EXPECT_FALSE(rule_reaches_network(offers.rules, third));
  EXPECT_EQ(s.stop(), 0);
}

// The machine's daemon runs from the build folder, as `scripts/run` starts
// it, with its state folder on its command line and no quorveld on the PATH
// of what it runs: the offer is still made by the daemon's own program, in
// the daemon's own state folder.
TEST(Machines, ANetworkIsAddedBehindAMachineWhoseDaemonIsOnNoPath) {
  testing::ServedApp s({.role = proto::Role::Admin, .env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}});
  if (auto problem = on_the_machines_page_with_signed_rules(s)) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_EQ(open_add_network(t), std::nullopt);
  write_network(t, "192.168.7.0/24");
  EXPECT_EQ(add_this_network(t), std::nullopt);
  EXPECT_TRUE(has_toast(t, "192.168.7.0/24 can be reached through nas")) << toasts(t);
  EXPECT_EQ(network_shown_as(t, *proto::Subnet::parse("192.168.7.0/24")), "approved");
  EXPECT_NE(quorvel::testing::file_text(s.machine->device.state / "subnet_offers").find("192.168.7.0/24"),
            std::string::npos);
  EXPECT_EQ(s.stop(), 0);
}

// A machine saved by its ID has its menu: the ways to open it, the copy
// of its ID and "Forget this machine"; one whose ID does not read has only
// the last two.
TEST(Machines, AMachineSavedByItsIdOpensFromItsMenu) {
  testing::TestApp t;
  const auto id = crypto::SecretKey::generate().public_key();
  const std::string id_text = crypto::format_endpoint_id(id);
  t.app->machines.hosts = {{"lab", id_text}, {"broken", "not an id"}};
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("Outside your network"));
  EXPECT_TRUE(t.ui.shows(short_id(id_text)));
  const auto open_menu = [&](std::size_t which) {
    const DrawnItem* found = nullptr;
    std::size_t seen = 0;
    for (const auto& item : drawn_items())
      if (item.label == "Open, copy its ID or forget it" && seen++ == which) found = &item;
    if (!found) return false;
    t.ui.click(*t.app, (found->min.x + found->max.x) / 2, (found->min.y + found->max.y) / 2);
    t.frame();
    return t.ui.shows("Forget this machine");
  };
  struct Open {
    std::string button;
    Page page;
  };
  for (const auto& [button, page] :
       {Open{"Terminal", Page::terminals}, Open{"Files", Page::files}, Open{"Open a port", Page::ports}}) {
    SCOPED_TRACE(button);
    t.app->state.events.push_back(app_event::OpenPage{Page::machines});
    t.frame();
    t.frame();
    ASSERT_TRUE(open_menu(0));
    EXPECT_TRUE(t.ui.shows("Copy its machine ID"));
    ASSERT_TRUE(t.ui.click_on(*t.app, button));
    t.frame();
    EXPECT_EQ(t.app->page, page);
  }
  EXPECT_EQ(t.app->machines.focus, id) << "the terminal's machine is marked on the page";
  ASSERT_TRUE(t.app->ports.form);
  EXPECT_EQ(t.app->ports.form->machine, id_text);

  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  ASSERT_TRUE(open_menu(1));
  const auto drawn = [](const std::string& label) {
    return std::any_of(drawn_items().begin(), drawn_items().end(),
                       [&](const DrawnItem& item) { return item.label == label; });
  };
  EXPECT_TRUE(drawn("Copy its machine ID"));
  EXPECT_FALSE(drawn("Terminal")) << "no way to open a machine without an ID";
  EXPECT_FALSE(drawn("Screen"));
  EXPECT_FALSE(drawn("Open a port"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Forget this machine"));
  t.frame();
  ASSERT_EQ(t.app->machines.hosts.size(), 1u);
  EXPECT_EQ(t.app->machines.hosts[0].name, "lab");
  auto saved = load_hosts_file(t.state_dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, t.app->machines.hosts);
}

// The page's search finds a machine by a public address that it reports,
// never by a local one, and follows the text as it changes.
TEST(Machines, TheSearchFindsMachinesByTheirPublicAddresses) {
  testing::TestApp t;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  const auto machine = [](const std::string& name, std::vector<std::string> direct) {
    proto::Device d;
    d.id = crypto::SecretKey::generate().public_key();
    d.name = name;
    d.kind = proto::DeviceKind::Agent;
    d.online = true;
    d.addrs.direct = std::move(direct);
    return d;
  };
  t.app->state.machines = {machine("web", {"192.168.1.20:41641", "1.2.3.4:41641"}),
                           machine("printer", {"192.168.1.30:41641", "[fe80::1]:41641"}),
                           machine("mapped", {"[::ffff:9.9.9.9]:5"}), machine("quiet", {})};
  struct Case {
    std::string search;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {"1.2.3.4", {"web"}, {"printer", "mapped", "quiet"}},
      {"9.9.9.9", {"mapped"}, {"web", "printer"}},
      {"192.168.1.30", {"Nothing matches"}, {"printer", "web"}},
      {"fe80::1", {"Nothing matches"}, {"printer"}},
      {"PRINT", {"printer"}, {"web"}},
      {"", {"web", "printer", "mapped", "quiet"}, {"Nothing matches"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    t.app->machines.filter = c.search;
    t.frame();
    t.frame();
    for (const auto& text : c.shown) EXPECT_TRUE(t.ui.shows(text)) << text;
    for (const auto& text : c.hidden) EXPECT_FALSE(t.ui.shows(text)) << text;
  }
}

// A card's tags wrap only where the next badge would pass the card's inner
// right edge, the details button's right: each badge measured as the kit
// draws it.
// From nine machines on the page is a list in one box: each row as tall as
// the box gives it, so that the last one ends inside the box and nothing
// of the list runs over what follows it, in the first frame as in later ones.
TEST(Machines, TheRowsOfTheListStayInsideItsBox) {
  testing::TestApp t(testing::AppOptions{.ui_width = 1280, .ui_height = 1000});
  testing::fill_big_map(*t.app, 12, 0);
  testing::PageOnly only(*t.app, machines_page);
  const float step = 48 * ui_fonts().body->FontSize / 14.f;
  for (int frame = 0; frame < 3; ++frame) {
    t.ui.frame(only);
    std::map<std::string, float> tops;
    for (const auto& i : drawn_items()) tops.emplace(i.label, i.min.y);
    ASSERT_TRUE(tops.contains("m0")) << frame;
    for (int row = 1; row < 12; ++row) {
      const std::string name = "m" + std::to_string(row);
      ASSERT_TRUE(tops.contains(name)) << name;
      EXPECT_NEAR(tops[name] - tops["m0"], row * step, 1.0f) << name << " in frame " << frame;
    }
  }
  EXPECT_TRUE(testing::picture_in_window("machines-list-of-twelve", [&] { machines_page(*t.app, *frame_context()); }));
}

TEST(Machines, ACardsTagsStartANewLineOnlyWhenTheNextWouldNotFit) {
  testing::TestApp t;
  // The app's own faces: the badges' is smaller than the body's.
  build_ui_fonts(find_ui_fonts(), 1);
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  proto::Device d;
  d.id = crypto::SecretKey::generate().public_key();
  d.name = "nas";
  d.kind = proto::DeviceKind::Agent;
  d.online = true;
  d.access.bits = 1;
  // "web" is a point narrower than the room after "archive" in the badges'
  // face, two points wider in the body's.
  d.tags = {"media",   "production", "eu-west-1", "db",      "backup", "gpu",   "staging-area", "k8s",
            "nightly", "x",          "cache",     "archive", "web",    "build", "long-running", "ci"};
  t.app->state.machines = {d};
  t.frame();
  t.frame();
  const auto& drawn = drawn_items();
  const auto find = [&](const std::string& label) {
    return std::find_if(drawn.begin(), drawn.end(), [&](const DrawnItem& i) { return i.label == label; });
  };
  const auto details = find("Details of nas: names, addresses and commands to copy");
  ASSERT_NE(details, drawn.end());
  const float right = details->max.x;
  int wraps = 0;
  for (std::size_t i = 1; i < d.tags.size(); ++i) {
    SCOPED_TRACE(d.tags[i]);
    const auto before = find(d.tags[i - 1]), tag = find(d.tags[i]);
    ASSERT_NE(before, drawn.end());
    ASSERT_NE(tag, drawn.end());
    EXPECT_LE(tag->max.x, right + 0.5f);
    if (tag->min.y > before->min.y) {
      ++wraps;
      EXPECT_GT(before->max.x + 6 + (tag->max.x - tag->min.x), right) << "it would have fitted after " << d.tags[i - 1];
    } else {
      EXPECT_FLOAT_EQ(tag->min.y, before->min.y);
    }
  }
  EXPECT_GE(wraps, 1) << "the tags are more than one line";
}

// A machine whose state folder runs on another computer too (a cloned disk
// or VM image, on a computer with an address of its own; the machine's
// ticket names the control plane by its relay alone): its row says so while
// both run, its hover says where each runs and what to do, and the badge
// goes once the copy stops. Needs root, for the computers' network
// namespaces.
TEST(KeyTwice, AMachinesRowSaysItsKeyRunsOnTwoComputersWhileBothRunAndNoLongerOnceTheCopyStops) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root, for network namespaces";
  daemon::testing::TwoComputers computers;
  p2p::testing::InNamespace in_world(computers.world);
  ASSERT_TRUE(in_world.entered());
  const auto world = daemon::testing::TwoComputers::world_options();
  testing::ServedApp s({.role = proto::Role::Admin,
                        .launcher = daemon::testing::TwoComputers::on(computers.home),
                        .control_endpoint = world.control_endpoint,
                        .device_endpoint = world.device_endpoint,
                        .relay_address = world.relay_address,
                        .machine_route = quorvel::testing::Route::relay});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("nas"));
  const std::string badge(key_twice_badge);
  EXPECT_FALSE(t.ui.shows(badge));

  quorvel::testing::TempDir elsewhere;
  const std::filesystem::path copy_state = elsewhere.path() / "nas";
  daemon::testing::copy_state_folder(s.machine->device.state, copy_state);
  auto copy = daemon::testing::TwoComputers::run_quorveld(copy_state, computers.away);
  EXPECT_TRUE(testing::appears_soon(t, badge, std::chrono::seconds(60))) << copy->err();
  ASSERT_EQ(t.app->state.link.twins.size(), 1u);
  const std::string served = t.app->state.link.twins.front().served;
  const std::string refused = t.app->state.link.twins.front().refused;
  EXPECT_TRUE(served.starts_with("10.61.1.2:")) << served;
  EXPECT_TRUE(refused.starts_with("10.61.2.2:")) << refused;

  // The hover, as drawn.
  const auto& drawn = drawn_items();
  const auto at = std::find_if(drawn.begin(), drawn.end(), [&](const DrawnItem& i) { return i.label == badge; });
  ASSERT_NE(at, drawn.end());
  t.ui.move_mouse((at->min.x + at->max.x) / 2, (at->min.y + at->max.y) / 2);
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows(
      "The control plane sees the key of nas on two computers at once: it serves the one at " + served +
      " and refuses the one at " + refused +
      " while both run. One of the two computers runs a copy of the other's state folder (a cloned disk or VM "
      "image), and the one served first is not always the original: keep the computer that should be nas and join "
      "the other one as a machine of its own: on it, stop quorveld, move its state folder away and run quorveld "
      "join with a new ticket of quorvel-control key create office --agent."));

  // The badge stays while both run, past the life of one refusal's note.
  const bool went = t.frames_until([&] { return !t.ui.shows(badge); },
                                   quorvel::server::twin_note_life + std::chrono::seconds(10));
  EXPECT_FALSE(went) << copy->err();
  copy->signal(SIGTERM);
  EXPECT_EQ(copy->wait(), 0) << copy->err();
  // Once the copy stops, its last refusal's note lapses.
  EXPECT_TRUE(t.frames_until([&] { return !t.ui.shows(badge); }, quorvel::server::twin_note_life * 2));
  EXPECT_TRUE(t.app->state.link.twins.empty());
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
