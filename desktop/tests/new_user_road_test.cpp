// The roads of a network's new users, walked on a screen as two people
// walk them: Alice, the admin, in her own quorvel, and Bob, whom she
// invites, in his, side by side on one virtual display, with the machines
// nas and db served by quorveld. Alice finds both machines and opens one's
// details, invites Bob from People, and Bob's app joins with the invite
// pasted from hers. Bob meets "no access" on both machines until Alice adds
// a rule for him on nas on the Access page, which his window follows within
// seconds, and he lists the files of nas. Alice then runs a command in a
// terminal on nas, lists a folder of nas on Files and reads on Activity
// what she changed. Every step waits on what the window draws; the
// pictures stay in build/test-artifacts/.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/screen_probe.hpp"
#include "desktop/ui/palette.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Rect;

// The two windows side by side: Alice's on the left, Bob's on the right.
constexpr int window_width = 1280, window_height = 800;
constexpr int alice_x = 0, bob_x = window_width;

// The screen both people look at, and what they do on it.
struct Screen {
  testing::Display& display;
  fs::path scratch;

  void xdotool(std::vector<std::string> args) {
    const std::string shown = fmt::format("xdotool {}", fmt::join(args, " "));
    EXPECT_EQ(display.tool("/usr/bin/xdotool", std::move(args)).status, 0) << shown;
  }
  std::string pixels(const Rect& r) { return testing::screen_pixels(display, scratch, r.x, r.y, r.w, r.h); }
  bool changes(const Rect& r, const std::string& before) {
    return testing::screen_changes(display, scratch, before, r.x, r.y, r.w, r.h);
  }
  void click(int x, int y, const std::string& button = "1") {
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", button});
  }
  // A click, and the wait until `seen` has drawn what it asked.
  bool click_and_see(int x, int y, const Rect& seen) {
    const auto before = pixels(seen);
    click(x, y);
    return changes(seen, before);
  }
  // Keys or text, and the wait until `seen` has drawn them.
  bool keys_and_see(const std::vector<std::string>& keys, const Rect& seen) {
    const auto before = pixels(seen);
    for (const auto& k : keys) xdotool({"key", k});
    return changes(seen, before);
  }
  bool type_and_see(const std::string& text, const Rect& seen) {
    const auto before = pixels(seen);
    xdotool({"type", "--delay", "12", text});
    return changes(seen, before);
  }
  // The keyboard's input goes to the window from now on, as a window
  // manager gives it to the window a person clicks; the screen has none.
  void focus(const std::string& window) { xdotool({"windowfocus", "--sync", window}); }
  std::optional<std::pair<int, int>> where(const Rect& r, Rgba colour, int at_least = 30) {
    return testing::where_colour(display, scratch, r, colour, at_least);
  }
  bool shows(const Rect& r, Rgba colour, int at_least = 30) { return where(r, colour, at_least).has_value(); }
};

// The window that the app's process shows, moved to `x` on the screen:
// its id, or none when it could not be found or moved.
std::optional<std::string> place_window(Screen& screen, const testing::RunningApp& app, int x) {
  std::string id;
  const bool found = testing::eventually([&] {
    auto ran = screen.display.tool("/usr/bin/xdotool",
                                   {"search", "--onlyvisible", "--pid", std::to_string(app.program->pid())});
    if (ran.status != 0 || ran.out.empty()) return false;
    id = ran.out.substr(0, ran.out.find('\n'));
    return true;
  });
  if (!found ||
      screen.display.tool("/usr/bin/xdotool", {"windowmove", "--sync", id, std::to_string(x), "0"}).status != 0)
    return std::nullopt;
  return id;
}

// A window's rectangle on the screen, from its own top left corner.
Rect in_window(int window_x, int x, int y, int w, int h) { return Rect{window_x + x, y, w, h}; }

