// Writing whole buffers: short writes and interrupted calls are repeated, a
// write that writes nothing ends the loop with an error.

#include "base/fd_write.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The fake write calls below act on this script, one step a call: a count
// to write (at most what is asked), or -1 for an interrupted call.
std::vector<long> script;
std::string written;

ssize_t scripted(int, const void* bytes, std::size_t count) {
  if (script.empty()) return static_cast<ssize_t>(0);
  const long step = script.front();
  script.erase(script.begin());
  if (step < 0) {
    errno = EINTR;
    return -1;
  }
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(step), count);
  written.append(static_cast<const char*>(bytes), n);
  return static_cast<ssize_t>(n);
}

TEST(WriteAllFd, RepeatsShortAndInterruptedWritesAndStopsAtAWriteOfNothing) {
  script = {2, -1, 3, 100};
  written.clear();
  EXPECT_TRUE(write_all_fd(7, std::string_view("hello world"), &scripted));
  EXPECT_EQ(written, "hello world");

  // A device that takes two bytes and then nothing more: an error, not a loop.
  script = {2};
  written.clear();
  auto stuck = write_all_fd(7, std::string_view("hello"), &scripted);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), ErrorKind::write_zero);
  EXPECT_EQ(stuck.error().text(), "failed to write whole buffer");
  EXPECT_EQ(written, "he");

  // The system's own errors come back with its text.
  auto closed = write_all_fd(-1, std::string_view("x"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Bad file descriptor");
}

}  // namespace
}  // namespace quorvel
