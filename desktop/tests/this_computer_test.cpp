// The SSH, Membership and Who decides cards of the This computer tab. SSH
// access goes through a stand-in `qv` (a shell script in the test's folder)
// that writes the person's SSH files as the real tool does and lists the
// machines of a file; the person's home folder is the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/private_file.hpp"
#include "control/server/control_server.hpp"
#include "control/store/devices.hpp"
#include "crypto/device_key.hpp"
#include "base/tests/temp_dir.hpp"
#include "desktop/agent/ssh_access.hpp"
#include "desktop/pages/leave_cost.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/guide.hpp"

namespace quorvel::desktop {
namespace {

using quorvel::testing::TempDir;
namespace fs = std::filesystem;

TEST(SshAccess, StatusLinesOfTheCommandLine) {
  struct Case {
    std::string line;
    std::optional<SshStatusLine> want;
  };
  const Case cases[] = {
      {"  nas  allowed", SshStatusLine{"nas", SshKind::allowed}},
      {"  build box   allowed  ", SshStatusLine{"build box", SshKind::allowed}},
      {"  gw  new since ssh on", SshStatusLine{"gw", SshKind::added_since}},
      {"  db  no rule for port 22", SshStatusLine{"db", SshKind::no_rule}},
      {"  nas allowed", std::nullopt},
      {"nas  allowed", std::nullopt},
      {"  nas  allowed later", std::nullopt},
      {"  ", std::nullopt},
      {"Machines:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ssh_status_line(c.line), c.want) << c.line;
  EXPECT_EQ(parse_ssh_status("Machines:\r\n  nas  allowed\r\n  gw  new\n"),
            (std::vector<SshStatusLine>{{"nas", SshKind::allowed}, {"gw", SshKind::added_since}}));
}

TEST(SshAccess, OnWhenTheConfigIncludesItsOwnFileAndThatFileIsThere) {
  struct Case {
    std::optional<std::string> config;
    bool own_file;
    bool want;
  };
  const Case cases[] = {
      {"Host *\n \tInclude quorvel/config  \n", true, true},
      {"# Include quorvel/config\n", true, false},
      {"Include quorvel/config\n", false, false},
      {std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::create_directories(home.path() / ".ssh");
    if (c.config) std::ofstream(home.path() / ".ssh" / "config") << *c.config;
    if (c.own_file) {
      fs::create_directories(home.path() / ".ssh" / "quorvel");
      std::ofstream(home.path() / ".ssh" / "quorvel" / "config") << "Host nas\n";
    }
    EXPECT_EQ(ssh_access_is_on(home.path()), c.want) << c.config.value_or("(none)");
  }
  EXPECT_FALSE(ssh_access_is_on(std::nullopt));
}

// A stand-in qv: "ssh on" writes the include line and its own file, "ssh
// off" takes them away, "ssh status" prints machines.txt; a file
// <word>.fails makes that word fail with its content as the error.
fs::path stand_in_qv(const TempDir& dir) {
  const auto path = dir.path() / "qv";
  std::ofstream(path) << R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls.log"
if [ -f "$here/$2.fails" ]; then cat "$here/$2.fails" >&2; exit 1; fi
case "$2" in
  on) mkdir -p "$HOME/.ssh/quorvel"; echo "Host nas" > "$HOME/.ssh/quorvel/config"
      echo "Include quorvel/config" >> "$HOME/.ssh/config";;
  off) rm -rf "$HOME/.ssh/quorvel"; : > "$HOME/.ssh/config";;
  status) echo "Machines:"; cat "$here/machines.txt";;
esac
)";
  ::chmod(path.c_str(), 0755);
  return path;
}

struct HomeFolder {
  explicit HomeFolder(const fs::path& home) : old(std::getenv("HOME") ? std::getenv("HOME") : "") {
    fs::create_directories(home / ".ssh");
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeFolder() { ::setenv("HOME", old.c_str(), 1); }
  std::string old;
};

std::string qv_calls(const TempDir& dir) {
  auto text = read_text_file(dir.path() / "calls.log");
  return text ? *text : "";
}

// The cards are taller than the test's window: the wheel over the tab
// brings the widget labelled `label` into view before it is clicked.
bool click_in_view(testing::TestApp& t, const std::string& label) {
  const float bottom = static_cast<float>(t.ui.screen_size().height) - 40;
  for (int turn = 0; turn < 40; ++turn) {
    const DrawnItem* found = nullptr;
    for (const auto& item : drawn_items())
      if (item.clickable && item.label.find(label) != std::string::npos && (!found || found->label != label))
        found = &item;
    if (!found) return false;
    if (found->min.y > 0 && found->max.y < bottom) return t.ui.click_on(*t.app, label);
    t.ui.wheel(*t.app, 640, 400, found->max.y >= bottom ? -1.f : 1.f);
  }
  return false;
}

void open_this_computer(testing::TestApp& t) {
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::this_computer});
}

