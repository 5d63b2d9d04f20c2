/*
 * Tests how a crash record is made: first the pieces, which shorten source locations, filter
 * system text, fold stack frames and trim the log, then whole records written to a temporary
 * folder and parsed back from TOML. What the program was doing is process-wide state set through
 * set_doing, so the test that sets it clears it again.
 */
#include "mesh/report.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/tests/temp_dir.hpp"

namespace quorvel::mesh::report {
namespace {
namespace fs = std::filesystem;
using daemon::testing::TempDir;

// A file that cannot be opened gives an empty string, so a missing record shows up in the checks
// that follow.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path is cut to start at its last quorvel folder, with backslashes turned into slashes. Failing
// that, it starts at the folder before src, and where there is none only the file name stays. This
// keeps the folders of the building machine, such as /home/me, out of a report.
TEST(CrashRecord, Locations) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\build\\quorvel\\daemon\\state_files.cpp", "quorvel/daemon/state_files.cpp:7:3"},
      {"/home/me/quorvel/x/quorvel/mesh/report.cpp", "quorvel/mesh/report.cpp:7:3"},
      {"/usr/lib/libfoo/src/io/read.c", "libfoo/src/io/read.c:7:3"},
      {"src/main.c", "main.c:7:3"},
      {"/usr/include/c++/12/bits/vector.tcc", "vector.tcc:7:3"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(location_text(path, 7, 3), want) << path;
}

TEST(CrashRecord, KeptCharacters) {
  EXPECT_EQ(keep_report_chars("Debian GNU/Linux 12 (bookworm), kernel 6.1.0-13-amd64\n\"x\"=;"),
            "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-13-amd64x");
  // 401 characters go in and 300 come out, so the cap cuts the end.
  EXPECT_EQ(keep_report_chars(std::string(400, 'a') + "b").size(), 300u);
  TempDir tmp;
  // The first PRETTY_NAME counts and loses its quotes; the later one is ignored.
  std::ofstream(tmp.path / "os-release") << "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nPRETTY_NAME=no\n";
  std::ofstream(tmp.path / "osrelease") << "6.1.0-13-amd64\n";
  EXPECT_EQ(os_version_text(tmp.path / "os-release", tmp.path / "osrelease"),
            "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-13-amd64");
  // With neither file readable both parts are empty and only the joining text remains.
  EXPECT_EQ(os_version_text(tmp.path / "none", tmp.path / "none"), ", kernel ");
}

TEST(CrashRecord, StackLinesInOwnTerms) {
  // Stands for a known address in the program, from which frames without a known start are
  // measured.
  const std::uintptr_t anchor = 0x10000;
  std::vector<Frame> frames{
      {"backtrace", 0x1, std::nullopt},
      {"quorvel::mesh::report::stack()", 0x2, std::nullopt},
      {"quorvel::daemon::serve()", 0x10100, 0x10080},
      {"g_main_loop_run", 0x7f0000000000, std::nullopt},
      {std::nullopt, 0x7f0000000100, std::nullopt},
      {"pthread_create", 0x7f0000000200, std::nullopt},
      {"quorvel::daemon::run()", 0x8000, std::nullopt},
      {std::nullopt, 0x10400, std::nullopt},
      {"__libc_start_main", 0x7f0000000300, std::nullopt},
  };
  // The two leading frames, which belong to taking the stack, are dropped. serve() is 0x10100 -
  // 0x10080 = 0x80 past its start. run() has no start, so it is measured from the anchor: 0x8000 -
  // 0x10000 = -0x8000. The nameless frame at 0x10400 lies near the anchor and counts as the
  // program's own, while the one at 0x7f0000000100 is folded in with its neighbours.
  const std::vector<std::string> want{
      "quorvel::daemon::serve() +0x80", "\u2026 3 frames of other code", "quorvel::daemon::run() (quorvel -0x8000)",
      "quorvel +0x400", "\u2026 1 frames of other code"};
  EXPECT_EQ(stack_lines(frames, anchor), want);

  std::vector<Frame> deep(100, Frame{"quorvel::f()", 0x10010, 0x10000});
  EXPECT_EQ(stack_lines(deep, anchor).size(), max_stack_lines);
}

TEST(CrashRecord, LogWithoutTheFailuresDetails) {
  // An indented line after an ordinary entry is kept. The ten after the failure line are dropped,
  // up to the next line that starts with a time.
  std::string tail = "2026-12-22T01:00:00.000Z info quorveld: started\n  continued\n";
  tail += "2026-12-22T01:00:01.000Z error quorvel_mesh::logs: main the program failed: boom\n";
  for (int i = 0; i < 10; ++i) {
    tail += "   detail ";
    tail += std::to_string(i);
    tail += '\n';
  }
  tail += "2026-12-22T01:00:02.000Z info quorveld: after";
  EXPECT_EQ(crash_log_text(tail),
            "2026-12-22T01:00:00.000Z info quorveld: started\n  continued\n"
            "2026-12-22T01:00:01.000Z error quorvel_mesh::logs: main the program failed: boom\n"
            "2026-12-22T01:00:02.000Z info quorveld: after");
  std::string many;
  for (int i = 0; i < 400; ++i) {
    many += 'x';
    many += std::to_string(i);
    many += '\n';
  }
  const auto kept = crash_log_text(many);
  // Of x0 to x399 the oldest lines go first; starting at x101 leaves 299 numbered lines.
  EXPECT_TRUE(kept.starts_with("x101\n")) << kept.substr(0, 20);
}

TEST(CrashRecord, WrittenAsTomlThatReadsBack) {
  TempDir tmp;
  const auto log = tmp.path / "logs" / "agent.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "2026-12-22T01:00:00.000Z info quorveld: \"quoted\" \\ line\n";
  const auto path = crash_path(tmp.path);
  EXPECT_EQ(path, tmp.path / "reports" / "crash.toml");
  Failure failure{std::string(5000, 'm'), "/x/quorvel/daemon/run.cpp", 12, 5, stack()};
  // Recorded from a second thread, which has no name, so the record says "unnamed"; the later call
  // from the main thread says "main". The join makes sure the file is complete before it is read.
  std::thread([&] { record(path, "agent", log, failure); }).join();
  auto doc = proto::parse_toml_document(slurp(path));
  ASSERT_TRUE(doc) << doc.error().text();
  auto crash = proto::crash_from_toml(*doc);
  ASSERT_TRUE(crash) << crash.error().text();
  EXPECT_EQ(crash->program, "agent");
  EXPECT_EQ(crash->version, "0.5.0-beta (build 314)");
  EXPECT_EQ(crash->build, 314u);
  // The message is cut from 5000 characters to 4000.
  EXPECT_EQ(crash->message, std::string(4000, 'm'));
  EXPECT_EQ(crash->thread, "unnamed");
  EXPECT_EQ(crash->location, "quorvel/daemon/run.cpp:12:5");
  EXPECT_FALSE(crash->gpu);
  EXPECT_EQ(crash->log, "2026-12-22T01:00:00.000Z info quorveld: \"quoted\" \\ line");
  EXPECT_FALSE(crash->stack.empty());
  // A value that is not known is left out of the file altogether, key included.
  EXPECT_EQ(slurp(path).find("gpu"), std::string::npos);
  // crash.toml must be the only entry, so writing leaves no temporary file beside it.
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().filename(), "crash.toml");

  set_doing("joining");
  Failure silent{std::nullopt, "a.cpp", 1, 1, {}};
  // Writes over the first record at the same path. A failure without a message gets a placeholder,
  // and no log path gives an empty log.
  record(path, "agent", std::nullopt, silent);
  crash = proto::crash_from_toml(*proto::parse_toml_document(slurp(path)));
  EXPECT_EQ(crash->message, "(no message)");
  EXPECT_EQ(crash->doing, "joining");
  EXPECT_EQ(crash->thread, "main");
  EXPECT_EQ(crash->log, "");
  set_doing("");
}

// A plain file stands where the folder is needed, so the record cannot be kept. record must
// neither throw nor stay silent: it prints a single line on stderr that names the path.
TEST(CrashRecord, UnusableFolderGivesOnlyANote) {
  TempDir tmp;
  std::ofstream(tmp.path / "reports") << "a file where the folder should be";
  ::testing::internal::CaptureStderr();
  record(tmp.path / "reports" / "crash.toml", "agent", std::nullopt, Failure{});
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      err.starts_with("note: cannot keep the problem report " + (tmp.path / "reports" / "crash.toml").string() + ": "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace quorvel::mesh::report
