// Which account runs commands on a machine, as the Machines page shows it:
// the badge of a machine's row from its status rows, and the details of a
// machine against the test world, where an admin's device gives the machine
// "nas" an account of its own: a member sees the rows and opens a terminal
// as the account, an admin gives the choice back to the wider one.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "control/store/watch_streams.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/machines/run_as_badge.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/scroll_into_view.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/rules/run_as.hpp"
#include "proto/body.hpp"

namespace quorvel::desktop {
namespace {

namespace rq = proto::control_request;
using Row = mesh::rules::RunAsStatusRow;

constexpr std::string_view deploy_label = "deploy (.\\deploy)";

TEST(RunAsBadge, TellsTheAccountOfEveryProgramOrTheProblem) {
  const Row own{"the agent's own account", "nothing chosen", std::nullopt, std::nullopt};
  const Row deploy{std::string(deploy_label), "from nas", std::nullopt, std::nullopt};
  const Row sql_only{"sql (CORP\\sql)", "from tag:db", "sqlcmd, ssms", std::nullopt};
  const Row own_chosen{"the agent's own account", "from all Windows machines", std::nullopt, std::nullopt};
  const Row waiting{"sql (CORP\\sql)", "from tag:db", "sqlcmd", "waits for the newest password from an admin"};
  struct Case {
    std::vector<Row> rows;
    std::optional<std::string> text;
    Rgba colour;
  };
  const Case cases[] = {
      {{}, std::nullopt, {}},
      {{own}, std::nullopt, {}},
      {{deploy}, "as deploy", colour::muted},
      // A use for some programs says nothing of the machine as a whole.
      {{own, sql_only}, std::nullopt, {}},
      {{sql_only, deploy}, "as deploy", colour::muted},
      {{own_chosen, sql_only}, std::nullopt, {}},
      {{deploy, waiting}, "account problem", colour::error},
  };
  for (const auto& c : cases) {
    const auto badge = run_as_badge(c.rows);
    ASSERT_EQ(badge.has_value(), c.text.has_value()) << (c.text ? *c.text : badge->text);
    if (!badge) continue;
    EXPECT_EQ(badge->text, *c.text);
    EXPECT_EQ(badge->colour, c.colour) << *c.text;
  }
  const auto problem = run_as_badge(std::vector<Row>{deploy, waiting});
  EXPECT_EQ(problem->tooltip,
            "everything: deploy (.\\deploy) from nas\n"
            "sqlcmd: sql (CORP\\sql) from tag:db - waits for the newest password from an admin");
  EXPECT_EQ(run_as_row_text(deploy, "Everything"), "Everything: deploy (.\\deploy) from nas");
}

// The account "deploy" and the use that gives it to nas for every program,
// asked of the control plane by an admin's device.
void give_nas_deploy(testing::ServedApp& s, quorvel::testing::WorldDevice& admin, const proto::EndpointId& nas) {
  const proto::RunAsEdit edits[] = {
      proto::run_as_edit::Account{"deploy", proto::account_logon::WithoutPassword{".\\deploy"}},
      proto::run_as_edit::Use{proto::run_as_scope::Machine{nas}, {}, std::optional<std::string>("deploy")},
  };
  for (const auto& edit : edits) {
    auto answer = s.runtime.block_on(admin.ask(rq::EditRunAs{edit}));
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(std::holds_alternative<proto::control_answer::RunAs>(*answer));
  }
}

mesh::rules::RunAsPolicy stored_policy(testing::ServedApp& s) {
  auto locked = s.world.server().lock_store();
  auto wire = store::store_run_as_policy(locked, s.world.network);
  if (!wire) throw std::runtime_error(wire.error().display());
  auto policy = mesh::rules::decode_run_as_part(*wire);
  if (!policy) throw std::runtime_error(policy.error().text());
  return *policy;
}

// How many widgets the last frame drew under exactly this label.
std::size_t drawn_as(const std::string& label) {
  const auto& items = drawn_items();
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [&](const DrawnItem& item) { return item.label == label; }));
}

