// The local agent through its command line: a stand-in `quorveld` (a shell
// script in a temporary folder) records the commands it was given and what
// came on its standard input, and answers as the table says; the app's
// Remote access card drives the same stand-in.

#include "desktop/agent/agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "crypto/device_key.hpp"
#include "desktop/agent/here.hpp"
#include "desktop/pages/remote_access.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/served_app.hpp"
#include "mesh/join_ticket.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {
namespace {

using quorvel::testing::TempDir;
namespace fs = std::filesystem;

// A stand-in that logs "args|stdin" per call to calls.log and answers by its
// first two words from the script answers/<word1>_<word2>.sh. An answer is
// one file put in place by a rename, so a call made while the test changes
// it sees the old answer or the new one, never half of each.
fs::path stand_in(const TempDir& dir) {
  const auto path = dir.path() / "quorveld";
  std::ofstream(path) << R"(#!/bin/sh
here=$(dirname "$0")
input=$(cat)
echo "$*|$input" >> "$here/calls.log"
key="$1_$2"
[ -f "$here/answers/$key.sh" ] && . "$here/answers/$key.sh"
exit 0
)";
  ::chmod(path.c_str(), 0755);
  fs::create_directories(dir.path() / "answers");
  return path;
}

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void answer(const TempDir& dir, const std::string& key, const std::string& out, const std::string& err = "",
            int status = 0) {
  const auto path = dir.path() / "answers" / (key + ".sh");
  const auto next = fs::path(path).concat(".next");
  std::ofstream(next) << "printf '%s' " << single_quoted(out) << "\nprintf '%s' " << single_quoted(err) << " >&2\nexit "
                      << status << "\n";
  fs::rename(next, path);
}

std::string calls(const TempDir& dir) {
  auto text = read_text_file(dir.path() / "calls.log");
  return text ? *text : "";
}

template <class T>
T block(Task<T> task) {
  Runtime runtime(RuntimeOptions{1, 2});
  return runtime.block_on(std::move(task));
}