TEST(NewUserRoad, AnAdminAndAnInvitedMemberOnTwoMachines) {
  quorvel::testing::TempDir alice_home, bob_home;
  testing::Display display(2 * window_width, window_height);
  ASSERT_TRUE(display.ok());
  Screen screen{display, alice_home.path()};

  // A new network as it comes: only its admins may use its machines.
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::WorldOptions options;
  options.policy = store::InitialPolicy::AdminOnly;
  quorvel::testing::World world{runtime.io().get_executor(), options};
  runtime.block_on(world.ready());
  world.add_person("alice@example.com", proto::Role::Admin, "Alice");
  auto desk = runtime.block_on(world.join_app("alice@example.com", "desk"));

  // The folder of nas that Files lists, as nas's own home.
  const fs::path nas_home = alice_home / "nas-home";
  fs::create_directories(nas_home / "photos");
  std::ofstream(nas_home / "notes.txt") << "road\n";
  std::ofstream(nas_home / "report.pdf") << "%PDF\n";
  auto nas = runtime.block_on(daemon::testing::serve_machine(world, runtime.block_on(world.join_machine("nas")), {}, {},
                                                             {}, {{"HOME", nas_home.string()}}));
  auto db = runtime.block_on(daemon::testing::serve_machine(world, runtime.block_on(world.join_machine("db"))));
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, nas))) << nas.err();
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, db))) << db.err();
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());
  {
    testing::RunningApp alice(alice_home, display, desk.state);
    ASSERT_TRUE(alice.logged("started, drawing with")) << alice.program->err();
    const auto alice_id = place_window(screen, alice, alice_x);
    ASSERT_TRUE(alice_id);
    ASSERT_TRUE(alice.logged("connected to the network")) << alice.log();
    const Rect alice_window = in_window(alice_x, 0, 0, window_width, window_height);
    // 1. Both machines on Machines, each online with its green dot; the
    // details of nas open from its card and close with Escape.
    const Rect page = in_window(alice_x, 210, 0, window_width - 210, window_height);
    const Rect db_dot = in_window(alice_x, 240, 270, 20, 20), nas_dot = in_window(alice_x, 654, 270, 20, 20);
    ASSERT_TRUE(testing::eventually([&] {
      return screen.shows(db_dot, colour::success, 10) && screen.shows(nas_dot, colour::success, 10);
    })) << alice.log();
    EXPECT_TRUE(display.screenshot("road-machines"));
    ASSERT_TRUE(screen.click_and_see(alice_x + 1015, 280, alice_window));
    EXPECT_TRUE(display.screenshot("road-machine-details"));
    ASSERT_TRUE(screen.keys_and_see({"Escape"}, alice_window));

    // 2. Alice invites Bob from People.
    ASSERT_TRUE(screen.click_and_see(alice_x + 69, 393, page));
    EXPECT_TRUE(display.screenshot("road-people"));
    ASSERT_TRUE(screen.click_and_see(alice_x + 1185, 38, alice_window));
    ASSERT_TRUE(screen.type_and_see("bob@example.com", alice_window));
    screen.xdotool({"key", "Tab"});
    ASSERT_TRUE(screen.type_and_see("Bob", alice_window));
    EXPECT_TRUE(display.screenshot("road-invite-form"));
    // The invite is made on the control plane: the dialog then shows it,
    // with its Done button where the form had none.
    const Rect done = in_window(alice_x, 395, 512, 50, 16);
    EXPECT_FALSE(screen.shows(done, colour::accent));
    screen.click(alice_x + 440, 547);
    ASSERT_TRUE(testing::eventually([&] { return screen.shows(done, colour::accent); })) << alice.log();
    EXPECT_TRUE(display.screenshot("road-invite-made"));

    const fs::path bob_state = bob_home / "state";
    testing::RunningApp bob(bob_home, display, bob_state, {}, {}, {{"QUORVEL_DEVICE_NAME", "bob-laptop"}});
    ASSERT_TRUE(bob.logged("started, drawing with")) << bob.program->err();
    const auto bob_id = place_window(screen, bob, bob_x);
    ASSERT_TRUE(bob_id);
    const Rect bob_window = in_window(bob_x, 0, 0, window_width, window_height);
    EXPECT_TRUE(display.screenshot("road-bob-opens"));
    // The ticket copied from Alice's dialog, which she then closes, and
    // pasted into Bob's sign-in pane.
    ASSERT_TRUE(screen.click_and_see(alice_x + 720, 354, alice_window));
    EXPECT_TRUE(display.screenshot("road-invite-copied"));
    ASSERT_TRUE(screen.click_and_see(alice_x + 419, 525, alice_window));
    screen.focus(*bob_id);
    ASSERT_TRUE(screen.click_and_see(bob_x + 638, 372, bob_window));
    ASSERT_TRUE(screen.keys_and_see({"ctrl+v"}, bob_window));
    EXPECT_TRUE(display.screenshot("road-bob-pasted"));
    ASSERT_TRUE(screen.keys_and_see({"Return"}, bob_window));
    ASSERT_TRUE(testing::eventually([&] { return quorvel::testing::find_named(world.stored_devices(), "bob-laptop"); }))
        << bob.log();
    ASSERT_TRUE(bob.logged("connected to the network")) << bob.log();

    // 3. Bob sees both machines, and that he may do nothing on either.
    const Rect bob_db_access = in_window(bob_x, 244, 188, 80, 22), bob_nas_access = in_window(bob_x, 658, 188, 80, 22);
    ASSERT_TRUE(testing::eventually([&] {
      return screen.shows(bob_db_access, colour::warning, 20) && screen.shows(bob_nas_access, colour::warning, 20);
    })) << bob.log();
    // Nor does his side bar offer what only admins use.
    const Rect administration = in_window(bob_x, 10, 350, 190, 220);
    EXPECT_FALSE(screen.shows(administration, colour::text, 10) || screen.shows(administration, colour::muted, 10));
    EXPECT_TRUE(display.screenshot("road-bob-joined"));
    ASSERT_TRUE(screen.click_and_see(alice_x + 69, 432, page));
    EXPECT_TRUE(display.screenshot("road-access"));
    ASSERT_TRUE(screen.click_and_see(alice_x + 1204, 38, alice_window));
    EXPECT_TRUE(display.screenshot("road-rule-form"));
    // Bob may read the files of nas: the person and the machine each from
    // their drop-down.
    ASSERT_TRUE(screen.click_and_see(alice_x + 728, 193, alice_window));
    ASSERT_TRUE(screen.click_and_see(alice_x + 637, 272, alice_window));
    ASSERT_TRUE(screen.click_and_see(alice_x + 503, 331, alice_window));
    ASSERT_TRUE(screen.click_and_see(alice_x + 728, 585, alice_window));
    ASSERT_TRUE(screen.click_and_see(alice_x + 578, 664, alice_window));
    // The rule can be saved once it is whole: its button is filled, at the
    // foot of the dialog, which grew with what the rule would add.
    const Rect dialog_foot = in_window(alice_x, 340, 640, 200, 160);
    std::optional<std::pair<int, int>> save_rule;
    const bool whole =
        testing::eventually([&] { return (save_rule = screen.where(dialog_foot, colour::accent)).has_value(); });
    EXPECT_TRUE(display.screenshot("road-rule-filled"));
    ASSERT_TRUE(whole);
    ASSERT_TRUE(screen.click_and_see(save_rule->first, save_rule->second, alice_window));
    const auto saved = std::chrono::steady_clock::now();
    // Bob's card of nas loses its "no access"; db keeps it.
    ASSERT_TRUE(testing::eventually([&] { return !screen.shows(bob_nas_access, colour::warning, 20); })) << bob.log();
    const auto followed = std::chrono::steady_clock::now() - saved;
    EXPECT_LT(followed, 10s) << std::chrono::duration<double>(followed).count() << " s";
    RecordProperty("rule_seen_by_member_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(followed).count()));
    EXPECT_TRUE(screen.shows(bob_db_access, colour::warning, 20));
    EXPECT_TRUE(display.screenshot("road-rule-followed"));
    // What the rule gives him works: the files of nas, from his card.
    ASSERT_TRUE(screen.click_and_see(bob_x + 897, 240, bob_window));
    ASSERT_TRUE(bob.logged("listed " + nas_home.string() + " of nas: 3 entries")) << bob.log();
    EXPECT_TRUE(display.screenshot("road-bob-files"));

    // 4. A terminal on nas from its card: a command typed there paints a
    // bar of its own colour, which nothing else on the page has.
    ASSERT_TRUE(screen.click_and_see(alice_x + 76, 91, page));
    ASSERT_TRUE(screen.click_and_see(alice_x + 708, 393, page));
    ASSERT_TRUE(testing::eventually([&] { return nas.has_record("ShellStart"); })) << alice.log() << nas.err();
    EXPECT_TRUE(display.screenshot("road-terminal"));
    constexpr Rgba bar_colour{255, 0, 255};
    EXPECT_FALSE(screen.shows(page, bar_colour));
    screen.focus(*alice_id);
    screen.xdotool({"type", "--delay", "12", "printf '\\033[48;2;255;0;255m%40s\\033[0m\\n' ''"});
    screen.xdotool({"key", "Return"});
    const bool painted = testing::eventually([&] { return screen.shows(page, bar_colour, 200); });
    EXPECT_TRUE(display.screenshot("road-terminal-output"));
    ASSERT_TRUE(painted) << alice.log();

    // 5. The files of nas from its card: its home folder listed.
    ASSERT_TRUE(screen.click_and_see(alice_x + 76, 91, page));
    ASSERT_TRUE(screen.click_and_see(alice_x + 897, 393, page));
    ASSERT_TRUE(alice.logged("listed " + nas_home.string() + " of nas: 3 entries")) << alice.log();
    EXPECT_TRUE(display.screenshot("road-files"));

    // 6. Activity lists what was done above, once it has loaded the
    // records: the shell's, drawn with the accent, is among them.
    const Rect record_icons = in_window(alice_x, 310, 190, 40, 400);
    EXPECT_FALSE(screen.shows(record_icons, colour::accent, 10));
    screen.click(alice_x + 69, 471);
    const bool listed = testing::eventually([&] { return screen.shows(record_icons, colour::accent, 10); });
    EXPECT_TRUE(display.screenshot("road-activity"));
    ASSERT_TRUE(listed) << alice.log();

    const auto [quit, ended] = alice.quit();
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(ended, 0) << alice.program->err();
    const auto [bob_quit, bob_ended] = bob.quit();
    EXPECT_EQ(bob_quit.status, 0) << bob_quit.err;
    EXPECT_EQ(bob_ended, 0) << bob.program->err();
  }
  EXPECT_EQ(runtime.block_on(nas.stop()), 0) << nas.err();
  EXPECT_EQ(runtime.block_on(db.stop()), 0) << db.err();
  runtime.block_on(world.stop());
}

