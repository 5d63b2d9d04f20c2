/*
 * Gives tasks the time and timers, either from the system's clocks or from values that a test
 * moves by hand. The test clock keeps both times and its registered sleepers in one shared state
 * under a mutex. A sleeping task registers its deadline there, then waits on a notifier and checks
 * the time again after each wake. Advancing the clock moves the times, drops the due sleepers and
 * then notifies. A condition variable separately tells a blocked test thread that the set of
 * sleepers changed.
 */
#include "base/clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/notifier.hpp"

namespace quorvel {
namespace asio = boost::asio;

Task<void> Clock::sleep(Duration d) { return sleep_until(steady_now() + d); }

std::uint64_t RealClock::now_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

SteadyTime RealClock::steady_now() const { return std::chrono::steady_clock::now(); }

Task<void> RealClock::sleep_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

namespace detail {
struct TestClockState {
  mutable std::mutex mutex;
  mutable std::condition_variable sleepers_changed;
  std::uint64_t wall_ms;
  // Far from the real clock's values, so that a mix-up shows.
  SteadyTime steady = SteadyTime{} + std::chrono::hours(24 * 365);
  // Sleepers are keyed by a number of their own, so two with the same deadline count as two.
  std::uint64_t next_id = 0;
  // Sleepers whose deadline has not come; advance() takes them out at once,
  // so that a test counting sleepers never counts one that is waking up.
  std::map<std::uint64_t, SteadyTime> sleepers;
  Notifier moved;

  // With the mutex held.
  void wake_due() {
    // A deadline equal to the current time is due, matching the check in sleep_until.
    std::erase_if(sleepers, [&](const auto& entry) { return entry.second <= steady; });
  }
};
}  // namespace detail

TestClock::TestClock(std::uint64_t start_ms) : state_(std::make_shared<detail::TestClockState>()) {
  state_->wall_ms = start_ms;
}

TestClock::~TestClock() = default;

std::uint64_t TestClock::now_ms() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall_ms;
}

SteadyTime TestClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

Task<void> TestClock::sleep_until(SteadyTime deadline) {
  // This copy keeps the state alive while the task is suspended, even if the clock is destroyed
  // meanwhile.
  auto state = state_;
  std::uint64_t id;
  {
    std::lock_guard lock(state->mutex);
    if (state->steady >= deadline) co_return;
    id = state->next_id++;
    state->sleepers.emplace(id, deadline);
  }
  state->sleepers_changed.notify_all();
  struct Leave {
    detail::TestClockState* state;
    std::uint64_t id;
    ~Leave() {
      {
        std::lock_guard lock(state->mutex);
        // Does nothing when advance() already took the entry out; it matters when the wait ends
        // early, as by cancellation.
        state->sleepers.erase(id);
      }
      state->sleepers_changed.notify_all();
    }
  } leave{state.get(), id};
  for (;;) {
    // The epoch is read before the time is checked: an advance that falls between the check and
    // the wait changes the epoch, so the wait returns instead of missing the wake.
    const auto epoch = state->moved.epoch();
    {
      std::lock_guard lock(state->mutex);
      if (state->steady >= deadline) co_return;
    }
    co_await state->moved.wait(epoch);
  }
}

void TestClock::advance(Duration d) {
  {
    std::lock_guard lock(state_->mutex);
    state_->steady += d;
    state_->wall_ms += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    state_->wake_due();
  }
  state_->sleepers_changed.notify_all();
  // Notified after the mutex is released, since woken sleepers take it to check the time.
  state_->moved.notify_all();
}

bool TestClock::advance_to_next() {
  auto next = next_deadline();
  if (!next) return false;
  advance(*next - steady_now());
  return true;
}

void TestClock::set_now_ms(std::uint64_t ms) {
  std::lock_guard lock(state_->mutex);
  state_->wall_ms = ms;
}

std::size_t TestClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<SteadyTime> TestClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  // The map is ordered by id, not by deadline, so finding the earliest takes a full scan.
  std::optional<SteadyTime> next;
  for (const auto& [id, deadline] : state_->sleepers) {
    if (!next || deadline < *next) next = deadline;
  }
  return next;
}

bool TestClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before blocking, so enough sleepers already present means no wait; the
  // mutex is released while waiting, which lets tasks register.
  return state_->sleepers_changed.wait_for(lock, real_limit, [&] { return state_->sleepers.size() >= n; });
}

}  // namespace quorvel
