#pragma once
// An async wake-up for tasks that wait for shared state to change, safe from
// any thread. The state's owner counts changes in an epoch: a waiter reads the
// epoch, checks the state, and waits for a later epoch; notify_all() moves the
// epoch on and wakes every waiter. A change made between the check and the
// wait is never missed, because wait() returns at once when the epoch moved.
//
//   for (;;) {
//     auto seen = notifier.epoch();
//     if (ready()) break;
//     co_await notifier.wait(seen);
//   }
//
// Watch values, channels, semaphores and the test clock are built on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/stream.hpp"

namespace quorvel {

namespace detail {
struct NotifierState;
}

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::uint64_t epoch() const;
  void notify_all();

  // Returns once the epoch differs from `seen`. The wait completes on the
  // waiting task's own executor. A cancelled wait ends the task with Asio's
  // operation_aborted, like any other cancelled operation.
  Task<void> wait(std::uint64_t seen) const;

  // As wait(), but the task stays awake for up to `spin` first, stepping
  // aside on its executor so that the executor's other work runs, and parks
  // only if the epoch is still `seen` then. A notify that comes within the
  // spin finds nobody to wake: for a waiter whose notifies come in quick
  // succession from a busy thread, which would otherwise pay for waking a
  // sleeping thread every time.
  Task<void> spin_then_wait(std::uint64_t seen, std::chrono::nanoseconds spin) const;

  // Tasks waiting now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace quorvel
