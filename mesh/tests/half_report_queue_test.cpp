// The pacing of connection-half reports: a window of recent reports, first
// and closed halves before others, and a connection's held halves kept back
// until the hold since its last one is over.

#include <gtest/gtest.h>

#include "mesh/half_report_queue.hpp"

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;

proto::EndpointId device(std::uint8_t n) {
  proto::EndpointId id{};
  id[0] = n;
  return id;
}

PendingHalf waiting(std::uint64_t connection, proto::OtherEnd other, bool priority, bool held, std::uint64_t stamp) {
  PendingHalf p;
  p.half.connection = connection;
  p.half.other = other;
  p.priority = priority;
  p.held = held;
  p.sequence = stamp;
  return p;
}

TEST(HalfReportQueue, AFullWindowHoldsEveryHalfUntilItsOldestReportIsAWindowOld) {
  HalfReportQueue queue;
  queue.limit = 2;
  const SteadyTime t0{std::chrono::hours(1)};
  std::map<std::uint64_t, PendingHalf> pending;
  pending[1] = waiting(1, proto::other_end::Device{device(1)}, false, false, 1);
  pending[2] = waiting(2, proto::other_end::Device{device(2)}, false, false, 2);
  pending[3] = waiting(3, proto::other_end::Device{device(3)}, true, false, 3);
  EXPECT_EQ(take_half_report(queue, pending, t0)->connection, 3u) << "priority first";
  EXPECT_EQ(take_half_report(queue, pending, t0 + 10s)->connection, 1u) << "then the smaller stamp";
  pending[4] = waiting(4, proto::other_end::Control{}, true, false, 4);
  EXPECT_FALSE(take_half_report(queue, pending, t0 + 20s)) << "a full window lets no priority half through";
  EXPECT_EQ(next_half_report_time(queue, pending, t0 + 20s), t0 + 60s);
  EXPECT_FALSE(take_half_report(queue, pending, t0 + 59s));
  EXPECT_EQ(take_half_report(queue, pending, t0 + 60s)->connection, 4u);
  EXPECT_EQ(next_half_report_time(queue, pending, t0 + 60s), t0 + 70s);
  EXPECT_EQ(take_half_report(queue, pending, t0 + 70s)->connection, 2u);
  EXPECT_FALSE(next_half_report_time(queue, pending, t0 + 70s)) << "nothing waits";
}

TEST(HalfReportQueue, AHeldHalfWaitsOutItsConnectionsHoldWhileOthersGo) {
  HalfReportQueue queue;
  queue.hold = 30s;
  const SteadyTime t0{std::chrono::hours(1)};
  const proto::OtherEnd nas = proto::other_end::Device{device(7)};
  std::map<std::uint64_t, PendingHalf> pending;
  pending[1] = waiting(1, nas, false, true, 1);
  EXPECT_EQ(take_half_report(queue, pending, t0)->connection, 1u);

  // The connection changes again at once: held until 30 s after the last.
  pending[1] = waiting(1, nas, false, true, 2);
  pending[2] = waiting(2, proto::other_end::Device{device(8)}, false, false, 3);
  EXPECT_EQ(next_half_report_time(queue, pending, t0 + 1s), t0 + 1s) << "the unheld half may go now";
  EXPECT_EQ(take_half_report(queue, pending, t0 + 1s)->connection, 2u);
  EXPECT_FALSE(take_half_report(queue, pending, t0 + 1s));
  EXPECT_EQ(next_half_report_time(queue, pending, t0 + 1s), t0 + 30s);
  EXPECT_FALSE(take_half_report(queue, pending, t0 + 29s));
  EXPECT_EQ(take_half_report(queue, pending, t0 + 30s)->connection, 1u);

  // A half that is not held goes each time it changes; and the hold is a
  // connection key's, so the control plane's halves share one.
  for (int i = 0; i < 3; ++i) {
    pending[5] = waiting(5, nas, true, false, 10 + i);
    EXPECT_EQ(take_half_report(queue, pending, t0 + 31s)->connection, 5u) << i;
  }
  pending[6] = waiting(6, proto::other_end::Control{}, false, true, 20);
  EXPECT_TRUE(take_half_report(queue, pending, t0 + 31s));
  pending[7] = waiting(7, proto::other_end::Control{}, false, true, 21);
  EXPECT_FALSE(take_half_report(queue, pending, t0 + 40s));
  EXPECT_EQ(next_half_report_time(queue, pending, t0 + 40s), t0 + 61s);
  // Never an instant before now.
  EXPECT_EQ(next_half_report_time(queue, pending, t0 + 100s), t0 + 100s);
}

}  // namespace
}  // namespace quorvel::mesh
