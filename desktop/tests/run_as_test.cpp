// The accounts for commands on the Machines page against the test world: the
// page loads the policy and the machines' reports, and an admin's edits go
// the way of the network's rules: signed by the admin's app where the rules
// are signed, asked of the control plane where they are not. The section
// under the machine list is driven by clicks and typing as a person would;
// a machine that reports "windows" stands in for a Windows machine, which
// waits for a password until the admin's app seals it to it.

#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "control/store/run_as.hpp"
#include "control/store/watch_streams.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/machines/run_as_jobs.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/rules/run_as.hpp"
#include "mesh/rules/run_as_seal.hpp"

namespace quorvel::desktop {
namespace {

namespace edit = proto::run_as_edit;

std::string toasts(const testing::TestApp& t) {
  std::string out;
  for (const auto& toast : t.app->state.toasts) out += "\n  toast: " + toast.text;
  return out;
}

bool has_toast(const testing::TestApp& t, const std::string& text) {
  for (const auto& toast : t.app->state.toasts)
    if (toast.text == text) return true;
  return false;
}

// The account names of the policy that the page loaded last.
std::vector<std::string> loaded_accounts(const RunAsPageState& page) {
  std::vector<std::string> out;
  if (page.data.value)
    for (const auto& a : page.data.value->policy.accounts) out.push_back(a.name);
  return out;
}

// The edit job's message and the page's new load, on either way of the rules.
void edits_reach_the_policy(bool signed_rules) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (signed_rules) s.runtime.block_on(s.world.sign(s.desk));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->run_as;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  // The app reads the signed rules once its link follows them.
  ASSERT_TRUE(t.frames_until([&] { return page.data.value && page.data.value->signed_rules == signed_rules; }))
      << page.data.error.value_or("");
  EXPECT_TRUE(page.data.value->policy.accounts.empty());

  const auto run = [&](std::vector<proto::RunAsEdit> edits) {
    start_run_as_job(page, *t.app, t.ui, std::move(edits), std::nullopt);
    EXPECT_TRUE(page.edit_job);
    return t.frames_until([&] { return !page.edit_job; });
  };
  ASSERT_TRUE(run({edit::Account{"sql", proto::account_logon::WithoutPassword{"CORP\\sql-svc"}},
                   edit::Use{proto::run_as_scope::Machine{s.machine->id()},
                             {"sqlcmd"},
                             std::make_optional(std::optional<std::string>("sql"))}}));
  ASSERT_FALSE(page.error) << *page.error;
  EXPECT_TRUE(has_toast(t, "Account sql added; sqlcmd on nas run as sql.")) << toasts(t);
  // Without signed rules a load may come between the two requests: the
  // page has both once it loads after the job.
  ASSERT_TRUE(t.frames_until([&] {
    return loaded_accounts(page) == std::vector<std::string>{"sql"} && page.data.value->policy.uses.size() == 1;
  }));
  if (signed_rules) {
    // The admin's app signed the version that holds the policy.
    auto kept = s.world.kept(s.desk);
    ASSERT_TRUE(kept);
    auto policy = mesh::rules::decode_run_as_part(kept->document.run_as);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->accounts.size(), 1u);
  }

  // A refused edit is the page's error; nothing of the list is applied.
  ASSERT_TRUE(run({edit::Use{proto::run_as_scope::All{}, {}, std::make_optional(std::optional<std::string>{})},
                   edit::Account{"sql", std::nullopt}, edit::NewPassword{"sql"}}));
  ASSERT_TRUE(page.error);
  EXPECT_EQ(*page.error, "Sql is still used: remove its uses first.") << "the use of nas still names it";
  ASSERT_TRUE(t.frames_until([&] { return !page.data.wanted && !page.data.job; })) << "the page loads again";
  EXPECT_EQ(loaded_accounts(page), std::vector<std::string>{"sql"});
  EXPECT_EQ(page.data.value->policy.uses.size(), 1u) << "the first edit of the list is not applied either";

