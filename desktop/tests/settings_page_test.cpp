// The Settings page driven frame by frame: start at sign-in writes and
// removes the autostart entry, the switches save the preferences, the reset
// puts them back, and the entry's Exec line quotes what it must.

#include <gtest/gtest.h>

#include <fstream>

#include "base/tests/temp_dir.hpp"
#include "desktop/state/autostart.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/env_for.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/updates/whats_new.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

bool has_toast(const testing::TestApp& t, const std::string& text) {
  for (const auto& toast : t.app->state.toasts)
    if (toast.text == text) return true;
  return false;
}

TEST(SettingsPage, StartAtSignInWritesTheAutostartEntryAndRemovesIt) {
  quorvel::testing::TempDir config;
  testing::EnvFor home("XDG_CONFIG_HOME", config.path().string());
  testing::TestApp t;
  t.app->state.events.push_back(app_event::OpenPage{Page::settings});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("Start when I sign in"));
  EXPECT_TRUE(t.ui.shows("Quorvel opens together with your desktop.")) << "no tray in the test";
  EXPECT_FALSE(t.ui.shows("Keep running in the tray when the window is closed"));

  // Without its own program file the app cannot write an entry.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Start when I sign in"));
  t.frame();
  EXPECT_TRUE(has_toast(t, std::string(no_program_file_text)));
  const fs::path file = config.path() / "autostart" / "quorvel.desktop";
  EXPECT_FALSE(fs::exists(file));

  t.app->state.settings.launch = LaunchInfo{"/opt/quorvel/bin/quorvel", std::nullopt};
  ASSERT_TRUE(t.ui.click_on(*t.app, "Start when I sign in"));
  t.frame();
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Quorvel\nComment=Reach your machines\n"
            "Exec=\"/opt/quorvel/bin/quorvel\" \"--hidden\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(t.app->state.settings.autostart);

  ASSERT_TRUE(t.ui.click_on(*t.app, "Start when I sign in"));
  t.frame();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(t.app->state.settings.autostart);

  // The notice switch is saved at once.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Notify me when a machine goes offline or comes back"));
  t.frame();
  EXPECT_TRUE(load_prefs_file(t.state_dir).notify);
  ASSERT_TRUE(t.ui.click_on(*t.app, "A+"));
  t.frame();
  EXPECT_EQ(load_prefs_file(t.state_dir).text_size, 110);
}