// The person turns SSH access on and sees the names to use, five at first;
// new machines and machines without a rule are named; a failed switch shows
// its reason and the switch keeps the real state.
TEST(SshCard, SwitchedThroughTheCommandLineWithTheMachinesItLists) {
  TempDir dir;
  HomeFolder home(dir.path() / "home");
  const auto qv = stand_in_qv(dir);
  std::ofstream(dir.path() / "machines.txt")
      << "  m1  allowed\n  m2  allowed\n  m3  allowed\n  m4  allowed\n  m5  allowed\n  m6  allowed\n"
         "  gw  new since ssh on\n  db  no rule\n  odd  maybe\n";
  testing::TestApp t;
  auto& ssh = t.app->this_computer.ssh;
  ssh.find_tool = [] { return std::optional<fs::path>(); };
  open_this_computer(t);
  ASSERT_TRUE(t.frames_until([&] {
    return t.ui.shows("SSH access goes through Quorvel's command line (qv), which this installation does not have.");
  }));
  EXPECT_FALSE(t.ui.shows("Let SSH programs reach my machines"));

  // Coming back to the tab looks for the tool again.
  ssh.find_tool = [qv] { return std::optional(qv); };
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  open_this_computer(t);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Let SSH programs reach my machines"); }));
  EXPECT_FALSE(ssh.on);
  EXPECT_EQ(qv_calls(dir), "") << "nothing is asked while it is off";
  ASSERT_TRUE(click_in_view(t, "Let SSH programs reach my machines"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("ssh user@m5"); }, std::chrono::seconds(20))) << qv_calls(dir);
  EXPECT_EQ(qv_calls(dir), "ssh on\nssh status\n");
  EXPECT_TRUE(ssh.on);
  EXPECT_TRUE(t.ui.shows("ssh user@m1"));
  EXPECT_FALSE(t.ui.shows("ssh user@m6"));
  EXPECT_TRUE(t.ui.shows("New since you turned it on: gw."));
  EXPECT_TRUE(t.ui.shows("No rule lets you use port 22 of db."));
  EXPECT_FALSE(t.ui.shows("Add a rule")) << "only admins add rules";
  EXPECT_FALSE(t.ui.shows("odd"));
  ASSERT_TRUE(click_in_view(t, "Show all 6"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("ssh user@m6"); }));
  EXPECT_FALSE(t.ui.shows("Show all"));

  // "Add" switches it on again for the new machines.
  ASSERT_TRUE(click_in_view(t, "Add"));
  ASSERT_TRUE(t.frames_until([&] {
    return qv_calls(dir) == "ssh on\nssh status\nssh on\nssh status\n" && ssh.status && !ssh.status_job;
  })) << qv_calls(dir);

  std::ofstream(dir.path() / "off.fails") << "Error: the SSH files cannot be written\n";
  t.frame();
  ASSERT_TRUE(click_in_view(t, "Let SSH programs reach my machines"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("The SSH files cannot be written."); }));
  EXPECT_TRUE(ssh.on) << "the files still say on";
  fs::remove(dir.path() / "off.fails");
  ASSERT_TRUE(click_in_view(t, "Let SSH programs reach my machines"));
  ASSERT_TRUE(t.frames_until([&] { return !ssh.switch_job && !ssh.on; }));
  t.frame();
  EXPECT_FALSE(t.ui.shows("ssh user@m1"));
  EXPECT_FALSE(t.ui.shows("The SSH files cannot be written."));
}