  ASSERT_TRUE(run({edit::Use{proto::run_as_scope::Machine{s.machine->id()}, {"sqlcmd"}, std::nullopt},
                   edit::Account{"sql", std::nullopt}}));
  ASSERT_FALSE(page.error) << *page.error;
  EXPECT_TRUE(has_toast(t, "Sqlcmd on nas: no own choice any more; account sql removed.")) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return page.data.value && page.data.value->policy.accounts.empty(); }));
  EXPECT_EQ(s.stop(), 0);
}

TEST(RunAs, EditsOfAnAdminReachThePolicyWithoutSignedRules) { edits_reach_the_policy(false); }
TEST(RunAs, EditsOfAnAdminReachThePolicyInTheSignedRules) { edits_reach_the_policy(true); }

constexpr const char* section = "Accounts for commands on Windows machines";

// Turns the wheel over the page a line at a time until the widget labelled
// `text` (the last one drawn, as clicks take it) is inside the window and
// stays where it is from one frame to the next. A page that got shorter
// keeps its old scroll for one frame and is pulled back in the next, so a
// click aimed at the first frame's place lands beside the widget.
bool scroll_into_view(testing::TestApp& t, const std::string& text) {
  const float height = static_cast<float>(t.ui.screen_size().height);
  const float bottom = 0.9f * height;
  std::optional<float> was;
  int unmoved = 0;
  for (int turn = 0; turn < 60; ++turn) {
    t.frame();
    const DrawnItem* found = nullptr;
    for (const auto& item : drawn_items())
      if (item.label == text) found = &item;
    if (!found) return false;
    const bool still = was && *was == found->min.y;
    was = found->min.y;
    if (found->min.y > 60 && found->max.y < bottom) {
      if (still) return true;
      continue;
    }
    // At the end of the page the wheel moves nothing: what shows whole is in
    // view. A turn's own frame may still draw where it was, so two turns tell.
    unmoved = still ? unmoved + 1 : 0;
    if (unmoved >= 2 && found->min.y > 60 && found->max.y < height) return true;
    t.ui.wheel(*t.app, 640, 400, found->max.y >= bottom ? -1.f : 1.f);
  }
  return false;
}

bool click(testing::TestApp& t, const std::string& text) {
  if (!scroll_into_view(t, text) || !t.ui.click_on(*t.app, text)) return false;
  t.frame();
  return true;
}

// Clicks the field drawn with that hint and types into it.
bool type_into(testing::TestApp& t, const std::string& hint, const std::string& text) {
  if (!click(t, hint)) return false;
  t.ui.type_text(text);
  t.frame();
  return true;
}

// Clicks a button of the editor and waits for the edit job it starts. The
// job is looked for in the frame of the click itself: the page takes a
// finished job at its top, so a quick job may be over by the next frame.
bool click_and_wait(testing::TestApp& t, const std::string& button) {
  if (!scroll_into_view(t, button) || !t.ui.click_on(*t.app, button) || !t.app->run_as.edit_job) return false;
  return t.frames_until([&] { return !t.app->run_as.edit_job; });
}

// The admin's app on the Machines page with the section open. The page's
// parts come as their loads end: "Who can do what" above the section may
// come after the section and move it down by its height, between the frame
// that a click aims in and the one that presses.
bool open_section(testing::TestApp& t) {
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  if (!t.frames_until([&] { return t.ui.shows(section) && t.ui.shows("Who can do what"); })) return false;
  return click(t, section) && t.ui.shows("Add an account");
}

