/*
 * Grants the lock by ticket: an asker takes the next number and sleeps until `serving` reaches it.
 * A release moves `serving` on and wakes the waiters, which each look for their own number.
 */
#include "network/service_lock.hpp"

#include <exception>

namespace quorvel::network {

void ServiceLock::advance(State& state) {
  // Skips the tickets of cancelled waiters: from 3, with 4 and 5 abandoned, `serving` ends at 6.
  ++state.serving;
  while (state.abandoned.erase(state.serving) > 0) ++state.serving;
}

void ServiceLock::Guard::release() {
  if (!state_) return;
  auto state = std::move(state_);
  {
    std::lock_guard hold(state->mutex);
    advance(*state);
  }
  state->turn.notify_all();
}

Task<ServiceLock::Guard> ServiceLock::lock() {
  auto state = state_;
  std::uint64_t ticket = 0;
  {
    std::lock_guard hold(state->mutex);
    ticket = state->next++;
  }
  for (;;) {
    // Taken before the check, so that a turn given between the check and the wait is not missed.
    const auto epoch = state->turn.epoch();
    {
      std::lock_guard hold(state->mutex);
      if (state->serving == ticket) break;
    }
    std::exception_ptr cancelled;
    try {
      co_await state->turn.wait(epoch);
    } catch (...) {
      cancelled = std::current_exception();
    }
    if (cancelled) {
      bool moved = false;
      {
        std::lock_guard hold(state->mutex);
        // The turn may have come along with the cancellation; unless it is passed on here, every
        // later ticket waits for ever.
        if (state->serving == ticket) {
          advance(*state);
          moved = true;
        } else {
          state->abandoned.insert(ticket);
        }
      }
      if (moved) state->turn.notify_all();
      std::rethrow_exception(cancelled);
    }
  }
  co_return Guard(state);
}

}  // namespace quorvel::network
