// quorvel given a state folder it refuses (others may write it, or it may
// not write it itself), started as from a menu on a virtual display: the
// reason is on standard error as ever, and in a window of its own, which
// stays until the person closes it. The screenshots are kept in
// build/test-artifacts/.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// Whether the display shows a window of that title.
bool viewable(testing::Display& display, const std::string& title) {
  const auto found = display.tool("/usr/bin/xwininfo", {"-name", title});
  return found.status == 0 && found.out.find("Map State: IsViewable") != std::string::npos;
}

TEST(RefusedStateFolder, TheReasonIsShownInAWindowUntilThePersonClosesIt) {
  // Another account's uid, with no entry of its own: root writes to any folder.
  constexpr uid_t someone = 61234;
  struct Case {
    const char* name;
    // Makes the state folder under `root` and gives it with what starts
    // the app in front of it (none: the app itself).
    std::function<fs::path(const fs::path& root)> make;
    std::vector<std::string> launcher;
    // What standard error says, around the folder.
    std::string before, after;
    bool needs_root = false;
  };
  const std::string as_someone = std::to_string(someone);
  const Case cases[] = {
      {"others may write it",
       [](const fs::path& root) {
         fs::create_directory(root / "state");
         ::chmod((root / "state").c_str(), 0777);
         return root / "state";
       },
       {},
       "Error: ",
       " is not safe to use: other users can write to it"},
      {"the app may not write it",
       [&](const fs::path& root) {
         ::chmod(root.c_str(), 0755);
         fs::create_directory(root / "home");
         if (::chown((root / "home").c_str(), someone, someone) != 0) ADD_FAILURE() << "chown";
         fs::create_directory(root / "state");
         if (::chown((root / "state").c_str(), someone, someone) != 0) ADD_FAILURE() << "chown";
         ::chmod((root / "state").c_str(), 0500);
         return root / "state";
       },
       {"/usr/bin/setpriv", "--reuid=" + as_someone, "--regid=" + as_someone, "--clear-groups", "--"},
       "Error: creating ",
       "/device.key.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    quorvel::testing::TempDir dir;
    testing::Display display(1024, 640);
    ASSERT_TRUE(display.ok());
    const fs::path state = c.make(dir.path());
    auto [program, args] = daemon::testing::launched("quorvel", {"--state-dir", state.string()}, c.launcher);
    quorvel::testing::Program app(dir.path(), args,
                                  {{"DISPLAY", display.name()},
                                   {"HOME", (dir.path() / "home").string()},
                                   {"XDG_DATA_HOME", (dir.path() / "home" / "data").string()},
                                   {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                   {"ASAN_OPTIONS", "detect_leaks=0"}},
                                  program);
    ASSERT_TRUE(eventually([&] { return viewable(display, "Quorvel") || !app.running(); })) << app.err();
    ASSERT_TRUE(app.running()) << "it ended without a window: " << app.err();
    // It waits for the person, not for a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(display.screenshot(std::string("desktop-refused-state-folder-") +
                                   (c.launcher.empty() ? "open" : "read-only")));
    // The person closes it from the keyboard.
    const auto focused = display.tool("/usr/bin/xdotool", {"search", "--name", "^Quorvel$", "windowfocus", "--sync"});
    EXPECT_EQ(focused.status, 0) << focused.err;
    const auto pressed = display.tool("/usr/bin/xdotool", {"key", "Return"});
    EXPECT_EQ(pressed.status, 0) << pressed.err;
    EXPECT_TRUE(eventually([&] { return !app.running(); }, std::chrono::seconds(20)));
    EXPECT_EQ(app.wait(), 1);
    EXPECT_NE(app.err().find(c.before + state.string() + c.after), std::string::npos) << app.err();
    if (c.needs_root) EXPECT_NE(app.err().find("Permission denied"), std::string::npos) << app.err();
  }
}

}  // namespace
}  // namespace quorvel::desktop