TEST(RunAs, AnAdminAddsAnAccountAndAUseFromTheSectionAndRemovesThem) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->run_as;
  ASSERT_TRUE(open_section(t));
  EXPECT_FALSE(t.ui.shows("Password")) << "no password field before the box is ticked";

  ASSERT_TRUE(type_into(t, "sql", "sql"));
  ASSERT_TRUE(type_into(t, "CORP\\sql-svc or CORP\\gmsa$", "corp\\sql-svc"));
  ASSERT_TRUE(click(t, "With a password"));
  ASSERT_TRUE(type_into(t, "Password", "s3cret!"));
  EXPECT_EQ(page.password, "s3cret!");
  ASSERT_TRUE(click_and_wait(t, "Add account"));
  ASSERT_FALSE(page.error) << *page.error;
  // No use gives the account a machine yet, so nothing is sealed.
  EXPECT_TRUE(has_toast(t, "Account sql added; no machine uses sql yet: give the password again once one does."))
      << toasts(t);
  EXPECT_TRUE(page.password.empty() && page.new_account_name.empty() && !page.new_account_with_password)
      << "a success empties the forms";
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("CORP\\sql-svc (with a password kept on the machine)"); }));
  EXPECT_TRUE(t.ui.shows("New password"));
  EXPECT_FALSE(t.ui.shows("Give it to them")) << "no Windows machine waits for it";

  // The use for the machine nas, chosen from the drop-down and typed with
  // other capitals than its name.
  ASSERT_TRUE(click(t, "Account"));
  const auto entry_shown = [] {
    return std::any_of(drawn_items().begin(), drawn_items().end(),
                       [](const DrawnItem& item) { return item.label == "the agent's own account"; });
  };
  ASSERT_TRUE(entry_shown());
  // A few accounts are listed whole: the search field comes from 11 entries on.
  EXPECT_FALSE(std::any_of(drawn_items().begin(), drawn_items().end(),
                           [](const DrawnItem& item) { return item.label == "Search"; }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "sql")) << "the account's entry in the open drop-down";
  t.frame();
  EXPECT_EQ(page.new_use_account, "sql");
  ASSERT_TRUE(type_into(t, "all, tag:sql or a machine", "NAS"));
  ASSERT_TRUE(type_into(t, "programs: sqlcmd, ssms", "C:\\Tools\\SqlCmd.EXE, ssms ssms"));
  ASSERT_TRUE(click_and_wait(t, "Use"));
  ASSERT_FALSE(page.error) << *page.error;
  EXPECT_TRUE(has_toast(t, "Sqlcmd, ssms on nas run as sql.")) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("nas: sqlcmd, ssms as sql"); }));

  // The last Remove drawn is the use's.
  ASSERT_TRUE(click_and_wait(t, "Remove"));
  EXPECT_TRUE(has_toast(t, "Sqlcmd, ssms on nas: no own choice any more.")) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return !t.ui.shows("nas: sqlcmd, ssms as sql"); }));
  ASSERT_TRUE(click_and_wait(t, "Remove"));
  EXPECT_TRUE(has_toast(t, "Account sql removed.")) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return !t.ui.shows("CORP\\sql-svc (with a password"); }));
  EXPECT_EQ(s.stop(), 0);
}

