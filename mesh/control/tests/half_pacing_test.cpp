// Pacing of connection-half reports on a test clock: the sliding window,
// holds of held connections, priorities and the next wake-up.

#include "mesh/control/half_pacing.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;

// A key made from 32 bytes, as opposed to the single-byte keys used elsewhere in these tests. Both
// convert to HalfKey but remain different kinds.
HalfKey peer(std::uint8_t b) {
  std::array<std::uint8_t, 32> id{};
  id.fill(b);
  return id;
}

WaitingHalf half(std::uint64_t connection, bool priority, bool held, std::uint64_t stamp) {
  WaitingHalf w;
  w.report.connection = connection;
  w.priority = priority;
  w.held = held;
  w.stamp = stamp;
  return w;
}

// Pending, sent and window start out empty, so a fresh queue has its whole limit free and no
// connection on hold.
HalfReportQueue queue(std::uint64_t limit, Duration window, Duration hold) {
  HalfReportQueue q;
  q.limit = limit;
  q.window_length = window;
  q.hold_time = hold;
  return q;
}

// The connections taken one call after another, 0 for none.
std::vector<std::uint64_t> drain(HalfReportQueue& q, SteadyTime now, int calls) {
  // Each take removes the half it returns, so repeated calls at one moment show the sending order.
  // Since 0 marks an empty take, the connections in these tests are numbered from 1.
  std::vector<std::uint64_t> out;
  for (int i = 0; i < calls; ++i) {
    auto taken = take_half_report(q, now);
    out.push_back(taken ? taken->connection : 0);
  }
  return out;
}

// Two reports may go in 10 s. They leave at 0 s and 3 s, so at 4 s the window is full and a third
// has to wait until 10 s, when the first drops out.
TEST(HalfPacing, AFullWindowLetsNothingGoUntilItsOldestReportAgesOut) {
  TestClock clock;
  auto q = queue(2, 10s, 0s);
  const SteadyTime first = clock.steady_now();
  q.pending[peer(1)] = half(1, false, false, 1);
  EXPECT_EQ(take_half_report(q, first)->connection, 1u);
  clock.advance(3s);
  q.pending[peer(2)] = half(2, false, false, 2);
  EXPECT_EQ(take_half_report(q, clock.steady_now())->connection, 2u);

  clock.advance(1s);
  // With the priority mark and the smallest stamp this half would beat any other, so the full
  // window is the one thing that can hold it back.
  q.pending[static_cast<std::uint8_t>(1)] = half(3, true, false, 0);
  EXPECT_FALSE(take_half_report(q, clock.steady_now())) << "not even a half with the priority mark";
  // The wake-up follows the oldest report in the window (0 s + 10 s), not the newest, which would
  // give 13 s.
  EXPECT_EQ(next_half_report_time(q, clock.steady_now()), first + 10s);

  clock.advance(6s);  // the first report is exactly 10 s old now
  EXPECT_EQ(next_half_report_time(q, clock.steady_now()), clock.steady_now());
  EXPECT_EQ(take_half_report(q, clock.steady_now())->connection, 3u);
  EXPECT_EQ(next_half_report_time(q, clock.steady_now()), std::nullopt) << "nothing waits";
}

TEST(HalfPacing, AHeldConnectionWaitsItsHoldWhileOthersGo) {
  TestClock clock;
  // The limit of 100 is far above what this test sends, so a half that stays behind does so
  // because of its hold.
  auto q = queue(100, 1s, 30s);
  const SteadyTime start = clock.steady_now();
  q.pending[peer(1)] = half(1, true, true, 1);
  // Being held does not delay a connection's first report. Taking it notes the time from which the
  // 30 s hold is counted.
  EXPECT_EQ(drain(q, start, 1), std::vector<std::uint64_t>{1});

  clock.advance(5s);
  q.pending[peer(1)] = half(11, true, true, 2);    // held, reported 5 s ago
  q.pending[peer(2)] = half(2, false, false, 9);   // behind it in every order
  q.pending[peer(3)] = half(3, false, true, 8);    // held, never reported
  // The half for the first key would lead by priority and stamp, but it is passed over without
  // blocking those behind it. Stamp 8 then goes before stamp 9, and the third call finds nothing
  // free to go.
  EXPECT_EQ(drain(q, clock.steady_now(), 3), (std::vector<std::uint64_t>{3, 2, 0}));
  EXPECT_EQ(next_half_report_time(q, clock.steady_now()), start + 30s);

  clock.advance(25s);
  // 5 s and 25 s make exactly 30 s, so a hold is over at its last moment, not just after it.
  EXPECT_EQ(drain(q, clock.steady_now(), 1), std::vector<std::uint64_t>{11});
}

