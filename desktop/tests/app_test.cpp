// The application object frame by frame: its first layout, the sign-in
// pane's refusals, the presence channel's requests, the close button, the
// text size and the settings it saves.

#include <gtest/gtest.h>

#include <thread>

#include "base/private_file.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/tests/app_fixture.hpp"

namespace quorvel::desktop {
namespace {

using testing::AppOptions;
using testing::TestApp;

bool has_toast(const AppState& state, const std::string& text) {
  for (const auto& t : state.toasts)
    if (t.text.find(text) != std::string::npos) return true;
  return false;
}

TEST(App, AFreshStartShowsTheWelcomePageAndRefusesATextWithoutTicket) {
  TestApp t;
  ASSERT_TRUE(t.frame());
  EXPECT_EQ(t.app->page, Page::machines);
  EXPECT_FALSE(t.app->full_layout);
  ASSERT_TRUE(t.frame());
  EXPECT_TRUE(t.ui.shows("All your machines, one quorum away"));
  EXPECT_TRUE(t.ui.shows("Join network"));
  EXPECT_FALSE(t.ui.shows("Machines")) << "no side panel before a network";

  // The ticket field has the focus: what is typed goes there.
  t.ui.type_text("hello there");
  t.frame();
  EXPECT_EQ(t.app->sign_in.ticket, "hello there");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Join network"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Paste a join ticket."); }));
  EXPECT_EQ(t.app->state.link.state.status, LinkStatus::failed);
  EXPECT_TRUE(t.app->sign_in.ticket.empty()) << "a submitted ticket leaves the field";

  // Continuing without a network shows the pages.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Continue without a network"));
  t.frame();
  EXPECT_TRUE(t.app->full_layout);
  EXPECT_TRUE(t.ui.shows("No machines yet"));
  EXPECT_TRUE(t.ui.shows("Join a network, or add a machine by its ID."));
}

TEST(App, RequestsOfLaterStartsAndTheTray) {
  TestApp t;
  t.frame();
  post_presence_request(*t.presence, *t.ui.repaint, app_request::Open{"not an id"});
  t.frame();
  EXPECT_TRUE(has_toast(t.app->state, "invalid endpoint id")) << t.app->state.toasts.size();

  const auto machine = crypto::SecretKey::generate().public_key();
  const std::string id = crypto::format_endpoint_id(machine);
  auto parsed = crypto::parse_endpoint_id(id);
  ASSERT_TRUE(parsed);
  post_presence_request(*t.presence, *t.ui.repaint, app_request::Open{id});
  t.frame();
  ASSERT_TRUE(t.app->machines.focus);
  EXPECT_EQ(*t.app->machines.focus, *parsed);
  EXPECT_TRUE(t.app->full_layout);

  post_presence_request(*t.presence, *t.ui.repaint, TrayAction{TrayKind::copy_id});
  t.frame();
  EXPECT_EQ(t.ui.clipboard, crypto::format_endpoint_id(t.app->state.endpoint->id()));
  EXPECT_TRUE(has_toast(t.app->state, "Device ID copied"));

  post_presence_request(*t.presence, *t.ui.repaint, app_request::Quit{});
  EXPECT_FALSE(t.frame()) << "a quit request closes the window";
  EXPECT_TRUE(t.app->quitting);
}

TEST(App, TheCloseButtonWithoutATrayQuits) {
  TestApp t;
  t.frame();
  t.ui.close_request = true;
  EXPECT_FALSE(t.frame());
  EXPECT_TRUE(t.app->quitting);
}

TEST(App, TheTextSizeIsKeptBetweenEightyAndTwoHundredFiftyAndSaved) {
  quorvel::testing::TempDir dir;
  {
    TestApp t({}, dir.path());
    t.frame();
    t.ui.set_zoom(3.0f);
    t.frame();
    EXPECT_EQ(t.app->state.settings.prefs.text_size, 250);
    EXPECT_FLOAT_EQ(t.ui.zoom(), 2.5f);
    EXPECT_EQ(load_prefs_file(dir.path()).text_size, 250);
    t.ui.set_zoom(0.5f);
    t.frame();
    EXPECT_EQ(load_prefs_file(dir.path()).text_size, 80);
  }
  // A saved size is applied on the first frame.
  Prefs saved;
  saved.text_size = 120;
  ASSERT_TRUE(save_prefs(saved, dir.path()));
  TestApp again({}, dir.path());
  again.frame();
  EXPECT_FLOAT_EQ(again.ui.zoom(), 1.2f);
}

TEST(App, ADamagedPreferencesFileGivesTheDefaultsAndTheNextSaveRewritesItWhole) {
  quorvel::testing::TempDir dir;
  // A text where a number belongs spoils the whole file, not just that key.
  ASSERT_TRUE(write_private_file(dir.path() / "preferences.toml", "notify = true\ntext_size = \"big\"\n"));
  TestApp t({}, dir.path());
  t.frame();
  EXPECT_EQ(t.app->state.settings.prefs, Prefs{});
  EXPECT_FLOAT_EQ(t.ui.zoom(), 1.0f);
  t.ui.set_zoom(1.5f);
  t.frame();
  auto text = read_text_file(dir.path() / "preferences.toml");
  ASSERT_TRUE(text);
  auto rewritten = prefs_from_toml(*text);
  ASSERT_TRUE(rewritten) << *text;
  Prefs expected;
  expected.text_size = 150;
  EXPECT_EQ(*rewritten, expected);
}

TEST(App, MachinesAddedByIdAreSavedAndShown) {
  TestApp t;
  t.frame();
  post_presence_request(*t.presence, *t.ui.repaint, TrayAction{TrayKind::machines});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add by ID"));
  // A dialog finds its place in its second frame.
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("Add a machine by ID"));
  const std::string id = crypto::format_endpoint_id(crypto::SecretKey::generate().public_key());
  t.app->machines.add_by_id->id = "  " + id + " ";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add"));
  t.frame();
  ASSERT_EQ(t.app->machines.hosts.size(), 1u);
  EXPECT_EQ(t.app->machines.hosts[0].endpoint, id);
  EXPECT_EQ(t.app->machines.hosts[0].name, id.substr(0, 8) + "\u2026" + id.substr(58));
  auto saved = load_hosts_file(t.state_dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, t.app->machines.hosts);
  EXPECT_TRUE(t.ui.shows("Outside your network"));
}

}  // namespace
}  // namespace quorvel::desktop
