#pragma once
// Time, injectable: code that reads the time or sleeps takes a `Clock&`, so
// that tests drive a TestClock by hand and a 24-hour timer passes in
// microseconds of real time.
//
//   wall time    now_ms(): Unix time in milliseconds (for `_ms` fields)
//   steady time  steady_now(): for intervals and deadlines, never jumps
//   timers       co_await clock.sleep(1h), sleep_until(deadline)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/stream.hpp"

namespace quorvel {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
  virtual SteadyTime steady_now() const = 0;
  // Returns once steady_now() >= deadline. Cancellable like any Asio wait.
  virtual Task<void> sleep_until(SteadyTime deadline) = 0;
  Task<void> sleep(Duration d);
};

// The system's clocks and Asio timers.
class RealClock final : public Clock {
 public:
  std::uint64_t now_ms() const override;
  SteadyTime steady_now() const override;
  Task<void> sleep_until(SteadyTime deadline) override;
};

// The one real clock of the process.
Clock& real_clock();

namespace detail {
struct TestClockState;
}

// A clock that moves only when the test says so. Both times advance together
// by advance(); set_now_ms() moves the wall time alone (a clock change).
class TestClock final : public Clock {
 public:
  explicit TestClock(std::uint64_t start_ms = 1'700'000'000'000);
  ~TestClock() override;

  std::uint64_t now_ms() const override;
  SteadyTime steady_now() const override;
  Task<void> sleep_until(SteadyTime deadline) override;

  // Moves time on and wakes the sleepers whose deadline has come.
  void advance(Duration d);
  // Moves time to the earliest deadline of a sleeper; false when none sleeps.
  bool advance_to_next();
  void set_now_ms(std::uint64_t ms);

  // Tasks sleeping now, and their earliest deadline.
  std::size_t sleepers() const;
  std::optional<SteadyTime> next_deadline() const;
  // Blocks the calling (test) thread until at least n tasks sleep, or until
  // `real_limit` of real time passed; true when they do. The limit is only a
  // guard against a hung test, never part of what is tested.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(60)) const;

 private:
  std::shared_ptr<detail::TestClockState> state_;
};

}  // namespace quorvel