// Whether the last widget drawn with this label comes to rest: two frames
// draw it in the same place (the page's data still arriving moves what is
// under it, and a click where it was drawn before lands elsewhere).
bool settles(testing::TestApp& t, const std::string& label) {
  std::optional<ImVec2> last;
  return t.frames_until([&] {
    std::optional<ImVec2> now;
    for (const auto& item : drawn_items())
      if (item.label == label) now = item.min;
    const bool same = now && last && now->x == last->x && now->y == last->y;
    last = now;
    return same;
  });
}

bool nas_reports_deploy(const testing::TestApp& t, const proto::EndpointId& nas) {
  const auto& data = t.app->run_as.data.value;
  if (!data) return false;
  return std::any_of(data->reports.begin(), data->reports.end(), [&](const auto& entry) {
    return entry.first == nas && !entry.second.accounts.empty() && entry.second.accounts.front().name == "deploy";
  });
}

// A Linux machine shows nothing of the accounts until its report names one;
// then a member sees its rows and the badge of its row, and opens a terminal
// as the account, but is offered no choice for the whole machine.
TEST(RunAsDetails, AMemberSeesTheRowsAndOpensATerminalAsTheAccount) {
  testing::ServedApp s;
  s.world.add_person("admin@example.com", proto::Role::Admin);
  auto admin = s.runtime.block_on(s.world.join_app("admin@example.com", "laptop"));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto nas = s.machine->id();
  record_drawn_items(true);
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of nas"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->run_as.data.value.has_value(); }));
  t.frame();
  EXPECT_TRUE(t.ui.shows("Machine ID"));
  EXPECT_FALSE(t.ui.shows("Commands and terminals run as"));
  EXPECT_FALSE(t.ui.shows("Open a terminal as"));

  give_nas_deploy(s, admin, nas);
  // The page loads the accounts again at the latest 20 seconds after its last load.
  ASSERT_TRUE(t.frames_until([&] { return nas_reports_deploy(t, nas); }, std::chrono::seconds(90)));
  t.frame();
  EXPECT_TRUE(t.ui.shows("Commands and terminals run as"));
  EXPECT_TRUE(t.ui.shows("Open a terminal as"));
  EXPECT_EQ(drawn_as("deploy"), 1u) << "the terminal button, and no drop-down: a member chooses nothing";
  // The machine is Linux: it reports the account with its refusal.
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Everything: " + std::string(deploy_label) + " from nas - "); }));
  ASSERT_TRUE(testing::scroll_into_view(t, "Open a terminal as", 0.85f));
  ASSERT_TRUE(t.ui.click_on(*t.app, "deploy"));
  t.frame();
  EXPECT_FALSE(t.app->machines.details) << "the terminal request closes the details";
  ASSERT_EQ(t.app->terminals.tabs.size(), 1u);
  EXPECT_EQ(t.app->terminals.tabs[0].panes[0]->session.run_as(), "deploy");
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("account problem")) << "the row's badge";
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

