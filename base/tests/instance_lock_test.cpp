/*
 * Checks that a lock on a state folder or a pipe path admits one holder at a time and tells a
 * refused caller which process has it. Most tests take both locks inside one process, so the lock
 * has to conflict even between two holders of the same process. The killed-holder test forks a
 * child instead, to show that the lock ends with its process and not with a tidy release.
 */
#include "base/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/tests/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;

TEST(InstanceLock, ASecondHolderIsRefusedWithTheFirstOnesProcessUntilItLetsGo) {
  TempDir tmp;
  auto first = lock_state_dir(tmp.path(), "quorvel-control");
  ASSERT_TRUE(first) << first.error().text();
  auto second = lock_state_dir(tmp.path(), "quorvel-control");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            fmt::format("quorvel-control is already running with the state folder {} (process {})", tmp.path().string(),
                        ::getpid()));
  EXPECT_EQ(second.error().kind(), ErrorKind::already_exists);

  *first = InstanceLock();
  // Succeeds because assigning an empty lock to the first holder released what it held. The new
  // lock is a temporary and is let go at once.
  EXPECT_TRUE(lock_state_dir(tmp.path(), "quorvel-control"));
}

TEST(InstanceLock, APipePathIsLockedBesideThePipe) {
  TempDir tmp;
  const auto pipe = tmp / "pipe";
  auto first = lock_pipe_path(pipe, "quorvel-network");
  ASSERT_TRUE(first) << first.error().text();
  // The lock file's name is the pipe's path with ".lock" added; the pipe itself is never created
  // here.
  EXPECT_TRUE(std::filesystem::exists(tmp / "pipe.lock"));
  auto second = lock_pipe_path(pipe, "quorvel-network");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            fmt::format("quorvel-network is already running at {} (process {})", pipe.string(), ::getpid()));
  // The state folder's lock is another file.
  EXPECT_TRUE(lock_state_dir(tmp.path(), "quorvel-network"));
}

TEST(InstanceLock, AKilledHolderLeavesNothingThatKeepsTheNextStartOut) {
  TempDir tmp;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = lock_state_dir(tmp.path(), "quorvel-relay");
    const char byte = held ? 'y' : 'n';
    // Reports whether the child got the lock. The child then sleeps with the lock held until it is
    // killed.
    [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child has tried the lock, so the parent can't get there first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  auto busy = lock_state_dir(tmp.path(), "quorvel-relay");
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().text().find(fmt::format("(process {})", child)), std::string::npos) << busy.error().text();

  ::kill(child, SIGKILL);
  int status = 0;
  // Returns once the child has ended, so the next attempt doesn't race with a holder that is still
  // dying.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto taken = lock_state_dir(tmp.path(), "quorvel-relay");
  EXPECT_TRUE(taken) << taken.error().text();
}

TEST(InstanceLock, AMissingFolderIsAnErrorNamingTheLockFile) {
  TempDir tmp;
  auto r = lock_state_dir(tmp / "missing", "quorvel-control");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opening " + (tmp / "missing" / "lock").string());
}

}  // namespace
}  // namespace quorvel