// One key changes every second with a hold of 60 s, but the held flag is off, so the hold does not
// count. The reports at 0, 1 and 2 s fill the limit of 3, and the one at 3 s is stopped by the
// window.
TEST(HalfPacing, AnUnheldConnectionGoesAgainAsSoonAsItChanges) {
  TestClock clock;
  auto q = queue(3, 60s, 60s);
  std::vector<std::uint64_t> taken;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    q.pending[peer(7)] = half(n, false, false, n);
    auto t = take_half_report(q, clock.steady_now());
    taken.push_back(t ? t->connection : 0);
    clock.advance(1s);
  }
  EXPECT_EQ(taken, (std::vector<std::uint64_t>{1, 2, 3, 0})) << "three within the window, then the limit";
  // Send times are kept for held connections alone; connections that are not held must not make
  // this map grow.
  EXPECT_TRUE(q.sent.empty());
}

// The marked halves go first, stamp 5 before 7, then the unmarked ones, stamp 0 before 1. The
// smallest stamp of all still waits behind both marked halves.
TEST(HalfPacing, PriorityFirstThenTheSmallerStamp) {
  TestClock clock;
  auto q = queue(10, 1s, 1s);
  q.pending[peer(1)] = half(1, false, false, 1);
  q.pending[peer(2)] = half(2, true, false, 7);
  q.pending[peer(3)] = half(3, true, false, 5);
  q.pending[static_cast<std::uint8_t>(0)] = half(4, false, false, 0);
  EXPECT_EQ(drain(q, clock.steady_now(), 5), (std::vector<std::uint64_t>{3, 2, 4, 1, 0}));
}

TEST(HalfPacing, KeysOfOneKindAreOneConnection) {
  EXPECT_EQ(HalfKey(static_cast<std::uint8_t>(1)), HalfKey(static_cast<std::uint8_t>(1)));
  EXPECT_NE(HalfKey(static_cast<std::uint8_t>(1)), HalfKey(static_cast<std::uint8_t>(2)));
  EXPECT_NE(HalfKey(static_cast<std::uint8_t>(0)), peer(0)) << "a kind is never a value";
  EXPECT_EQ(peer(4), peer(4));
}

// The queue states are written by hand instead of being built up through takes, so that times an
// hour old can still be in them when the next wake-up is asked for.
TEST(HalfPacing, TheNextTimeIsNeverBeforeNow) {
  TestClock clock;
  const SteadyTime old = clock.steady_now();
  clock.advance(1h);
  const SteadyTime now = clock.steady_now();
  struct Case {
    const char* what;
    HalfReportQueue q;
    std::optional<SteadyTime> want;
  };
  auto stale_hold = queue(5, 1s, 10s);
  stale_hold.sent[peer(1)] = old;
  stale_hold.pending[peer(1)] = half(1, false, true, 0);
  // The old entry still sits in the window and fills the limit of 1. The answer has to allow for
  // its age without a take having cleared it out first.
  auto stale_window = queue(1, 10s, 0s);
  stale_window.window = {old};
  stale_window.pending[peer(1)] = half(1, false, false, 0);
  // With a limit of 0 no report ageing out can ever make room, so there is no time to name, even
  // though a half is waiting.
  auto never = queue(0, 10s, 0s);
  never.pending[peer(1)] = half(1, false, false, 0);
  // Adding the longest possible duration to the current time can overflow, so the sum has to stop
  // at the largest time point instead of wrapping into the past.
  auto huge_hold = queue(5, 1s, Duration::max());
  huge_hold.sent[peer(1)] = now;
  huge_hold.pending[peer(1)] = half(1, false, true, 0);
  const Case cases[] = {
      {"a hold that ended long ago", stale_hold, now},
      {"a window that aged out long ago", stale_window, now},
      {"no room ever", never, std::nullopt},
      {"a hold to the end of time", huge_hold, SteadyTime::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(next_half_report_time(c.q, now), c.want) << c.what;
}

}  // namespace
}  // namespace quorvel::mesh