// An admin sees the account of the whole machine and gives the choice back
// to the wider one: the machine's own use is removed.
TEST(RunAsDetails, AnAdminGivesTheChoiceBackToTheWiderOne) {
  testing::ServedApp s({.role = proto::Role::Admin});
  give_nas_deploy(s, s.desk, s.nas.id());
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto nas = s.machine->id();
  record_drawn_items(true);
  t.frame();
  ASSERT_TRUE(t.frames_until([&] { return nas_reports_deploy(t, nas); }, std::chrono::seconds(90)));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of nas"));
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Commands and terminals run as"));
  EXPECT_TRUE(t.ui.shows("Open a terminal as"));
  // The row is whole once the machine's refusal is known too: the longer
  // text wraps and moves everything under it down a line.
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Everything: " + std::string(deploy_label) + " from nas - "); }));
  ASSERT_TRUE(t.frames_until([&] { return testing::details_are_whole(t); }));
  ASSERT_TRUE(testing::scroll_into_view(t, "Open a terminal as", 0.85f));
  // The terminal button and the drop-down that shows the machine's own
  // choice; the drop-down is drawn last, which is the one a click takes.
  ASSERT_EQ(drawn_as("deploy"), 2u);
  // The drop-down sits below the terminal button: it is brought into view
  // itself, whatever else the details show above it.
  ASSERT_TRUE(testing::scroll_into_view(t, "deploy", 0.85f));
  ASSERT_TRUE(settles(t, "deploy"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "deploy"));
  t.frame();
  EXPECT_TRUE(t.ui.shows("The agent's own account"));
  // The drop-down opens above its button and settles in its place.
  ASSERT_TRUE(settles(t, "As the wider choice says"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "As the wider choice says"));
  EXPECT_TRUE(t.app->run_as.edit_job) << "the choice starts the edit";
  ASSERT_TRUE(t.frames_until([&] { return stored_policy(s).uses.empty(); }, std::chrono::seconds(90)));
  EXPECT_EQ(stored_policy(s).accounts.size(), 1u) << "the account stays";
  // Once the machine reports no account any more, the section goes.
  EXPECT_TRUE(t.frames_until([&] { return !t.ui.shows("Commands and terminals run as"); }, std::chrono::seconds(90)));
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

// The stand-in for a Windows machine, "winbox", which never reports, and the
// admin's device gives it the account "deploy".
void give_winbox_deploy(testing::ServedApp& s) {
  auto winbox = s.enrol_windows_machine("winbox");
  const proto::RunAsEdit edits[] = {
      proto::run_as_edit::Account{"deploy", proto::account_logon::WithoutPassword{".\\deploy"}},
      proto::run_as_edit::Use{proto::run_as_scope::Machine{winbox.id()}, {}, std::optional<std::string>("deploy")},
  };
  for (const auto& edit : edits) ASSERT_TRUE(s.runtime.block_on(s.desk.ask(rq::EditRunAs{edit})));
}

// A Windows machine shows its accounts before its first report: the world
// world's "winbox" never reports.
TEST(RunAsDetails, AWindowsMachineShowsItsAccountBeforeItsFirstReport) {
  testing::ServedApp s({.role = proto::Role::Admin});
  give_winbox_deploy(s);
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  record_drawn_items(true);
  ASSERT_TRUE(t.frames_until([&] { return t.app->run_as.data.value && t.ui.shows("winbox"); }));
  t.frame();
  EXPECT_TRUE(t.ui.shows("account problem")) << "winbox's badge";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of winbox"));
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Commands and terminals run as"));
  EXPECT_TRUE(t.ui.shows("Everything: " + std::string(deploy_label) + " from winbox - not confirmed"));
  EXPECT_FALSE(t.ui.shows("Open a terminal as")) << "winbox is offline";
  EXPECT_EQ(drawn_as("deploy"), 1u) << "the drop-down with winbox's own choice";
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

// The machine list and winbox's details as a person sees them: quorvel on
// a virtual display; the pictures stay in build/test-artifacts/.
TEST(RunAsDetails, ScreenshotsOfAMachinesAccounts) {
  testing::ServedApp s({.role = proto::Role::Admin});
  give_winbox_deploy(s);
  s.machine.emplace(s.runtime.block_on(daemon::testing::serve_machine(s.world, std::move(s.nas))));
  ASSERT_TRUE(s.runtime.block_on(daemon::testing::until_online(s.world, *s.machine))) << s.machine->err();
  ASSERT_TRUE(
      crypto::write_new_file(s.desk.state / crypto::device_key_file_name, s.desk.endpoint->secret_key().seed()));
  s.runtime.block_on(s.desk.endpoint->close());
  quorvel::testing::TempDir dir;
  testing::Display display(1280, 800);
  ASSERT_TRUE(display.ok());
  {
    testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "machines"});
    ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    // The pictures are for people to look at; nothing here depends on when
    // the accounts were loaded.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(display.screenshot("run-as-machines-page"));
    // winbox's details button, where the page of this window size draws it,
    // then the lower part of the details.
    display.tool("/usr/bin/xdotool", {"mousemove", "1016", "281", "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    display.tool("/usr/bin/xdotool", {"mousemove", "640", "500", "click", "--repeat", "12", "5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(display.screenshot("run-as-machine-details"));
  }
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
