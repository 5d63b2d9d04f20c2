// The pipe's places for callers: a full kind takes a newcomer only in the
// place of a caller silent for longer than the quiet time, the oldest first;
// one that spoke keeps its place; the two kinds never take each other's.

#include "net/server/caller_slots.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;

// A connection's two ends: the server's (whose descriptor a slot copies) and
// the caller's, which sees the end when the server drops it.
struct Connection {
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()); }
  ~Connection() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int server() const { return fds[0]; }
  bool dropped() const {
    pollfd p{fds[1], POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 0) == 1 && ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
  }
  std::array<int, 2> fds{-1, -1};
};

TEST(CallerSlots, ASilentCallerMakesRoomAndNoOtherDoes) {
  CallerSlots slots(CallerSlots::Limits{2, 1000ms});
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Connection> c(7);
  auto first = slots.take(true, c[0].server(), t0);
  auto second = slots.take(true, c[1].server(), t0 + 10ms);
  ASSERT_TRUE(first.slot && second.slot);
  // Full, and nobody has been silent for long: the newcomer is refused.
  EXPECT_FALSE(slots.take(true, c[2].server(), t0 + 500ms).slot);
  // The other kind has places of its own.
  auto stranger = slots.take(false, c[3].server(), t0 + 500ms);
  EXPECT_TRUE(stranger.slot);
  EXPECT_EQ(slots.taken(false), 1u);

  // Past the quiet time the oldest silent caller goes for the newcomer; one
  // that spoke stays.
  first.slot.spoke();
  auto third = slots.take(true, c[4].server(), t0 + 1500ms);
  ASSERT_TRUE(third.slot);
  EXPECT_TRUE(third.dropped_quiet);
  EXPECT_FALSE(c[0].dropped());
  EXPECT_TRUE(c[1].dropped());
  EXPECT_EQ(slots.taken(true), 2u);
  // The dropped caller's slot gives back nothing when its task ends.
  second.slot = CallerSlots::Slot();
  EXPECT_EQ(slots.taken(true), 2u);
  // The newest silent one is not silent for long yet; the spoken one never.
  EXPECT_FALSE(slots.take(true, c[5].server(), t0 + 2000ms).slot);
  auto fourth = slots.take(true, c[6].server(), t0 + 2600ms);
  EXPECT_TRUE(fourth.slot && fourth.dropped_quiet);
  EXPECT_TRUE(c[4].dropped());
  EXPECT_FALSE(c[0].dropped());
  // A place is given back when its caller goes.
  first.slot = CallerSlots::Slot();
  EXPECT_EQ(slots.taken(true), 1u);
}

}  // namespace
}  // namespace quorvel::net
