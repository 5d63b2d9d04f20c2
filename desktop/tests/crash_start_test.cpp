// The app ended from outside its control, on a virtual display: by a fault
// of its own (a segmentation fault) and by losing its display (the X server
// cut its connection). Either way the failure is in its log and in
// reports/crash.toml, and the next start offers the problem report. The
// pictures are kept in build/test-artifacts/.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "base/tests/temp_dir.hpp"
#include "desktop/app/crash_report.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

using testing::eventually;

TEST(CrashStart, AnAppEndedByAFaultOrByItsLostDisplayOffersTheReportAtTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(testing::Display&, testing::RunningApp&)> end;
    const char* message;
  };
  const Case cases[] = {
      {"fault", [](testing::Display&, testing::RunningApp& app) { app.program->signal(SIGSEGV); },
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
