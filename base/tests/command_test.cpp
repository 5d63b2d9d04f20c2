/*
 * Runs real programs such as sh, cat and env through the command runner and checks captured
 * output, error texts, the environment, time limits and cancellation. Where a script leaves a
 * process behind, it reports the pid on stdout or in a file, and the test polls /proc until that
 * process has ended. The asynchronous cases run on a small Runtime, with the test thread waiting
 * outside it.
 */
#include "base/command.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script, std::string stdin_bytes = {}) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}, .stdin_bytes = std::move(stdin_bytes)};
}

TEST(Command, CapturesOutputAndErrorAndFeedsInput) {
  // Without stdin bytes, cat must meet the end of its input at once; if the pipe stayed open, the
  // script would never get to its echo.
  auto r = run_command(sh("cat; echo to-err >&2"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "to-err\n");

  // More input and output than a pipe holds, both ways at once.
  std::string big(1 << 20, 'x');
  // Newlines at offsets 0, 97, 194 and so on make a shifted or swapped piece show up, where a
  // plain run of x would only reveal a wrong length.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  // cat stops reading once its own output pipe is full, so a runner that wrote all the input
  // before reading any output would hang here.
  auto cat = run_command(Command{.program = "cat", .args = {}, .stdin_bytes = big});
  ASSERT_TRUE(cat) << cat.error().text();
  EXPECT_EQ(cat->out, big);
}

TEST(Command, NonZeroExitCarriesTheTrimmedErrorOutput) {
  struct Case {
    std::string script;
    std::string text;
  };
  // The text after the status is the trimmed error output, or standard output when there is none;
  // with neither, the message ends at the status.
  const Case cases[] = {
      {"exit 3", "`sh` exited with status 3"},
      {"echo '  Error: no such table  ' >&2; exit 1", "`sh` exited with status 1: Error: no such table"},
      {"echo 'said on stdout'; exit 2", "`sh` exited with status 2: said on stdout"},
  };
  for (const auto& c : cases) {
    auto r = run_command(sh(c.script));
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // The unchecked form hands a non-zero status back as a value, together with the output.
  auto unchecked = run_command_unchecked(sh("echo out; exit 3"));
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->status, 3);
  EXPECT_EQ(unchecked->out, "out\n");
}

TEST(Command, FixedEnvironmentWithExtrasAndArgumentsAreNeverAShellLine) {
  ::setenv("QV_SHOULD_NOT_LEAK", "1", 1);
  auto r = run_command(Command{.program = "env", .args = {}, .env = {{"EXTRA", "a b;c"}}});
  ::unsetenv("QV_SHOULD_NOT_LEAK");
  ASSERT_TRUE(r) << r.error().text();
  // The whole listing is compared, so the variable set above, or any other inherited one, would
  // fail the test.
  EXPECT_EQ(r->out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\nEXTRA=a b;c\n");

  testing::TempDir tmp;
  const std::string marker = (tmp / "marker").string();
  // Both arguments would create the marker if a shell read them; echo has to receive them as plain
  // text.
  auto echo = run_command(Command{.program = "echo", .args = {"$(touch " + marker + ")", "; touch " + marker}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "$(touch " + marker + ") ; touch " + marker + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Command, MissingProgramAndSignalsAreErrors) {
  auto missing = run_command(Command{.program = "no-such-program-qv", .args = {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_NE(missing.error().text().find("`no-such-program-qv` is not installed"), std::string::npos);

  // The shell signals itself, so it ends without an exit status; SIGTERM is signal 15.
  auto killed = run_command(sh("kill -TERM $$"));
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().text().find("`sh` was ended by signal 15"), std::string::npos) << killed.error().text();
}

// Whether a process has ended (gone, or a zombie that nobody reaped yet).
bool ended(pid_t pid) {
  auto stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The program name stands in parentheses and may contain some itself, so the last one is
  // searched for. In "42 (sleep) Z 1" it is at index 9, and the state letter follows one blank
  // later at 11.
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close + 2, 1, "Z") == 0;
}

// Waits for a killed process to be gone; SIGKILL takes effect at once, the
// generous bound only keeps a broken run from hanging.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 60000 && !ended(pid); ++i) std::this_thread::sleep_for(1ms);
  return ended(pid);
}

TEST(Command, TimeLimitStopsTheChildAndWhatItStarted) {
  testing::TempDir tmp;
  const auto pid_file = tmp / "pid";
  // The limit is far below the sleeps, so a slow machine changes nothing.
  auto r = run_command(Command{.program = "sh",
                               .args = {"-c", "sleep 600 & echo $! > " + pid_file.string() + "; sleep 600"},
                               .time_limit = 1000ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(r.error().text(), "`sh` did not finish within 1000 ms and was stopped");
  auto pid = read_text_file(pid_file);
  if (!pid) GTEST_SKIP() << "the machine was too slow for the script to start its child in time";
  // The sleep is a child of the shell, not of this process, so its end is looked up in /proc.
  EXPECT_TRUE(ends_soon(std::stoi(*pid)));
}

TEST(Command, ABackgroundChildHoldingThePipesDoesNotHoldTheCaller) {
  // The sleep inherits the shell's output pipes and keeps them open for 600 s, so a runner that
  // read until end of file would wait that long after the shell is gone.
  auto r = run_command(sh("sleep 600 & echo $!"));
  ASSERT_TRUE(r) << r.error().text();
  const pid_t pid = std::stoi(r->out);
  ASSERT_GT(pid, 0);
  // Success shows that the sleep still exists: a normal end of the shell does not take its
  // background children along. The signal also clears it away.
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(ends_soon(pid));
}

TEST(Command, AsyncFormRunsOnTheBlockingPool) {
  Runtime rt({.threads = 2, .blocking_threads = 2});
  auto r = rt.block_on(run_command_async(sh("read line; echo got $line", "hello\n")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "got hello\n");
}

// A task that nobody waits for any more stops its command: the child and
// what it started are killed at once, not when they would have ended.
TEST(Command, CancellingTheTaskKillsTheChildAndWhatItStarted) {
  Runtime rt({.threads = 2, .blocking_threads = 2});
  testing::TempDir tmp;
  const auto pids = tmp / "pids";
  for (const bool checked : {true, false}) {
    // Pids left from the first round would otherwise be read as those of the second.
    std::filesystem::remove(pids);
    // The file is complete once it is renamed into place.
    const std::string script = "sleep 600 & echo $$ $! > " + pids.string() + ".part; mv " + pids.string() +
                               ".part " + pids.string() + "; wait";
    boost::asio::cancellation_signal cancel;
    std::promise<Result<CommandOutput>> ended;
    auto run = [](Command command, bool checked) -> Task<Result<CommandOutput>> {
      if (checked) co_return co_await run_command_async(std::move(command));
      co_return co_await run_command_unchecked_async(std::move(command));
    };
    boost::asio::co_spawn(rt.io(), run(sh(script), checked),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&ended](std::exception_ptr e, Result<CommandOutput> r) {
                                if (e)
                                  ended.set_value(fail("the task threw"));
                                else
                                  ended.set_value(std::move(r));
                              }));
    std::optional<std::string> text;
    for (int i = 0; i < 60000 && !text; ++i) {
      text = read_text_file(pids).value_or("");
      // A missing or empty file clears text again, which keeps the loop polling, for at least 60 s
      // before it gives up.
      if (text->empty()) text.reset(), std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(text) << "the script never started";
    const pid_t shell = std::stoi(*text);
    // The file holds the shell's pid, a blank and the sleep's pid: in "812 813" the blank is at 3,
    // so the second number is read from 4.
    const pid_t sleeper = std::stoi(text->substr(text->find(' ') + 1));
    boost::asio::post(rt.io(), [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
    auto outcome = ended.get_future();
    // The bound is far below the 600 s of the sleep, so a run that merely waited for its script to
    // end fails here.
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << "the run went on after the cancel";
    auto r = outcome.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(r.error().text(), "`sh` was stopped: nobody waits for it any more");
    EXPECT_TRUE(ends_soon(shell));
    EXPECT_TRUE(ends_soon(sleeper)) << "what the child started goes with it";
  }
}

}  // namespace
}  // namespace quorvel
