/*
 * Tests what the daemon shows on a terminal, which log files it collects and reads back, and what
 * its own logging leaves on disk. The log file tests build a throwaway folder tree, list or
 * collect the places in it and compare the tails that come back; ownership cases need root,
 * because they give files away with chown. Logging is set up once per process, so the crash test
 * does its set-up in a child process and the parent then reads the record the child left.
 */
#include "daemon/agent_logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "daemon/tests/temp_dir.hpp"

namespace quorvel::daemon {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

TEST(TerminalTexts, EscapeControls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain letters", "plain letters"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"evil\xE2\x80\xAEtxt.exe", "evil\\u{202e}txt.exe"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"bell\x07", "bell\\u{7}"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"c1 \xC2\x9B", "c1 \\u{9b}"},
      {"arabic mark \xD8\x9C isolate \xE2\x81\xA6", "arabic mark \\u{61c} isolate \\u{2066}"},
      {"del\x7F", "del\\u{7f}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_controls(in), out) << in;
}

// The context added last comes first, on the "Error:" line, and the rest follow from the outermost
// to the root cause. An error without context gets no "Caused by:" block.
TEST(TerminalTexts, ErrorLinesAndJoins) {
  const Error error = Error("line 3").context("parsing /s/trusted_peers").context("reading the \x1b list");
  const std::vector<std::string> want{"Error: reading the \\u{1b} list", "Caused by:", "    parsing /s/trusted_peers",
                                      "    line 3"};
  EXPECT_EQ(error_lines(error), want);
  EXPECT_EQ(error_lines(Error("alone")), std::vector<std::string>{"Error: alone"});
  EXPECT_EQ(join_texts({}), "");
  EXPECT_EQ(join_texts({"a", "b", "c"}), "a, b, c");
}

// Unset and empty both leave colours on. So does "\xff", which is not valid UTF-8, while an
// ordinary value such as "1" turns them off.
TEST(TerminalTexts, NoColorValues) {
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
  for (const auto& [value, colours] : cases) {
    // setenv must not be given a null pointer, so the null case stands for an unset variable. The
    // environment belongs to the whole process, hence the unsetenv after the loop.
    if (value) ::setenv("NO_COLOR", value, 1);
    else ::unsetenv("NO_COLOR");
    EXPECT_EQ(use_colours(), colours) << (value ? value : "(unset)");
  }
  ::unsetenv("NO_COLOR");
}

// No log file exists here, so the list holds places to look, not files found. The agent's three
// come first, then two for each user in name order, although zoe's folder is made before anna's.
// Root is listed without a folder under home, and the plain file there is not taken for a user.
TEST(LogFiles, CollectedForTheDaemonAndEachUser) {
  TempDir tmp;
  fs::create_directories(tmp.path / "home" / "zoe");
  fs::create_directories(tmp.path / "home" / "anna");
  std::ofstream(tmp.path / "home" / "not-a-user");
  const auto places = collect_log_files(tmp.path / "s", tmp.path / "home");
  std::vector<std::string> labels;
  for (const auto& p : places) labels.push_back(p.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"agent", "agent (older)", "agent output", "app of anna",
                                              "app of anna (older)", "app of root", "app of root (older)",
                                              "app of zoe", "app of zoe (older)"}));
  EXPECT_EQ(places[1].path, tmp.path / "s" / "logs" / "agent.old.log");
  EXPECT_EQ(places[3].path, tmp.path / "home" / "anna" / ".local/share/Quorvel/desktop/logs/app.log");
  EXPECT_EQ(places[4].path, tmp.path / "home" / "anna" / ".local/share/Quorvel/desktop/logs/app.old.log");
}