// What the forms refuse before anything is sent, each with its sentence in
// the page's error box.
TEST(RunAs, TheFormsRefuseWhatCannotBeSent) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->run_as;
  ASSERT_TRUE(open_section(t));
  struct Case {
    std::string name, account;
    bool with_password;
    std::string password, use_account, scope, programs, button, error;
  };
  const std::string too_long(257, 'p');
  const std::vector<Case> cases = {
      {"sql", "CORP\\sql", true, too_long, "", "", "", "Add account", "Type the password: 1 to 256 characters."},
      {"sql", "CORP\\sql", true, "", "", "", "", "Add account", "Type the password: 1 to 256 characters."},
      {"sql", "sql-svc", false, "", "", "", "", "Add account",
       "Write .\\sql-svc for a user of the machine itself, or DOMAIN\\sql-svc."},
      {"gmsa", "CORP\\gmsa$", true, "p", "", "", "", "Add account", "CORP\\gmsa$ needs no password: Windows has it."},
      {"", "", false, "", "", "all", "", "Use", "Choose an account."},
      {"", "", false, "", "own", "", "", "Use", "Say where: all, tag:<tag> or a machine."},
      {"", "", false, "", "own", "printer", "", "Use", "There is no machine printer."},
      // Only "all" and "windows" in lower case mean every Windows machine.
      {"", "", false, "", "own", "Windows", "", "Use", "There is no machine Windows."},
      {"", "", false, "", "own", "all", "a b c d e f g h i j k l m n o p q", "Use", "A use names at most 16 programs."},
      {"", "", false, "", "own", "all", "C:\\tools\\", "Use",
       "C:\\tools\\ is not a program's name, such as sqlcmd or powershell."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    page.new_account_name = c.name;
    page.new_account_account = c.account;
    page.new_account_with_password = c.with_password;
    page.password = c.password;
    page.new_use_account = c.use_account;
    page.new_use_scope = c.scope;
    page.new_use_programs = c.programs;
    page.error.reset();
    ASSERT_TRUE(click(t, c.button));
    EXPECT_FALSE(page.edit_job) << "nothing is sent";
    ASSERT_TRUE(page.error);
    EXPECT_EQ(*page.error, c.error);
    t.frame();
    EXPECT_TRUE(t.ui.shows(c.error)) << "the error box";
    EXPECT_EQ(page.password, c.password) << "the field keeps the password";
  }
  // An edit that finds no network to go to says so rather than nothing (the
  // next frame takes the link's id back).
  page.error.reset();
  t.app->state.link.network_id.reset();
  start_run_as_job(page, *t.app, t.ui, {edit::Account{"sql", std::nullopt}}, std::nullopt);
  EXPECT_FALSE(page.edit_job);
  EXPECT_EQ(page.error, std::optional<std::string>("This computer is not connected to its network."));
  EXPECT_EQ(s.stop(), 0);
}

TEST(RunAs, AMemberSeesNoSection) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  ASSERT_TRUE(t.frames_until([&] { return t.app->run_as.data.value.has_value(); }))
      << t.app->run_as.data.error.value_or("");
  t.frame();
  EXPECT_FALSE(t.ui.shows(section));
  EXPECT_FALSE(t.ui.shows("Add an account"));
  EXPECT_EQ(s.stop(), 0);
}

// A Windows machine that a use gives a password account waits for the
// password; "Give it to them" seals it on this computer to that machine.
TEST(RunAs, AWindowsMachineWaitsForThePasswordUntilTheAdminGivesIt) {
  testing::ServedApp s({.role = proto::Role::Admin});
  const auto winbox = s.enrol_windows_machine("winbox");
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->run_as;
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.machines.size() == 2; }));
  ASSERT_TRUE(open_section(t));
  page.new_account_name = "sql";
  page.new_account_account = "CORP\\sql-svc";
  page.new_account_with_password = true;
  page.password = "first";
  ASSERT_TRUE(click_and_wait(t, "Add account"));
  ASSERT_FALSE(page.error) << *page.error;
  // The page loads again after the edit and draws the account's row above
  // the use's form, which moves down: a click before then misses it.
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("CORP\\sql-svc (with a password kept on the machine)"); }));
  page.new_use_account = "sql";
  page.new_use_scope = "winbox";
  ASSERT_TRUE(click_and_wait(t, "Use")) << page.error.value_or("") << toasts(t);
  ASSERT_FALSE(page.error) << *page.error;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("1 machine wait for the password"); }));

  ASSERT_TRUE(click(t, "Give it to them"));
  EXPECT_EQ(page.password_account, "sql");
  EXPECT_TRUE(t.ui.shows("Give"));
  EXPECT_TRUE(t.ui.shows("Cancel"));
  ASSERT_TRUE(click(t, "Give"));
  EXPECT_EQ(*page.error, "Type the password: 1 to 256 characters.") << "an empty password never leaves the form";
  ASSERT_TRUE(type_into(t, "Password", "the password"));
  ASSERT_TRUE(click_and_wait(t, "Give")) << page.error.value_or("") << toasts(t);
  ASSERT_FALSE(page.error) << *page.error;
  EXPECT_TRUE(has_toast(t, "The password was sealed to 1 machine.")) << toasts(t);
  EXPECT_FALSE(page.password_account) << "the form closes";

  // The control plane keeps what only the machine opens.
  std::vector<proto::SealedPassword> sealed;
  {
    auto locked = s.world.server().lock_store();
    auto held = store::store_sealed_passwords(locked, winbox.id());
    ASSERT_TRUE(held);
    sealed = std::move(*held);
  }
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].account, "sql");
  EXPECT_EQ(sealed[0].version, 1u);
  auto opened = mesh::rules::open_run_as_password(winbox.endpoint->secret_key(), sealed[0]);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "the password");
  EXPECT_FALSE(mesh::rules::open_run_as_password(t.app->state.endpoint->secret_key(), sealed[0]))
      << "nobody else opens it";

  // A new password is a new version, sealed to the machine again.
  ASSERT_TRUE(click(t, "New password"));
  ASSERT_TRUE(t.ui.shows("Change"));
  ASSERT_TRUE(type_into(t, "Password", "the next one"));
  ASSERT_TRUE(click_and_wait(t, "Change"));
  ASSERT_FALSE(page.error) << *page.error;
  EXPECT_TRUE(has_toast(t, "Account sql has a new password (version 2); the password was sealed to 1 machine."))
      << toasts(t);
  {
    auto locked = s.world.server().lock_store();
    auto held = store::store_sealed_passwords(locked, winbox.id());
    ASSERT_TRUE(held && held->size() == 1u);
    EXPECT_EQ(held->front().version, 2u);
    auto next = mesh::rules::open_run_as_password(winbox.endpoint->secret_key(), held->front());
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "the next one");
  }
  EXPECT_EQ(s.stop(), 0);
}

