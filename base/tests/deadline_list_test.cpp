#include "base/deadline_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>

#include "base/runtime.hpp"
#include "base/tests/cancellation_memory.hpp"
#include "base/timeout.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hung test: the waits below end when the test clock
// moves, never on this real limit.
constexpr auto hang_guard = 60s;

Task<bool> woken(std::shared_ptr<Notifier> wake, std::uint64_t seen) {
  auto waiting = wake->wait(seen);
  auto waited = co_await with_timeout(real_clock(), hang_guard, std::move(waiting));
  co_return waited.has_value();
}

// Waits at 10 s, 20 s and 30 s share one timer; a withdrawn earlier wait
// arms one of its own that wakes nobody; each fire wakes exactly the waits
// whose deadline came and arms the next.
TEST(DeadlineList, WakesEachWaitAtItsDeadlineOnFewTimers) {
  Runtime rt({.threads = 1});
  auto ex = rt.io().get_executor();
  TestClock clock;
  DeadlineList list(clock);
  const SteadyTime start = clock.steady_now();
  auto ten = std::make_shared<Notifier>(), twenty = std::make_shared<Notifier>(),
       thirty = std::make_shared<Notifier>(), five = std::make_shared<Notifier>();
  const auto seen_ten = ten->epoch(), seen_twenty = twenty->epoch(), seen_thirty = thirty->epoch();
  const auto seen_five = five->epoch();

  auto due_ten = list.wake_at(start + 10s, ten, ex);
  auto due_thirty = list.wake_at(start + 30s, thirty, ex);
  auto due_twenty = list.wake_at(start + 20s, twenty, ex);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(clock.next_deadline(), start + 10s);
  {
    auto due_five = list.wake_at(start + 5s, five, ex);
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    EXPECT_EQ(clock.next_deadline(), start + 5s);
  }
  EXPECT_EQ(list.waiting(), 3u);

  clock.advance(5s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  EXPECT_TRUE(rt.block_on(woken(ten, seen_ten)));
  // The fire that woke the first armed the next deadline, and only that.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(clock.next_deadline(), start + 20s);
  EXPECT_EQ(five->epoch(), seen_five);
  EXPECT_EQ(twenty->epoch(), seen_twenty);
  EXPECT_EQ(list.waiting(), 2u);

  // Withdrawn before its time: the timer fires for nothing, the last wait
  // still comes.
  due_twenty = DeadlineList::Due{};
  clock.advance(10s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.next_deadline(), start + 30s);
  EXPECT_EQ(twenty->epoch(), seen_twenty);
  clock.advance(10s);
  EXPECT_TRUE(rt.block_on(woken(thirty, seen_thirty)));
  EXPECT_EQ(list.waiting(), 0u);

  // A deadline already reached wakes at once and leaves nothing behind.
  const auto seen_now = five->epoch();
  auto past = list.wake_at(clock.steady_now(), five, ex);
  EXPECT_NE(five->epoch(), seen_now);
  EXPECT_EQ(list.waiting(), 0u);
}

// Once the last wait is withdrawn no timer sleeps on: an io_context with
// nothing else to do ends its run() at once, not when a deadline ten
// minutes away would have come.
TEST(DeadlineList, NoTimerOutlivesTheLastWait) {
  boost::asio::io_context io;
  DeadlineList list(real_clock());
  auto wake = std::make_shared<Notifier>();
  {
    auto due = list.wake_at(real_clock().steady_now() + 600s, wake, io.get_executor());
    auto later = list.wake_at(real_clock().steady_now() + 900s, wake, io.get_executor());
  }
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  EXPECT_EQ(ran.wait_for(hang_guard), std::future_status::ready);
  if (ran.wait_for(0s) != std::future_status::ready) io.stop();
}

// A clock whose every sleep is over at once: it jumps to the deadline.
class JumpingClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return 0; }
  SteadyTime steady_now() const override { return now_; }
  Task<void> sleep_until(SteadyTime deadline) override {
    now_ = std::max(now_, deadline);
    co_return;
  }

 private:
  SteadyTime now_ = SteadyTime{} + std::chrono::hours(1);
};

// A timer armed from a thread of its own io_context, whose sleep is already
// over when it begins, fires after the list has let its lock go: before, it
// fired inside the arming call and waited for the lock its caller held.
TEST(DeadlineList, ATimerWhoseSleepIsOverFiresOutsideTheArmingCall) {
  boost::asio::io_context io;
  JumpingClock clock;
  DeadlineList list(clock);
  bool called = false;
  DeadlineList::Due due;
  boost::asio::post(io, [&] {
    due = list.call_at(clock.steady_now() + 1s, [&] { called = true; }, io.get_executor());
  });
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  if (ran.wait_for(hang_guard) != std::future_status::ready) {
    ADD_FAILURE() << "the io_context's thread is stuck in the deadline list";
    std::_Exit(1);  // a thread that waits for itself cannot be joined
  }
  EXPECT_TRUE(called);
  EXPECT_EQ(list.waiting(), 0u);
}

// A timer whose sleep is over at once ends without ever waiting, and so
// takes one more step after its body; its cancellation state lives in the
// signal it is taken off the list with, which must outlive that step. The
// cases: the timer's signal is the last the list holds, or one of several.
TEST(DeadlineList, ATimerThatNeverWaitedOutlivesItsCancellationSignal) {
  for (int waits : {1, 3}) {
    boost::asio::io_context io;
    JumpingClock clock;
    DeadlineList list(clock);
    int called = 0;
    std::vector<DeadlineList::Due> due(static_cast<std::size_t>(waits));
    boost::asio::post(io, [&] {
      for (int i = 0; i < waits; ++i)
        due[static_cast<std::size_t>(i)] = list.call_at(
            clock.steady_now() + std::chrono::seconds(i + 1),
            [&] {
              ++called;
              quorvel::testing::fill_cancellation_memory_cache();
            },
            io.get_executor());
    });
    auto ran = std::async(std::launch::async, [&] { io.run(); });
    if (ran.wait_for(hang_guard) != std::future_status::ready) {
      ADD_FAILURE() << "the io_context's thread is stuck in the deadline list";
      std::_Exit(1);
    }
    EXPECT_EQ(called, waits);
    EXPECT_EQ(list.waiting(), 0u);
  }
}

}  // namespace
}  // namespace quorvel
