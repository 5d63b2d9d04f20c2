#pragma once
// Many tasks' waits with a time limit on a few timers. A task that waits on
// its own Notifier until something happens or a deadline passes puts the
// notifier on the list; the list keeps a timer armed for its earliest
// deadline and, when that fires, wakes every notifier whose deadline came.
// A thousand waiting tasks then cost one timer, where with_timeout would
// spawn a timer and a cancellable race for each wait.
//
//   auto due = deadlines.wake_at(deadline, wake, executor);  // withdrawn with `due`
//   for (;;) {
//     const auto seen = wake->epoch();
//     if (ready()) break;
//     if (clock.steady_now() >= deadline) break;
//     co_await wake->wait(seen);
//   }
//
// A timer is not cancelled for each withdrawn wait: one armed for a wait that
// was withdrawn fires for nothing and arms the next earliest deadline, if no
// earlier timer does. Once no wait is left, every timer is cancelled, so that
// none holds its io_context's run() until its deadline.
// A deadline earlier than every armed timer arms a timer of its own, so there
// are seldom more than a few. The timers sleep on the list's clock, so a test
// clock sees one sleeper at the earliest deadline. call_at() puts any short
// action on the list in the same way (a write's time limit that resets its
// stream, say).

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "base/notifier.hpp"

namespace quorvel {

class DeadlineList {
 public:
  explicit DeadlineList(Clock& clock);
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  struct State;
  // A wait on the list; destroying it withdraws the wait.
  class Due {
   public:
    Due() = default;
    Due(Due&& other) noexcept;
    Due& operator=(Due&& other) noexcept;
    Due(const Due&) = delete;
    Due& operator=(const Due&) = delete;
    ~Due();

   private:
    friend class DeadlineList;
    Due(std::weak_ptr<State> state, SteadyTime at, std::uint64_t id) : state_(std::move(state)), at_(at), id_(id) {}
    void withdraw();
    std::weak_ptr<State> state_;
    SteadyTime at_{};
    std::uint64_t id_ = 0;
  };

  // Wakes `wake` once the clock reaches `at` (at once when it has). A timer
  // this arms runs on a strand of `executor`.
  [[nodiscard]] Due wake_at(SteadyTime at, const std::shared_ptr<Notifier>& wake,
                            const boost::asio::any_io_executor& executor);
  // The same for any action: `act` runs once the clock reaches `at`, on a
  // timer's strand (here and now when it has), and must not block.
  [[nodiscard]] Due call_at(SteadyTime at, std::function<void()> act, const boost::asio::any_io_executor& executor);

  // Waits on the list now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