// A member leaves the network from the card, after a second step that says
// the device stays in the network's list; "Stay" keeps it. The card of who
// decides the rules is there for the member.
TEST(MembershipCard, AMemberLeavesTheNetworkAfterConfirming) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->this_computer.ssh.find_tool = [] { return std::optional<fs::path>(); };
  open_this_computer(t);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("This device is in office."); }));
  EXPECT_TRUE(t.ui.shows("The network\u2019s server decides who may do what."));
  EXPECT_TRUE(t.ui.shows("An admin can turn this on."));
  // Without signed rules there is no HTTPS to show: no card, not its error.
  ASSERT_TRUE(t.frames_until([&] { return t.app->names.https.data.error.has_value(); }));
  t.frame();
  EXPECT_FALSE(t.ui.shows("HTTPS")) << "no HTTPS card before the rules are signed";
  // The card's title is the one heading of who decides, with one help button.
  const auto drawn = [](const std::string& label) {
    return std::count_if(drawn_items().begin(), drawn_items().end(),
                         [&](const DrawnItem& item) { return item.label == label; });
  };
  EXPECT_EQ(drawn("Who decides"), 1);
  EXPECT_EQ(drawn("What is \u201cWho decides\u201d?"), 1);
  // The titles that the guide explains open it there.
  EXPECT_FALSE(t.ui.shows("What is \u201cMembership\u201d?"));
  ASSERT_TRUE(click_in_view(t, "What is \u201cSSH\u201d?"));
  ASSERT_TRUE(t.frames_until([&] { return guide_open_topic() == guide_topic_from_name("SSH"); }));
  close_guide();
  ASSERT_TRUE(click_in_view(t, "Leave network"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("You need a new invite to come back."); }));
  // The question as the window draws it says what stays behind: nothing can
  // take the device out of the network but an admin.
  bool told = false;
  EXPECT_TRUE(testing::picture_in_window("leave-question", [&] {
    this_computer_tab(*t.app, *frame_context());
    for (const auto& item : drawn_items()) told = told || item.label == left_device_stays_text;
  }));
  EXPECT_TRUE(told);
  t.frame();  // the items drawn are the app's frame's again
  ASSERT_TRUE(click_in_view(t, "Stay"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Leave network"); }));
  EXPECT_FALSE(t.ui.shows("You need a new invite to come back."));
  EXPECT_TRUE(t.app->state.link.in_network());

  ASSERT_TRUE(click_in_view(t, "Leave network"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("You need a new invite to come back."); }));
  ASSERT_TRUE(click_in_view(t, "Leave"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->state.link.network_id; }));
  EXPECT_FALSE(fs::exists(t.state_dir / "control.toml"));
  open_this_computer(t);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("This device is not in a network."); }));
  // "Join a network" goes back to the first screen, where the person joins.
  ASSERT_TRUE(click_in_view(t, "Join a network"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->full_layout && t.ui.shows("Join network"); }));
  EXPECT_EQ(s.stop(), 0);
}

// The ticket typed into the sign-in field and "Join network".
bool join_with_typed_ticket(testing::TestApp& t, const proto::JoinTicket& ticket) {
  if (!t.frames_until([&] { return t.ui.shows("Join network"); })) return false;
  t.ui.type_text(quorvel::testing::World::text_of(ticket));
  t.frame();
  return t.ui.click_on(*t.app, "Join network");
}

// Leaves from the card: "Leave network", then "Leave". What the card said
// before "Leave" besides "You need a new invite to come back." (none when
// nothing), or a failure.
struct LeaveOutcome {
  bool left = false;
  std::optional<std::string> cost;
};
LeaveOutcome leave_from_the_card(testing::TestApp& t) {
  LeaveOutcome out;
  open_this_computer(t);
  if (!t.frames_until([&] { return t.ui.shows("Leave network"); }) || !click_in_view(t, "Leave network") ||
      !t.frames_until([&] { return t.ui.shows("You need a new invite to come back."); }))
    return out;
  for (const auto& item : drawn_items())
    if (item.label.starts_with("This is the ")) out.cost = item.label;
  out.left = click_in_view(t, "Leave") && t.frames_until([&] { return !t.app->state.link.network_id; });
  return out;
}