TEST(SettingsPage, ResetToDefaultsKeepsTheNetworkChoicesAndTurnsStartAtSignInOff) {
  quorvel::testing::TempDir config;
  testing::EnvFor home("XDG_CONFIG_HOME", config.path().string());
  testing::TestApp t;
  auto& settings = t.app->state.settings;
  settings.launch = LaunchInfo{"/opt/quorvel/bin/quorvel", std::nullopt};
  ASSERT_TRUE(set_autostart(settings, true));
  const fs::path file = config.path() / "autostart" / "quorvel.desktop";
  ASSERT_TRUE(fs::exists(file));
  settings.prefs.keep_running = false;
  settings.prefs.keep_running_chosen = true;
  settings.prefs.notify = true;
  settings.prefs.text_size = 150;
  settings.prefs.activity_cleared["office"] = 42;
  settings.prefs.private_network = "office";
  settings.prefs.website = Website{std::string(64, 'a'), "https://console.example.com"};
  ASSERT_TRUE(save_prefs(settings.prefs, t.state_dir));
  t.app->state.events.push_back(app_event::OpenPage{Page::settings});
  t.frame();
  t.frame();
  t.ui.wheel(*t.app, 700, 400, -20);  // the row is at the end of the page
  t.frame();
  ASSERT_TRUE(
      t.ui.shows("The choices under \u201CQuorvel on this computer\u201D. Your network and remote access stay."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Reset to defaults"));
  t.frame();
  EXPECT_TRUE(has_toast(t, "Settings are back to their defaults"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(settings.autostart);
  for (const Prefs& prefs : {settings.prefs, load_prefs_file(t.state_dir)}) {
    EXPECT_TRUE(prefs.keep_running);
    EXPECT_FALSE(prefs.keep_running_chosen);
    EXPECT_FALSE(prefs.notify);
    EXPECT_EQ(prefs.text_size, 100);
    EXPECT_TRUE(prefs.activity_cleared.empty());
    EXPECT_EQ(prefs.private_network, "office");
    ASSERT_TRUE(prefs.website);
    EXPECT_EQ(prefs.website->address, "https://console.example.com");
  }

  // A file that cannot be replaced: the defaults hold in memory, the toast
  // says why, and nothing else was touched.
  settings.prefs.notify = true;
  ASSERT_TRUE(set_autostart(settings, true));
  fs::remove(t.state_dir / "preferences.toml");
  fs::create_directories(t.state_dir / "preferences.toml" / "in-the-way");
  t.app->state.toasts.clear();
  t.ui.wheel(*t.app, 700, 400, -20);  // the page is shorter now
  t.frame();
  ASSERT_TRUE(t.ui.shows("Reset to defaults"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Reset to defaults"));
  t.frame();
  ASSERT_EQ(t.app->state.toasts.size(), 1u);
  EXPECT_TRUE(t.app->state.toasts[0].text.starts_with("Could not save your settings: ")) << t.app->state.toasts[0].text;
  EXPECT_FALSE(settings.prefs.notify);
  EXPECT_TRUE(fs::exists(file)) << "start at sign-in stays while the reset did not save";
}

// The cards carry their titles alone, and the switches of "Quorvel on
// this computer" stand 2 points apart.
TEST(SettingsPage, TheCardsHaveTitlesAndTheirSwitchesStandTwoPointsApart) {
  testing::TestApp t;
  t.app->state.events.push_back(app_event::OpenPage{Page::settings});
  for (int i = 0; i < 3; ++i) t.frame();
  for (const auto* title : {"This device", "Quorvel on this computer", "Version"})
    EXPECT_TRUE(t.ui.shows(title)) << title;
  EXPECT_FALSE(t.ui.shows("How the network knows this computer"));
  EXPECT_FALSE(t.ui.shows("How the app behaves here"));
  std::optional<DrawnItem> start, notify;
  for (const auto& item : drawn_items()) {
    if (item.label == "Start when I sign in" && item.clickable) start = item;
    if (item.label == "Notify me when a machine goes offline or comes back" && item.clickable) notify = item;
  }
  ASSERT_TRUE(start && notify);
  // The toolkit puts the next row on a whole point.
  EXPECT_NEAR(notify->min.y - start->max.y, 2, 0.5);
  EXPECT_FLOAT_EQ(notify->min.x, start->min.x);
  EXPECT_FLOAT_EQ(notify->max.x, start->max.x) << "each row across the card";
}

// The page's header, and the Version card: this build with its notes, and
// the app's own update, which a member can look for by hand once connected.
TEST(SettingsPage, TheHeaderAndTheVersionCardWithTheAppsOwnUpdate) {
  testing::TestApp t;
  t.app->full_layout = true;
  t.app->state.events.push_back(app_event::OpenPage{Page::settings});
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("This device and how the app behaves"));
  t.ui.wheel(*t.app, 700, 400, -20);
  t.frame();
  EXPECT_TRUE(t.ui.shows("Version 0.5.0-beta (build 314)"));
  EXPECT_TRUE(t.ui.shows("This copy did not come from a Quorvel installer, so it cannot update itself."));
  EXPECT_FALSE(t.ui.shows("Check now"));

  // A copy the package installed, not connected: it says when it looks.
  t.app->updates.app.installer = mesh::InstalledPackage{"linux-x86_64", "quorvel.deb"};
  t.frame();
  EXPECT_TRUE(t.ui.shows("Quorvel looks for new versions while it is connected to your network."));
  bool check_now_enabled = false, found = false;
  for (const auto& item : drawn_items())
    if (item.label == "Check now") found = true, check_now_enabled = item.clickable;
  EXPECT_TRUE(found);
  EXPECT_FALSE(check_now_enabled) << "only while connected";

  ASSERT_TRUE(t.ui.click_on(*t.app, "What's new"));
  t.frame();
  t.frame();
  EXPECT_EQ(whats_new_section(), std::optional<std::size_t>(0));
  EXPECT_TRUE(t.ui.shows(notes_sections(built_in_notes).front().title));
}

TEST(SettingsPage, TheExecLineQuotesAndEscapesEachArgument) {
  struct Case {
    std::string program;
    std::optional<std::string> state;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/quorvel", "/home/ann/qv state", R"("/usr/bin/quorvel" "--state-dir" "/home/ann/qv state" "--hidden")"},
      {"/a/100%/q", std::nullopt, R"("/a/100%%/q" "--hidden")"},
      {"/a/$x`y\"z", std::nullopt, R"("/a/\\$x\\`y\\"z" "--hidden")"},
      {"/a/b\\c", std::nullopt, R"("/a/b\\\\c" "--hidden")"},
      {"/usr/bin/quorvel", "/s/$HOME/50%", R"("/usr/bin/quorvel" "--state-dir" "/s/\\$HOME/50%%" "--hidden")"},
      // Bytes that are not UTF-8, in the program's path and in the state folder.
      {"/opt/q\xffv", "/s/\xfe\xc3", "\"/opt/q\uFFFDv\" \"--state-dir\" \"/s/\uFFFD\uFFFD\" \"--hidden\""},
  };
  for (const auto& c : cases) {
    LaunchInfo launch{c.program, c.state ? std::optional<fs::path>(*c.state) : std::nullopt};
    const std::string text = autostart_entry_text(launch);
    EXPECT_NE(text.find("\nExec=" + c.exec + "\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quorvel::desktop