TEST(LogFiles, TailsNewestFirstWithClampedLineCounts) {
  TempDir tmp;
  const auto old_file = tmp.path / "old.log", new_file = tmp.path / "new.log";
  {
    // The inner block closes both streams before the time is set below. A later flush would write
    // to the old file again and replace its modification time.
    std::ofstream a(old_file), b(new_file);
    for (int i = 0; i < 6000; ++i) a << "line " << i << "\n";
    b << "one\ntwo\n";
  }
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, old_file.c_str(), times, 0);
  const std::vector<LogFilePlace> places{{"old", old_file}, {"missing", tmp.path / "nope"}, {"new", new_file}};

  // A count of 0 is raised to 1, so each file gives its last line. The missing file is left out,
  // the newer file comes first, and 1000 seconds reads back as 1000000 ms.
  auto one = read_log_files(places, 0);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].label, "new");
  EXPECT_EQ(one[0].text, "two");
  EXPECT_EQ(one[1].text, "line 5999");
  EXPECT_EQ(one[1].modified_ms, 1000000u);

  auto many = read_log_files(places, 10000);
  EXPECT_EQ(std::count(many[1].text.begin(), many[1].text.end(), '\n'), 4999);
  EXPECT_TRUE(many[1].text.starts_with("line 1000\n"));
}

// Places that are a symbolic link, a folder or, when run as root, a file owned by someone else are
// left out without an error. Only the plain file of the running user remains.
TEST(LogFiles, ALinkOrAnotherUsersFileIsNotRead) {
  TempDir tmp;
  const auto secret = tmp.path / "secret", own = tmp.path / "own.log";
  std::ofstream(secret) << "not for the asker\n";
  std::ofstream(own) << "mine\n";
  fs::create_symlink(secret, tmp.path / "app.log");
  fs::create_directory(tmp.path / "folder.log");
  std::vector<LogFilePlace> places{
      {"link", tmp.path / "app.log"}, {"folder", tmp.path / "folder.log"}, {"own", own}};
  // As root, a file of another user can be made to stand in a log's place.
  const bool root = ::geteuid() == 0;
  const auto foreign = tmp.path / "foreign.log";
  // Only root may give a file away, so the foreign case is added just then; the expected result is
  // the same either way.
  if (root) {
    std::ofstream(foreign) << "someone else's\n";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    places.push_back({"foreign", foreign});
  }
  const auto tails = read_log_files(places, 10);
  ASSERT_EQ(tails.size(), 1u);
  EXPECT_EQ(tails[0].label, "own");
  EXPECT_EQ(tails[0].text, "mine");
}

// Needs root: the files belong to another user.
TEST(LogFiles, ADaemonRunningAsRootReadsAUsersDesktopLogsOnlyWhenThatUserOwnsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  constexpr uid_t zoe = 65534;
  const auto logs = tmp.path / "home" / "zoe" / ".local/share/Quorvel/desktop/logs";
  fs::create_directories(logs);
  // Hands zoe every folder from logs up to her home folder, stopping before "home" itself, which
  // stays root's.
  for (auto p = logs; p != tmp.path / "home"; p = p.parent_path()) ASSERT_EQ(::chown(p.c_str(), zoe, zoe), 0);
  std::ofstream(logs / "app.log") << "zoe's app\n";
  ASSERT_EQ(::chown((logs / "app.log").c_str(), zoe, zoe), 0);
  // A file of root's in zoe's place is not hers to show.
  std::ofstream(logs / "old.log") << "root's secret\n";
  // Nor may a file of zoe's stand in the daemon's own place.
  fs::create_directories(tmp.path / "s" / "logs");
  std::ofstream(tmp.path / "s" / "logs" / "agent.log") << "zoe's fake\n";
  // With zoe as its owner, agent.log must be missing from the result even though it sits in the
  // daemon's folder; agent.old.log, still root's, must be there.
  ASSERT_EQ(::chown((tmp.path / "s" / "logs" / "agent.log").c_str(), zoe, zoe), 0);
  std::ofstream(tmp.path / "s" / "logs" / "agent.old.log") << "the daemon's own\n";

  auto places = collect_log_files(tmp.path / "s", tmp.path / "home");
  // Root's desktop places are dropped so that the result rests only on the files made above.
  std::erase_if(places, [](const LogFilePlace& p) { return p.label.find("of root") != std::string::npos; });
  std::vector<std::string> read;
  for (const auto& tail : read_log_files(places, 10)) read.push_back(tail.label + ": " + tail.text);
  // Tails arrive newest first, and these files are written moments apart, so sorting gives a fixed
  // order to compare.
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"agent (older): the daemon's own", "app of zoe: zoe's app"}));
}