// A device that left comes back with a new invite, as a new device: the
// old one stays the network's (an admin removes it), so under its old key
// the invite, made for another person, met it as somebody else's. Leaving
// as the network's only admin device says first what that costs. The
// ticket that let it in is not in the sign-in field after the leave.
TEST(MembershipCard, ADeviceThatLeftComesBackWithANewInvite) {
  for (const auto role : {proto::Role::Member, proto::Role::Admin}) {
    SCOPED_TRACE(proto::enum_name(role));
    testing::ServedApp s({.role = role});
    if (auto problem = s.start()) FAIL() << *problem;
    auto& t = *s.app;
    t.app->this_computer.ssh.find_tool = [] { return std::optional<fs::path>(); };
    const auto first = leave_from_the_card(t);
    ASSERT_TRUE(first.left);
    if (role == proto::Role::Admin)
      EXPECT_EQ(first.cost,
                "This is the network\u2019s only admin device. Once it leaves, nobody can invite people, approve "
                "devices or change who may do what, until the server\u2019s operator makes an admin ticket with "
                "quorvel-control key create office --admin.");
    else
      EXPECT_EQ(first.cost, std::nullopt);
    EXPECT_TRUE(t.frames_until([&] { return t.app->state.endpoint->id() != s.desk.id(); }))
        << "the same key after the leave";
    auto kept = crypto::find_device_key(t.state_dir);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->public_key(), t.app->state.endpoint->id()) << "device.key holds the endpoint's key";

    s.world.add_person("dave@example.com", proto::Role::Member);
    store::JoinKeySpec invite;
    invite.person = "dave@example.com";
    ASSERT_TRUE(join_with_typed_ticket(t, s.world.ticket(invite)));
    ASSERT_TRUE(t.frames_until([&] {
      const auto& link = t.app->state.link;
      return link.state.status == LinkStatus::connected && link.me && link.me->user == "dave@example.com";
    })) << t.app->state.link.state.text;
    EXPECT_EQ(t.app->state.link.me->id, t.app->state.endpoint->id());

    ASSERT_TRUE(leave_from_the_card(t).left);
    ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Join network"); }));
    EXPECT_EQ(t.app->sign_in.ticket, "") << "a paste would go after the ticket used before";
    EXPECT_EQ(s.stop(), 0);
  }
}

// An admin removes the device: the card says so, and joins anew from there.
TEST(MembershipCard, ARemovedDeviceSaysSoAndJoinsAgainFromThere) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->this_computer.ssh.find_tool = [] { return std::optional<fs::path>(); };
  // The pages stay as they are, as for a person who uses them.
  t.app->full_layout = true;
  open_this_computer(t);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("This device is in office."); }));
  {
    auto locked = s.world.server().lock_store();
    ASSERT_TRUE(store::store_remove_device(locked, s.world.network, s.desk.name));
  }
  server::announce_change(s.world.server(), s.world.network);
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::removed; }));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("This device was removed from its network."); }));
  EXPECT_FALSE(t.ui.shows("This device is in office."));
  EXPECT_FALSE(t.ui.shows("Leave network"));
  ASSERT_TRUE(click_in_view(t, "Join a network"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->full_layout && t.ui.shows("Join network"); }));
  EXPECT_EQ(s.stop(), 0);
}

// The only device that signs the network's rules is told before "Leave"
// that nobody changes them after it, for want of a recovery code.
TEST(MembershipCard, TheOnlySignerHearsWhatLeavingCosts) {
  testing::ServedApp s({.role = proto::Role::Admin});
  s.runtime.block_on(s.world.sign(s.desk));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->this_computer.ssh.find_tool = [] { return std::optional<fs::path>(); };
  ASSERT_TRUE(t.frames_until([&] { return s.world.kept(s.desk) != nullptr; }));
  const auto left = leave_from_the_card(t);
  ASSERT_TRUE(left.left);
  EXPECT_EQ(left.cost,
            "This is the only device that signs the network\u2019s rules, and there is no recovery code: once it "
            "leaves, nobody can change them again. Make a recovery code on the Who decides tab first.");
  EXPECT_EQ(s.stop(), 0);
}

// A member's device shows the network's HTTPS without the admins' switch:
// what it is, and whether this computer trusts the authorities.
TEST(HttpsCard, AMembersDeviceShowsItWithoutTheSwitch) {
  testing::ServedApp s;
  s.world.add_person("ann@example.com", proto::Role::Admin);
  auto laptop = s.runtime.block_on(s.world.join_app("ann@example.com", "laptop"));
  s.runtime.block_on(s.world.sign(laptop));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->this_computer.ssh.find_tool = [] { return std::optional<fs::path>(); };
  open_this_computer(t);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Off: an admin turns it on here."); }))
      << t.app->names.https.data.error.value_or("");
  EXPECT_TRUE(t.ui.shows("HTTPS"));
  EXPECT_FALSE(t.ui.shows("HTTPS for the network\u2019s machines")) << "no live switch on a member's device";
  EXPECT_FALSE(t.ui.shows("Start over"));
  EXPECT_EQ(s.stop(), 0);
}

// An admin finds who decides as a tab of its own, not as a card here.
TEST(MembershipCard, AnAdminHasNoWhoDecidesCard) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->this_computer.ssh.find_tool = [] { return std::optional<fs::path>(); };
  open_this_computer(t);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("This device is in office."); }));
  EXPECT_FALSE(t.ui.shows("The network\u2019s server decides who may do what."));
  EXPECT_FALSE(t.ui.shows("Turn on signed rules"));
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