// The section as a person sees it: quorvel on a virtual display, with two
// accounts, one used by all Windows machines and one by a Windows machine
// that waits for its password. The pictures stay in build/test-artifacts/.
TEST(RunAs, ScreenshotsOfTheSection) {
  testing::ServedApp s({.role = proto::Role::Admin});
  const auto winbox = s.enrol_windows_machine("winbox");
  namespace logon = proto::account_logon;
  mesh::rules::RunAsPolicy policy;
  policy.accounts = {{"sql", logon::WithPassword{"CORP\\sql-svc"}, 1},
                     {"web", logon::WithoutPassword{"CORP\\web$"}, 0}};
  policy.uses = {{proto::run_as_scope::All{}, {}, "web"},
                 {proto::run_as_scope::Machine{winbox.id()}, {"sqlcmd"}, "sql"}};
  {
    auto locked = s.world.server().lock_store();
    ASSERT_TRUE(store::store_set_run_as_policy(locked, s.world.network, mesh::rules::encode_run_as_part(policy), "test",
                                               s.world.server().now_ms()));
  }
  s.machine.emplace(s.runtime.block_on(daemon::testing::serve_machine(s.world, std::move(s.nas))));
  ASSERT_TRUE(s.runtime.block_on(daemon::testing::until_online(s.world, *s.machine))) << s.machine->err();
  ASSERT_TRUE(
      crypto::write_new_file(s.desk.state / crypto::device_key_file_name, s.desk.endpoint->secret_key().seed()));
  s.runtime.block_on(s.desk.endpoint->close());
  quorvel::testing::TempDir dir;
  testing::Display display(1280, 800);
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "machines"});
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  ASSERT_TRUE(app.logged("connected to the network")) << app.log();
  // The pictures are for people to look at; nothing here depends on when
  // the section was drawn.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(display.screenshot("run-as-section-closed"));
  const auto click = [&](int x, int y) {
    display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  // The section's heading, below the two machines' cards.
  click(420, 438);
  EXPECT_TRUE(display.screenshot("run-as-section"));
  // "Give it to them" on the row of sql opens the password form under it.
  click(790, 536);
  EXPECT_TRUE(display.screenshot("run-as-password-form"));
  // "Give" without a password: the error box at the end of the section.
  click(504, 571);
  display.tool("/usr/bin/xdotool", {"mousemove", "700", "500", "click", "--repeat", "12", "5"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(display.screenshot("run-as-error"));
  ASSERT_TRUE(hand_over_request(s.runtime, s.desk.state, {app_request::Quit{}}));
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