// The set-up counts for the whole process: another test that calls init_agent_logging earlier in
// the same process would take the log file away from this one.
TEST(AgentLogging, RunWritesTheLogFileOnce) {
  TempDir tmp;
  init_agent_logging(tmp.path, agent_program, agent_log_filter, false);
  log_for("quorveld::test").info("hello from the {}", "daemon");
  log_for("quorvel_mesh::test").info("not at warn");
  flush_logs();
  std::ifstream in(tmp.path / "logs" / "agent.log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // The date takes the first ten characters, as in 2026-12-22, so the T before the time stands at
  // index 10.
  EXPECT_EQ(line.substr(10, 1), "T");
  EXPECT_NE(line.find("quorveld::test: hello from the daemon"), std::string::npos) << line;
  // A second line would mean that the info line from quorvel_mesh got past the filter or that the
  // first was written twice.
  EXPECT_FALSE(std::getline(in, line)) << line;
  // A second set-up changes nothing: no file in the other folder.
  TempDir other;
  init_agent_logging(other.path, agent_program, agent_log_filter, false);
  EXPECT_FALSE(fs::exists(other.path / "logs"));
}

}  // namespace
}  // namespace quorvel::daemon

namespace quorvel::daemon {

// Named (outside the unnamed namespace) so that the crash record can name it.
[[gnu::noinline]] void fail_beyond_recovery() { throw std::runtime_error("the disk said no"); }
// An exception may not leave here: the run time ends the program.
[[gnu::noinline]] void must_not_fail() noexcept { fail_beyond_recovery(); }

namespace {

TEST(AgentLoggingDeathTest, UncaughtFailureLeavesACrashRecord) {
  // The child runs this body again in a fresh process (threadsafe style):
  // it finds the folder through the environment the parent set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The folder name holds the parent's process id, which the child does not share, so the child
  // must take the name from the variable. Only the parent clears the folder.
  std::string dir;
  if (const char* set = std::getenv("QV_TEST_CRASH_DIR")) {
    dir = set;
  } else {
    dir = (fs::temp_directory_path() / ("qv-daemon-crash-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    ::setenv("QV_TEST_CRASH_DIR", dir.c_str(), 1);
  }
  EXPECT_DEATH(
      {
        init_agent_logging(fs::path(dir), agent_program, agent_log_filter, false);
        log_for("quorveld::test").info("about to fail");
        must_not_fail();
      },
      "");
  ::unsetenv("QV_TEST_CRASH_DIR");
  std::ifstream in(fs::path(dir) / "reports" / "crash.toml");
  std::stringstream text;
  text << in.rdbuf();
  const std::string crash = text.str();
  // The record is already in memory, so the folder can go before the checks and is not left behind
  // when one of them fails.
  fs::remove_all(dir);
  EXPECT_NE(crash.find("program = \"agent\"\n"), std::string::npos) << crash;
  EXPECT_NE(crash.find("message = \"the disk said no\"\n"), std::string::npos) << crash;
  EXPECT_NE(crash.find("thread = \"main\"\n"), std::string::npos) << crash;
  EXPECT_NE(crash.find("quorvel::daemon::fail_beyond_recovery() +0x"), std::string::npos) << crash;
  // The log is kept inside a TOML string, so its line feeds appear as a backslash and an n.
  EXPECT_NE(crash.find("quorveld::test: about to fail\\n"), std::string::npos) << crash;
  // The closing quote follows the message directly: the kept log ends with the failure line and
  // without any details below it.
  EXPECT_NE(crash.find("the program failed: the disk said no\""), std::string::npos) << crash;
}

}  // namespace
}  // namespace quorvel::daemon