TEST(LocalAgent, ReasonsOfFailedCommands) {
  struct Case {
    std::string err;
    std::string want;
  };
  const Case cases[] = {
      {"Error: could not join\n\nCaused by:\n    0: the ticket is damaged\n    1: bad length\n",
       "could not join: the ticket is damaged: bad length"},
      {"Error: a\n\nCaused by:\n    0: b\n    1: 12: c\n", "a: b: 12: c"},
      {"Error: a\n\nCaused by:\n    x: y\n", "a: x: y"},
      {"Error: Error: twice\r\n", "twice"},
      {"warning: first\n  the last line  \n\n", "the last line"},
      {"", "no reason given"},
      {"Error: a\n\nCaused by:\n    +3: b\n    99999999999: c\n", "a: b: 99999999999: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_agent_error(c.err), c.want) << c.err;
}

TEST(LocalAgent, MachineTicketsInPastedText) {
  EXPECT_EQ(find_machine_ticket("here: qvjAB_c-9, thanks"), "qvjAB_c-9");
  EXPECT_EQ(find_machine_ticket("qvj"), std::nullopt);
  EXPECT_EQ(find_machine_ticket("qvj qvjABC"), std::nullopt);
  EXPECT_EQ(find_machine_ticket("no ticket"), std::nullopt);
}

TEST(LocalAgent, ChangesRunTheirCommandsInOrderAndKeepTicketsOffTheCommandLine) {
  TempDir dir;
  const auto program = stand_in(dir);
  answer(dir, "service_status", "quorveld.service: inactive\n");
  auto on = block(apply_agent_change(program, agent_change::TurnOn{"qvjSECRET"}));
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(calls(dir), "join -|qvjSECRET\nservice status|\nservice install|\n");
  EXPECT_EQ(calls(dir).find("join qvj"), std::string::npos);

  fs::remove(dir.path() / "calls.log");
  answer(dir, "join_-", "", "Error: could not join\n\nCaused by:\n    0: expired\n", 1);
  auto refused = block(apply_agent_change(program, agent_change::TurnOn{"qvjX"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "This computer could not join the network: could not join: expired");
  EXPECT_EQ(calls(dir), "join -|qvjX\n") << "nothing runs after a failed join";

  fs::remove(dir.path() / "calls.log");
  answer(dir, "service_status", "quorveld.service: inactive\nThis machine is not in a network: run quorveld join\n");
  auto no_network = block(apply_agent_change(program, agent_change::TurnOn{}));
  ASSERT_FALSE(no_network);
  EXPECT_EQ(no_network.error().text(), needs_ticket_text);
  EXPECT_EQ(calls(dir), "service status|\n");

  answer(dir, "service_status", "NOT IN A NETWORK\n");
  answer(dir, "service_install", "", "", 1);
  auto install_failed = block(apply_agent_change(program, agent_change::TurnOn{}));
  ASSERT_FALSE(install_failed);
  EXPECT_EQ(install_failed.error().text(), "The service could not be started: no reason given");

  fs::remove(dir.path() / "calls.log");
  const auto host = *proto::Subnet::parse("10.1.2.3");
  const auto net = *proto::Subnet::parse("10.1.2.0/24");
  ASSERT_TRUE(block(apply_agent_change(program, agent_change::OfferSubnet{host})));
  ASSERT_TRUE(block(apply_agent_change(program, agent_change::WithdrawSubnet{net})));
  ASSERT_TRUE(block(apply_agent_change(program, agent_change::SetExit{true})));
  ASSERT_TRUE(block(apply_agent_change(program, agent_change::TurnOff{})));
  EXPECT_EQ(calls(dir), "subnet offer 10.1.2.3|\nsubnet withdraw 10.1.2.0/24|\nexit offer|\nservice uninstall|\n");

  auto missing = block(apply_agent_change(dir.path() / "nothing", agent_change::TurnOff{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "running " + (dir.path() / "nothing").string() + ": No such file or directory");
}

TEST(LocalAgent, ReadingItsState) {
  TempDir dir;
  const auto program = stand_in(dir);
  const auto agent_dir = dir.path() / "agent";
  fs::create_directories(agent_dir);
  std::ofstream(agent_dir / "all-folders") << "yes\n";
  ::setenv("QUORVEL_AGENT_DIR", agent_dir.c_str(), 1);
  answer(dir, "service_status", "quorveld: not installed\n", "", 3);
  answer(dir, "subnet_list", "this machine offers no network: ...\n10.2.0.0/16   offered, waiting for an admin\n");
  answer(dir, "exit_status", "  not offered as an exit \n");
  auto state = block(read_local_agent(program));
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_FALSE(state->machine_wide);
  EXPECT_EQ(state->service, ServiceState::not_installed);
  EXPECT_EQ(state->all_folders, AllFolders::yes);
  ASSERT_TRUE(state->offered_subnets);
  ASSERT_EQ(state->offered_subnets->size(), 1u);
  EXPECT_EQ((*state->offered_subnets)[0].subnet.to_string(), "10.2.0.0/16");
  EXPECT_EQ((*state->offered_subnets)[0].state, "offered, waiting for an admin");
  EXPECT_EQ(state->exit_status, "not offered as an exit");

  answer(dir, "service_status", "", "Error: no service manager\n", 1);
  auto failed = block(read_local_agent(program));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no service manager");
  answer(dir, "service_status", "", "", 1);
  failed = block(read_local_agent(program));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no reason given: quorveld gave no status");
  ::unsetenv("QUORVEL_AGENT_DIR");
}

TEST(LocalAgent, ServiceStatusLines) {
  struct Case {
    std::string out;
    std::optional<ServiceState> want;
  };
  const Case cases[] = {
      {"quorveld.service: active (running)\n", ServiceState::running},
      {"quorveld: Running, pid 4242", ServiceState::running},
      {"quorveld.service: inactive\n", ServiceState::stopped},
      {"quorveld.service: failed\n", ServiceState::stopped},
      {"quorveld.service: not installed\n", ServiceState::not_installed},
      {"no colon here\n", std::nullopt},
      {"quorveld:   \n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_service_status(c.out);
    if (c.want)
      EXPECT_EQ(got.value_or(ServiceState::stopped), *c.want) << c.out;
    else
      EXPECT_FALSE(got) << c.out;
  }
}

TEST(LocalAgent, StateFolderFromTheEnvironmentOrPerUser) {
  ::setenv("QUORVEL_AGENT_DIR", "/given/agent", 1);
  EXPECT_EQ(*agent_state_dir(), fs::path("/given/agent"));
  ::unsetenv("QUORVEL_AGENT_DIR");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(*agent_state_dir(), fs::path("/data/Quorvel/agent"));
  ::unsetenv("XDG_DATA_HOME");
}

TEST(LocalAgent, RecognisedByItsKeyOrByItsHostWithTheMachineWideService) {
  using namespace std::chrono_literals;
  TempDir dir;
  const auto agent_dir = dir.path() / "agent";
  ::setenv("QUORVEL_AGENT_DIR", agent_dir.c_str(), 1);
  auto key = crypto::load_device_key(agent_dir);
  ASSERT_TRUE(key);
  const auto service = dir.path() / "quorveld.service";
  LocalAgentCache cache(proto::DeviceInfo{"laptop", "linux", "x86_64", "v"}, service);
  const auto t0 = LocalAgentCache::Clock::time_point{} + 100s;
  proto::EndpointId other{};
  other[0] = 1;
  proto::DeviceInfo same_host{"LAPTOP", "linux", "x86_64", "other"};
  EXPECT_TRUE(cache.is_local_agent(key->public_key(), nullptr, t0));
  EXPECT_FALSE(cache.is_local_agent(other, &same_host, t0)) << "no machine-wide service";

  std::ofstream(service) << "[Unit]\n";
  fs::remove(agent_dir / "device.key");
  // Within 15 seconds nothing is looked up again.
  EXPECT_TRUE(cache.is_local_agent(key->public_key(), nullptr, t0 + 10s));
  EXPECT_TRUE(cache.is_local_agent(key->public_key(), nullptr, t0 + 15s));
  EXPECT_FALSE(cache.is_local_agent(key->public_key(), nullptr, t0 + 16s));
  EXPECT_TRUE(cache.is_local_agent(other, &same_host, t0 + 16s));
  proto::DeviceInfo arm{"laptop", "linux", "aarch64", "v"}, empty{"", "linux", "x86_64", "v"};
  EXPECT_FALSE(cache.is_local_agent(other, &arm, t0 + 16s));
  EXPECT_FALSE(cache.is_local_agent(other, &empty, t0 + 16s));

  // A key file of the wrong size leaves the key unknown.
  std::ofstream(agent_dir / "device.key") << std::string(31, 'k');
  EXPECT_FALSE(cache.is_local_agent(key->public_key(), nullptr, t0 + 40s));
  ::unsetenv("QUORVEL_AGENT_DIR");
}

bool clickable(const std::string& label) {
  for (const auto& item : drawn_items())
    if (item.label == label) return item.clickable;
  return false;
}

// The card as a person uses it: an agent that is not installed is turned on
// with a pasted machine ticket, its offers are changed, a bad network is
// refused in the dialog, and it is turned off again; a failed change stays
// under the switch.
TEST(RemoteAccess, TheCardTurnsTheAgentOnAndOffAndChangesItsOffers) {
  TempDir dir;
  const auto program = stand_in(dir);
  const auto agent_dir = dir.path() / "agent";
  fs::create_directories(agent_dir);
  ::setenv("QUORVEL_AGENT_DIR", agent_dir.c_str(), 1);
  answer(dir, "service_status", "quorveld: not installed\n", "", 3);
  answer(dir, "exit_status", "not offered\n");
  testing::TestApp t;
  auto& page = t.app->this_computer;
  page.find_agent = [program] { return std::optional(program); };
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::this_computer});
  // A dialog takes its place over a few frames: clicks go where it settled.
  auto shows_soon = [&](const std::string& text) {
    if (!t.frames_until([&] { return t.ui.shows(text); }, std::chrono::seconds(20))) return false;
    for (int i = 0; i < 4; ++i) t.frame();
    return t.ui.shows(text);
  };
  auto called = [&](const std::string& call) {
    return t.frames_until([&] { return calls(dir).find(call) != std::string::npos; }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(shows_soon("Off. The Quorvel service is not installed.")) << calls(dir);
  EXPECT_FALSE(t.ui.shows("Networks behind this computer")) << "offers are for a running agent";

  // Outside a network the only way in is a machine ticket.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Let my network reach this computer"));
  ASSERT_TRUE(shows_soon("Let your network reach this computer?"));
  EXPECT_TRUE(t.ui.shows("Use a machine ticket"));
  EXPECT_FALSE(t.ui.shows("Stay in the network it joined"));
  EXPECT_FALSE(clickable("Turn it on")) << "no ticket yet";
  std::get<confirm::TurnOn>(page.confirmation).ticket = "quorveld join qvjSECRET";
  t.frame();
  t.frame();
  ASSERT_TRUE(clickable("Turn it on"));
  answer(dir, "service_status", "quorveld: active (running)\n");
  answer(dir, "subnet_list", "10.2.0.0/16   approved\n192.168.1.7/32   offered, waiting for an admin\n");
  answer(dir, "exit_status", "offered, waiting for an admin\n");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Turn it on"));
  ASSERT_TRUE(called("service install|")) << calls(dir);
  EXPECT_NE(calls(dir).find("join -|qvjSECRET\n"), std::string::npos) << "the ticket goes on standard input";
  EXPECT_EQ(calls(dir).find("join qvj"), std::string::npos);
  ASSERT_TRUE(shows_soon("On. The agent is running."));
  EXPECT_TRUE(shows_soon("192.168.1.7")) << "a host is shown as its address";
  EXPECT_TRUE(t.ui.shows("10.2.0.0/16"));
  EXPECT_TRUE(t.ui.shows("Offered, waiting for an admin."));
  EXPECT_TRUE(t.ui.shows("Networks behind this computer")) << "the heading of this computer's own offers";
  EXPECT_TRUE(clickable("What is \u201cNetworks behind machines\u201d?"));

  // What cannot be offered is said while it is typed, and "Offer" waits;
  // nothing runs.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Offer a network"));
  ASSERT_TRUE(shows_soon("Network or address"));
  EXPECT_FALSE(clickable("Offer")) << "an empty field offers nothing";
  const std::vector<std::pair<std::string, std::string>> refused{
      {"192.168.5.0/33", "/33 is not possible; the longest is /32."},
      {"192.168.5.0/2x", "192.168.5.0/2x is not a network; its length is a number, as in 192.168.1.0/24."},
      {"192.168.5.0/024", "192.168.5.0/024 is not a network; its length is a number, as in 192.168.1.0/24."},
      {"192.168.5.0/", "192.168.5.0/ is not a network; its length is a number, as in 192.168.1.0/24."},
      {"10.0.0", "10.0.0 is not a network; write it as 192.168.1.0/24, or as one address."},
  };
  // The field has the keyboard: what is there is rubbed out and typed anew.
  auto retype = [&](const std::string& text) {
    const std::size_t there = page.offer->size();
    for (std::size_t i = 0; i < there; ++i) {
      t.ui.key(ImGuiKey_Backspace, true);
      t.frame();
      t.ui.key(ImGuiKey_Backspace, false);
      t.frame();
    }
    t.ui.type_text(text);
    t.frame();
    t.frame();
  };
  for (const auto& [typed, warning] : refused) {
    retype(typed);
    EXPECT_EQ(*page.offer, typed);
    EXPECT_TRUE(t.ui.shows(warning)) << typed;
    EXPECT_FALSE(clickable("Offer")) << typed;
  }
  EXPECT_EQ(calls(dir).find("subnet offer"), std::string::npos);
  retype(" 192.168.5.0/24 ");
  ASSERT_TRUE(clickable("Offer"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Offer"));
  ASSERT_TRUE(called("subnet offer 192.168.5.0/24|"));
  ASSERT_TRUE(t.frames_until([&] { return !page.offer; })) << page.offer_error.value_or("");
  // A row's button withdraws its network; the exit switch withdraws the exit.
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Stop offering it"));
  ASSERT_TRUE(called("subnet withdraw 192.168.1.7|"));
  ASSERT_TRUE(t.frames_until([&] { return !page.section_job; }));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Let my devices use this computer\u2019s internet"));
  ASSERT_TRUE(called("exit withdraw|"));
  ASSERT_TRUE(t.frames_until([&] { return !page.section_job; }));

  // An agent that lists no offers has no rows to take one back: the
  // dialog stops offering the network typed, "+24" being a length too.
  answer(dir, "subnet_list", "", "error: not kept here\n", 1);
  ASSERT_TRUE(shows_soon("Windows keeps the list from this app. Admins see it under Machines, on the page of this "
                         "computer."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Offer a network"));
  ASSERT_TRUE(shows_soon("Network or address"));
  EXPECT_FALSE(t.ui.shows("Windows keeps the list of offers; this app adds to it."));
  EXPECT_FALSE(clickable("Stop offering it")) << "an empty field stops nothing";
  retype("192.168.5.0/+24");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Stop offering it"));
  ASSERT_TRUE(called("subnet withdraw 192.168.5.0/24|")) << calls(dir);
  ASSERT_TRUE(t.frames_until([&] { return !page.offer; })) << page.offer_error.value_or("");

  // Turning off asks first; a failure stays under the switch.
  answer(dir, "service_uninstall", "", "Error: no service manager\n", 1);
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Let my network reach this computer"));
  ASSERT_TRUE(shows_soon("Stop letting your network in?"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Turn it off"));
  ASSERT_TRUE(called("service uninstall|"));
  ASSERT_TRUE(shows_soon("no service manager"));
  EXPECT_TRUE(t.ui.shows("On. The agent is running.")) << "the agent still runs";
  // The agent still runs until the second try, so the status it reports
  // changes only once the dialog is open: a status read in between would
  // rightly show it off and make the switch a way to turn it on.
  answer(dir, "service_uninstall", "");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Let my network reach this computer"));
  EXPECT_FALSE(page.error) << "a click on the switch clears the error";
  ASSERT_TRUE(shows_soon("Stop letting your network in?"));
  answer(dir, "service_status", "quorveld: not installed\n", "", 3);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Turn it off"));
  ASSERT_TRUE(shows_soon("Off. The Quorvel service is not installed."));
  // "Add this computer" on the Machines page opens the same dialog here.
  t.app->state.events.push_back(app_event::AddThisComputer{});
  ASSERT_TRUE(shows_soon("Let your network reach this computer?"));
  EXPECT_FALSE(page.open_request);
  ::unsetenv("QUORVEL_AGENT_DIR");
}

// The app's own network is offered while the app can make a ticket for it;
// when it no longer can, the choice stays in the open dialog but does not
// turn the agent on without one.
TEST(RemoteAccess, JoiningTheAppsNetworkWithoutATicketIsRefused) {
  TempDir dir;
  const auto program = stand_in(dir);
  const auto agent_dir = dir.path() / "agent";
  fs::create_directories(agent_dir);
  ::setenv("QUORVEL_AGENT_DIR", agent_dir.c_str(), 1);
  answer(dir, "service_status", "quorveld: not installed\n", "", 3);
  testing::TestApp t;
  auto& page = t.app->this_computer;
  page.find_agent = [program] { return std::optional(program); };
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::this_computer});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Off. The Quorvel service is not installed."); }));
  EXPECT_EQ(join_choices(*page.known(), t.app->state), std::vector<JoinChoice>{JoinChoice::ticket});
  page.confirmation = confirm::TurnOn{{JoinChoice::join_mine, JoinChoice::ticket}, JoinChoice::join_mine, ""};
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Join your network"); }));
  for (int i = 0; i < 4; ++i) t.frame();
  EXPECT_FALSE(clickable("Turn it on"));
  EXPECT_FALSE(t.ui.click_on(*t.app, "Turn it on"));
  for (int i = 0; i < 4; ++i) t.frame();
  EXPECT_TRUE(std::holds_alternative<confirm::TurnOn>(page.confirmation)) << "the dialog stays open";
  EXPECT_FALSE(page.change);
  EXPECT_EQ(calls(dir).find("service install"), std::string::npos) << calls(dir);
  ::unsetenv("QUORVEL_AGENT_DIR");
}

// An admin's "Add this computer" joins the agent to the app's own network
// with a machine ticket that the app makes; the ticket reaches quorveld on
// its standard input only.
TEST(RemoteAccess, AddThisComputerJoinsTheAgentToTheAdminsNetwork) {
  TempDir dir;
  const auto program = stand_in(dir);
  const auto agent_dir = dir.path() / "agent";
  fs::create_directories(agent_dir);
  ::setenv("QUORVEL_AGENT_DIR", agent_dir.c_str(), 1);
  answer(dir, "service_status", "quorveld: not installed\n", "", 3);
  testing::ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->this_computer;
  page.find_agent = [program] { return std::optional(program); };
  t.app->state.events.push_back(app_event::AddThisComputer{});
  ASSERT_TRUE(t.frames_until([&] { return std::holds_alternative<confirm::TurnOn>(page.confirmation); }));
  for (int i = 0; i < 4; ++i) t.frame();
  const auto& dialog = std::get<confirm::TurnOn>(page.confirmation);
  EXPECT_EQ(dialog.chosen, JoinChoice::join_mine);
  EXPECT_TRUE(t.ui.shows("Join office"));
  answer(dir, "service_status", "quorveld: active (running)\n");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Turn it on"));
  ASSERT_TRUE(t.frames_until([&] { return calls(dir).find("service install|") != std::string::npos; }))
      << calls(dir) << page.error.value_or("");
  const std::string log = calls(dir);
  const auto at = log.find("join -|");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string ticket = log.substr(at + 7, log.find('\n', at) - at - 7);
  EXPECT_TRUE(mesh::decode_join_ticket(ticket)) << ticket;
  EXPECT_EQ(log.find("join qvj"), std::string::npos);
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("On. The agent is running."); }));
  ::unsetenv("QUORVEL_AGENT_DIR");
  EXPECT_EQ(s.stop(), 0);
}

// quorveld runs on this computer without the service (as a script starts
// it): the card says that it runs, as the Machines page marks it, instead
// of calling it off.
TEST(RemoteAccess, AnAgentStartedWithoutTheServiceIsSaidToRun) {
  TempDir dir;
  const auto program = stand_in(dir);
  answer(dir, "service_status", "quorveld: not installed\n", "", 3);
  testing::ServedApp s;
  // The app finds the agent's key where the running quorveld keeps it.
  ::setenv("QUORVEL_AGENT_DIR", s.nas.state.c_str(), 1);
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->this_computer.find_agent = [program] { return std::optional(program); };
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::this_computer});
  EXPECT_TRUE(t.frames_until([&] {
    return t.ui.shows("On. quorveld runs on this computer as nas, started outside the Quorvel service");
  })) << calls(dir);
  EXPECT_FALSE(t.ui.shows("Off. The Quorvel service is not installed."));
  EXPECT_FALSE(t.ui.shows("Let my network reach this computer")) << "no switch that would start a second agent";
  ::unsetenv("QUORVEL_AGENT_DIR");
  EXPECT_EQ(s.stop(), 0);
}

// Before the network service was first asked, nothing is said of the
// address; a service that is missing or has no address yet does not answer.
TEST(RemoteAccess, ThePrivateAddressSentenceWaitsForTheFirstAnswer) {
  const std::string silent =
      "Its private address does not answer yet. Turning on the private network once sets up what it needs.";
  mesh::ServiceStatus running;
  mesh::ServiceStatus addressed;
  addressed.addresses = mesh::ServiceAddresses{proto::Ipv4Addr{{100, 71, 3, 9}}, {}};
  const std::vector<std::pair<std::optional<ServiceSeen>, std::optional<std::string>>> cases{
      {std::nullopt, std::nullopt},
      {service_seen::NotSetUp{}, silent},
      {service_seen::CannotAsk{"no pipe"}, silent},
      {running, silent},
      {addressed, "Programs on your other devices reach it at 100.71.3.9, on the ports that a rule allows."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PrivateNetworkState net;
    net.service = cases[i].first;
    EXPECT_EQ(private_address_text(net), cases[i].second) << "case " << i;
  }
}

}  // namespace
}  // namespace quorvel::desktop