// Keys that go down and up before the app draws its next frame, as they
// do while it is busy or when a program sends them: the app still takes
// them. The app is held (SIGSTOP) while Return and then Ctrl+V are sent, so
// that each key's press and release wait in its queue together.
TEST(NewUserRoad, KeysPressedAndLetGoWhileTheAppIsHeldStillCount) {
  quorvel::testing::TempDir home;
  testing::Display display(window_width, window_height);
  ASSERT_TRUE(display.ok());
  Screen screen{display, home.path()};
  testing::RunningApp app(home, display, home.path() / "state");
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  const auto id = place_window(screen, app, 0);
  ASSERT_TRUE(id);
  screen.focus(*id);
  const Rect window = in_window(0, 0, 0, window_width, window_height);
  // The ticket field has the keys from the start.
  ASSERT_TRUE(screen.click_and_see(638, 372, window));
  ASSERT_TRUE(screen.type_and_see("qvjnotaticket", window));
  const auto held = [&](const std::string& key) {
    app.program->signal(SIGSTOP);
    screen.xdotool({"key", key});
    app.program->signal(SIGCONT);
  };
  // Return joins with what the field holds: the ticket is refused, in red.
  held("Return");
  EXPECT_TRUE(testing::eventually([&] { return screen.shows(window, colour::error); }))
      << "Return was not taken" << app.log();
  // Ctrl+V pastes what the clipboard holds into the emptied field, which
  // turns "Join network" on.
  ASSERT_EQ(display.tool("/bin/sh", {"-c", "printf qvjpasted | xclip -selection clipboard -loops 1 >/dev/null 2>&1 &"})
                .status,
            0);
  screen.xdotool({"key", "ctrl+a"});
  screen.xdotool({"key", "BackSpace"});
  const Rect join = in_window(0, 426, 403, 100, 30);
  ASSERT_TRUE(testing::eventually([&] { return !screen.shows(join, colour::accent); })) << "the field was not emptied";
  held("ctrl+v");
  EXPECT_TRUE(testing::eventually([&] { return screen.shows(join, colour::accent); })) << "Ctrl+V was not taken";
  EXPECT_TRUE(display.screenshot("held-keys-pasted"));
}

}  // namespace
}  // namespace quorvel::desktop
