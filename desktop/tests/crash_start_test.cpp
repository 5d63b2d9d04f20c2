// The app ended from outside its control, on a virtual display: by a fault
// of its own (a segmentation fault) and by losing its display (the X server
// cut its connection). Either way the failure is in its log and in
// reports/crash.toml, and the next start offers the problem report. The
// pictures are kept in build/test-artifacts/.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/tests/temp_dir.hpp"
#include "desktop/app/crash_report.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

using testing::eventually;

// The processor time `pid` has taken so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// Until the app has taken no processor time for 300 ms (at most 10 s): a
// signal sent to it then finds its window's thread waiting for events. One
// sent while that thread allocates cannot be told (telling allocates, and
// waits for the lock the thread holds); the app then ends by its alarm
// without a record.
void wait_until_at_rest(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long before = cpu_ticks(pid);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long now = cpu_ticks(pid);
    if (now == before) return;
    before = now;
  }
}

TEST(CrashStart, AnAppEndedByAFaultOrByItsLostDisplayOffersTheReportAtTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(testing::Display&, testing::RunningApp&)> end;
    const char* message;
  };
  const Case cases[] = {
      {"fault",
       [](testing::Display&, testing::RunningApp& app) {
         wait_until_at_rest(app.program->pid());
         app.program->signal(SIGSEGV);
       },
       "the program received the signal SIGSEGV (Segmentation fault)"},
      {"display-lost",
       [](testing::Display& display, testing::RunningApp&) {
         const auto ran = display.tool("/usr/bin/xdotool", {"search", "--name", "^Quorvel$", "windowkill"});
         EXPECT_EQ(ran.status, 0) << ran.err;
       },
       "the connection to the display :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::TempDir dir;
    testing::Display display(1280, 800);
    ASSERT_TRUE(display.ok());
    const auto state = dir.path() / "desktop";
    {
      testing::RunningApp app(dir, display, state);
      ASSERT_TRUE(app.logged("the first frame was drawn")) << app.program->err();
      c.end(display, app);
      EXPECT_NE(app.program->wait(), 0);
      EXPECT_NE(app.log().find(std::string(" the program failed: ") + c.message), std::string::npos) << app.log();
    }
    const auto crash = load_crash_record(state);
    ASSERT_TRUE(crash) << "no record in " << crash_file(state);
    EXPECT_EQ(crash->program, "app");
    EXPECT_EQ(crash->thread, "main");
    EXPECT_TRUE(crash->message.starts_with(c.message)) << crash->message;
    EXPECT_NE(crash->log.find("the first frame was drawn"), std::string::npos) << crash->log;

    testing::RunningApp again(dir, display, state);
    ASSERT_TRUE(again.logged("its problem report is offered")) << again.log();
    ASSERT_TRUE(again.logged("the first frame was drawn")) << again.program->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(display.screenshot(std::string("desktop-crash-start-") + c.name));
    const auto [quit, ended] = again.quit();
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(ended, 0) << again.program->err();
  }
}

}  // namespace
}  // namespace quorvel::desktop
