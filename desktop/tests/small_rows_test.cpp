// Small rows that pages draw inside their own cards, drawn alone frame by
// frame: the HTTPS card's trust rows and what their buttons ask for, the
// space that centres a dead terminal's buttons, and the update row that the
// Updates page starts from for each device.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "desktop/pages/https_section.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/window/headless.hpp"
#include "mesh/control/fleet_updates.hpp"

namespace quorvel::desktop {
namespace {

namespace act = mesh::https::https_action;

std::optional<DrawnItem> item(const std::string& label) {
  for (const auto& i : drawn_items())
    if (i.label == label) return i;
  return std::nullopt;
}

// Which state the row tells, which buttons it offers (and whether they
// work), for every mix of what this computer and its network service say.
TEST(TrustRows, TheRowTellsTheTrustInItsOrderAndOffersWhatChangesIt) {
  HeadlessUi ui;
  build_ui_fonts(find_ui_fonts(), 1);
  struct Case {
    const char* what;
    bool in_store, while_on, unusable, authorities, busy;
    std::string badge;
    std::optional<std::string> button;  // the one button offered
    bool enabled = true;
  };
  const std::string trusts = "This computer trusts them", while_on = "Trusted while the private network is on",
                    unusable = "The network service here does not run or needs an update",
                    not_trusted = "This computer does not trust them";
  const Case cases[] = {
      {"nothing trusted, no authority", false, false, false, false, false, not_trusted, "Trust on this computer",
       false},
      {"nothing trusted", false, false, false, true, false, not_trusted, "Trust on this computer"},
      {"in the store only", true, false, false, true, false, trusts, std::nullopt},
      {"in the store and kept there", true, true, false, true, false, trusts, "Stop trusting"},
      {"kept while on", false, true, false, true, false, while_on, "Stop trusting"},
      {"the service cannot do it", false, false, true, true, false, unusable, std::nullopt},
      // The service's promise stands while the service is away: it can be
      // taken back, and it wins over the service's state.
      {"kept while on, the service away", false, true, true, true, false, while_on, "Stop trusting"},
      {"in the store, kept, the service away", true, true, true, true, false, trusts, "Stop trusting"},
      {"in the store, the service away", true, false, true, true, false, trusts, std::nullopt},
      {"a job runs", true, true, false, true, true, trusts, "Stop trusting", false},
      {"a job runs, nothing trusted", false, false, false, true, true, not_trusted, "Trust on this computer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mesh::https::HttpsPage page;
    page.in_system_store = c.in_store;
    page.trusted_here = c.while_on;
    page.service_unreachable = c.unusable;
    if (c.authorities) page.authorities = {{"ann", 0}};
    std::optional<mesh::https::HttpsAction> action;
    testing::BodyOnly rows([&] { https_trust_rows(page, c.busy, action); });
    ui.frame(rows);
    ui.frame(rows);
    for (const auto& badge : {trusts, while_on, unusable, not_trusted})
      EXPECT_EQ(item(badge).has_value(), badge == c.badge) << badge;
    for (const std::string button : {"Stop trusting", "Trust on this computer"}) {
      const auto drawn = item(button);
      ASSERT_EQ(drawn.has_value(), button == c.button) << button;
      if (drawn) EXPECT_EQ(drawn->clickable, c.enabled) << button;
    }
    if (!c.button) continue;
    const auto button = *item(*c.button);
    ui.click(rows, (button.min.x + button.max.x) / 2, (button.min.y + button.max.y) / 2);
    if (!c.enabled) {
      EXPECT_FALSE(action) << "a disabled button asked for something";
      continue;
    }
    ASSERT_TRUE(action);
    ASSERT_TRUE(std::holds_alternative<act::TrustHere>(*action));
    EXPECT_EQ(std::get<act::TrustHere>(*action).on, *c.button == "Trust on this computer");
  }
}

TEST(TrustRows, RemovedAuthoritiesStillTrustedAreCountedAndRemovedByTrustingAgain) {
  HeadlessUi ui;
  build_ui_fonts(find_ui_fonts(), 1);
  mesh::https::HttpsPage page;
  page.in_system_store = true;
  page.authorities = {{"ann", 0}};
  page.machines = {{"nas", "no certificate yet"}};
  std::optional<mesh::https::HttpsAction> action;
  testing::BodyOnly rows([&] { https_trust_rows(page, false, action); });
  ui.frame(rows);
  EXPECT_FALSE(ui.shows("that the network removed")) << "a count of 0 draws no row";
  EXPECT_TRUE(item("nas") && item("no certificate yet"));

  page.removed_still_trusted = 1;
  ui.frame(rows);
  EXPECT_TRUE(item("This computer still trusts 1 that the network removed"));
  ASSERT_TRUE(ui.click_on(rows, "Remove them"));
  ASSERT_TRUE(action && std::holds_alternative<act::TrustHere>(*action));
  EXPECT_TRUE(std::get<act::TrustHere>(*action).on);
}

// The serve dialog's button tells that an HTTPS job of the card is saving.
TEST(ServeDialog, ItsButtonSaysSavingWhileAJobOfTheCardRuns) {
  testing::TestApp t;
  auto& section = t.app->names.https;
  mesh::https::HttpsPage page;
  page.https_on = true;
  page.serving = {mesh::https::ServingRow{.machine = "nas"}};
  section.data.value = page;
  section.form = ServeForm{.machine = "nas", .target = "3100"};
  testing::PageOnly card(*t.app, [](DesktopApp& app, UiContext& ui) { https_section(app, ui, "office"); });
  for (int i = 0; i < 3; ++i) t.ui.frame(card);
  ASSERT_TRUE(item("Serve")) << "the dialog is not open";
  EXPECT_FALSE(item("Saving"));
  section.job = spawn_ui_job<std::string>(t.app->state.executor, t.ui.repainter(), []() -> Task<Result<std::string>> {
    co_await real_clock().sleep(std::chrono::seconds(60));
    co_return std::string("served");
  }());
  t.ui.frame(card);
  const auto saving = item("Saving");
  ASSERT_TRUE(saving);
  EXPECT_FALSE(saving->clickable);
  EXPECT_FALSE(item("Serve"));
}

// Each web app of the "Served over HTTPS" list with the badge of its state
// and the badge's hover text, as the machine's report has it. An entry the
// machine serves while nothing answers at its address is set up, never
// serving: the machine's line under it says that nothing answers.
TEST(ServedList, EachEntrysBadgeAndHoverTellWhatTheMachineReports) {
  testing::TestApp t;
  auto& state = t.app->state;
  state.link.state.status = LinkStatus::connected;
  proto::Device desk;
  desk.name = "desk";
  desk.kind = proto::DeviceKind::Client;
  desk.role = proto::Role::Admin;
  state.link.me = desk;
  const proto::Front app{std::nullopt, "127.0.0.1:3100", std::nullopt};
  const std::string refused = "nothing answers at 127.0.0.1:3100: Connection refused (os error 111)";
  struct Case {
    const char* what;
    std::optional<proto::Serving> report;
    std::string badge, hover;
    bool nothing_answers = false;
  };
  const auto served = [&](std::optional<std::string> problem, std::optional<std::string> machine) {
    return proto::Serving{true, {proto::Served{app, true, std::move(problem)}}, std::move(machine)};
  };
  const Case cases[] = {
      {"no report", std::nullopt, "Not served yet", "The machine has not said that it serves it."},
      {"not among what it serves, with why", proto::Serving{false, {}, "HTTPS is off in this network"},
       "Not served yet", "HTTPS is off in this network"},
      {"served, and it answers", served(std::nullopt, std::nullopt), "Serving", "It answers."},
      {"served, nothing answers", served(std::nullopt, refused), "Set up", "Set up, but nothing answers: " + refused,
       true},
      {"waits for the machine's administrator", served("run `quorveld https admins on` there first", std::nullopt),
       "Waits for its administrator", "run `quorveld https admins on` there first"},
      {"another problem", served("no certificate yet", std::nullopt), "Not working", "no certificate yet"},
  };
  testing::PageOnly card(*t.app, [](DesktopApp& app, UiContext& ui) { https_section(app, ui, "office"); });
  const std::string states[] = {"Not served yet", "Set up", "Serving", "Waits for its administrator", "Not working"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mesh::https::HttpsPage page;
    page.https_on = true;
    page.authorities = {{"desk", 0}};
    mesh::https::ServingRow row{.machine = "nas", .names = {"nas.office.quorvel"}, .fronts = {app}};
    if (c.report) row.report = proto::MachineServing{{}, *c.report, 0};
    page.serving = {row};
    t.app->names.https.data.value = page;
    t.ui.move_mouse(1, 1);
    for (int i = 0; i < 2; ++i) t.ui.frame(card);
    for (const auto& badge : states) EXPECT_EQ(item(badge).has_value(), badge == c.badge) << badge;
    EXPECT_TRUE(t.ui.shows("https://nas.office.quorvel \u2192 127.0.0.1:3100"));
    EXPECT_EQ(t.ui.shows("Nothing answers"), c.nothing_answers);
    const auto badge = item(c.badge);
    ASSERT_TRUE(badge);
    t.ui.move_mouse((badge->min.x + badge->max.x) / 2, (badge->min.y + badge->max.y) / 2);
    for (int i = 0; i < 2; ++i) t.ui.frame(card);
    EXPECT_TRUE(t.ui.shows(c.hover));
    EXPECT_FALSE(c.nothing_answers && t.ui.shows("It answers.")) << "the screen says both";
  }
  // The card with a machine that serves and one where nothing answers, as
  // a person sees it.
  auto& page = *t.app->names.https.data.value;
  page.serving = {page.serving[0], page.serving[0]};
  page.serving[0].report = proto::MachineServing{{}, served(std::nullopt, std::nullopt), 0};
  page.serving[1].machine = "db";
  page.serving[1].names = {"db.office.quorvel"};
  page.serving[1].report = proto::MachineServing{{}, served(std::nullopt, refused), 0};
  EXPECT_TRUE(
      testing::picture_in_window("https-served-list", [&] { https_section(*t.app, *frame_context(), "office"); }));
}

// "Try again" and "Close" sit in the middle of the card; a card too narrow
// for them starts them at its edge. The space falls on a 1/32 point.
TEST(TerminalCard, TheRetryButtonsAreCentredOnTheCard) {
  HeadlessUi ui;
  build_ui_fonts(find_ui_fonts(), 1);
  const std::pair<float, float> widths[] = {{100, 0}, {180, 0}, {440, 130}, {441, 130.5f}, {300.3f, 60.15625f}};
  for (const auto& [width, lead] : widths) EXPECT_FLOAT_EQ(retry_row_lead(width), lead) << width;
}

TEST(UpdateRows, ARowStartsFromWhatTheNetworkListsOfTheDevice) {
  proto::Device d;
  for (std::size_t i = 0; i < d.id.size(); ++i) d.id[i] = static_cast<std::uint8_t>(0xa0 + i);
  d.name = "ann-laptop";
  d.kind = proto::DeviceKind::Client;
  d.info.hostname = "ann-laptop";
  d.info.os = "windows";
  d.info.version = "0.5.0 (build 314)";
  d.user = "ann@example.com";
  d.online = true;
  const auto row = mesh::update_row(d);
  EXPECT_EQ(row.id, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(row.name, "ann-laptop");
  EXPECT_EQ(row.os, "windows");
  EXPECT_EQ(row.version, "0.5.0 (build 314)");
  EXPECT_TRUE(row.is_app);
  EXPECT_TRUE(row.online);
  EXPECT_FALSE(row.newest || row.state || row.problem || row.has_update) << "nothing is asked yet";

  d.kind = proto::DeviceKind::Agent;
  d.user.reset();
  d.online = false;
  const auto machine = mesh::update_row(d);
  EXPECT_FALSE(machine.is_app);
  EXPECT_FALSE(machine.online);
}

}  // namespace
}  // namespace quorvel::desktop
