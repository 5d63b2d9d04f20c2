/*
 * Tests the helpers that keep secrets and settings in files readable by their owner alone. Writing
 * goes through a neighbouring ".tmp" file that takes the final name when complete, so a failure
 * leaves the old contents in place. The tests therefore look at three things again and again: the
 * contents, the mode bits, and which names remain in the folder. Creating a file once is a
 * separate promise, checked between processes that start at the same moment.
 */
#include "base/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/tests/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the setuid, setgid and sticky bits besides the permissions, so an unexpected one fails
  // the comparison too.
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateDir, CreatedFoldersGet0700AndExistingOnesKeepTheirMode) {
  TempDir tmp;
  // A mode other than 0700, so that the last check can tell an untouched folder from one that was
  // tightened.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto deep = tmp / "a/b/c";
  ASSERT_TRUE(make_private_dir(deep)) << "first";
  ASSERT_TRUE(make_private_dir(deep)) << "again";
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
}

TEST(PrivateDir, AFileInTheWayIsAnErrorNamingThePath) {
  TempDir tmp;
  ASSERT_TRUE(write_private_file(tmp / "f", "x"));
  auto r = make_private_dir(tmp / "f");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find((tmp / "f").string()), std::string::npos) << r.error().text();
}

TEST(PrivateFile, WritesWith0600ReplacesAndLeavesNoTmp) {
  TempDir tmp;
  const auto path = tmp / "state/device.key";
  ASSERT_TRUE(write_private_file(path, "first"));
  ASSERT_TRUE(write_private_file(path, "second, longer"));
  EXPECT_EQ(*read_text_file(path), "second, longer");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(tmp / "state"), 0700u);
  // A leftover temporary file would show up here as a second name.
  EXPECT_EQ(names_in(tmp / "state"), std::vector<std::string>{"device.key"});
}

TEST(PrivateFile, StaleWideTmpFileIsNotPublishedWithItsMode) {
  TempDir tmp;
  const auto path = tmp / "control.toml";
  {
    // Stands for a write that was cut short. Its text is longer than "new", so leftover bytes
    // would show in the contents, and its mode of 0666 would show if the file were reused as it
    // is.
    FILE* f = std::fopen((path.string() + ".tmp").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("stale stale stale stale", f);
    std::fclose(f);
    ::chmod((path.string() + ".tmp").c_str(), 0666);
  }
  ASSERT_TRUE(write_private_file(path, "new"));
  EXPECT_EQ(*read_text_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST(PrivateFile, FailedWriteKeepsOldFileAndNamesThePath) {
  TempDir tmp;
  const auto path = tmp / "rules";
  ASSERT_TRUE(write_private_file(path, "old"));
  // A folder where the temporary file should go makes the write fail.
  fs::create_directory(path.string() + ".tmp");
  auto r = write_private_file(path, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(path.string()), std::string::npos) << r.error().text();
  // The failure came before the final name was touched, so the earlier contents are still whole.
  EXPECT_EQ(*read_text_file(path), "old");
}

TEST(PrivateFile, AMoveReplacesTheTargetAndAFailedOneNamesIt) {
  TempDir tmp;
  const auto staged = tmp / "joining" / "device.key", target = tmp / "device.key";
  ASSERT_TRUE(write_private_file(staged, "new"));
  ASSERT_TRUE(write_private_file(target, "old"));
  ASSERT_TRUE(move_private_file(staged, target));
  EXPECT_EQ(*read_text_file(target), "new");
  EXPECT_FALSE(fs::exists(staged));

  // The source is gone after the first move, so this one fails. The error names the target, the
  // file the caller wanted saved, and the target keeps its contents.
  auto again = move_private_file(staged, target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "saving " + target.string() + ": No such file or directory");
  EXPECT_EQ(*read_text_file(target), "new");
}

TEST(ReadFile, MissingFileIsNotFoundWithThePath) {
  TempDir tmp;
  auto r = read_file(tmp / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(r.error().text(), "reading " + (tmp / "nope").string() + ": No such file or directory");
}

TEST(CreateOnce, SecondCallKeepsTheFirstContents) {
  TempDir tmp;
  const auto path = tmp / "keys/device.key";
  EXPECT_EQ(create_private_file_once(path, "one"), Result<bool>(true));
  // True means this call created the file; false means one was already there, which is a normal
  // outcome and not an error.
  EXPECT_EQ(create_private_file_once(path, "two"), Result<bool>(false));
  EXPECT_EQ(*read_text_file(path), "one");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(tmp / "keys"), std::vector<std::string>{"device.key"});
}

TEST(CreateOnce, RacingProcessesOnAnEmptyFolderEndWithOneWholeWinner) {
  constexpr int racers = 8;
  // Repeated with a new folder each time, since a single round might not hit a bad interleaving.
  // The "state" folder is missing too, so the racers also compete to create it.
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    const auto path = tmp / "state/device.key";
    // A starting gate: nobody writes to it, and each child's read ends when the last write end is
    // closed. The children close their own copies, and the parent closes its copy after the last
    // fork.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < racers; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
        // Each racer writes 4096 copies of its own letter, so a mix of two writers can be seen in
        // the result.
        std::string body(4096, static_cast<char>('a' + i));
        auto r = create_private_file_once(path, body);
        ::_exit(!r ? 2 : (*r ? 1 : 0));
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    int winners = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 2) << "a racer failed";
      // The exit status is 1 for the racer that created the file and 0 for one that found it, with
      // 2 ruled out above, so the sum is the number of winners.
      winners += WEXITSTATUS(status);
    }
    EXPECT_EQ(winners, 1);
    auto text = read_text_file(path);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 4096u);
    EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos) << "mixed contents";
    // The losers must clean up as well: no temporary file of theirs may remain.
    EXPECT_EQ(names_in(tmp / "state"), std::vector<std::string>{"device.key"});
  }
}

}  // namespace
}  // namespace quorvel
