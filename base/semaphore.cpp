/*
 * Keeps the permit count in one state block that the semaphore, its permits and waiting acquirers
 * share, so it lasts as long as its last holder. Taking a unit lowers the count under the mutex.
 * Giving one back raises it and then wakes the waiters, who check again from the start.
 */
#include "base/semaphore.hpp"

#include <mutex>

#include "base/notifier.hpp"

namespace quorvel {
namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t available;
  bool closed = false;
  Notifier released;

  void give_back() {
    {
      std::lock_guard lock(mutex);
      ++available;
    }
    released.notify_all();
  }
};
}  // namespace detail

Semaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  // Moving the pointer out empties the permit, so a second release, or the destructor after a
  // release, gives nothing back.
  if (auto state = std::move(state_)) state->give_back();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

Task<Result<Semaphore::Permit>> Semaphore::acquire() {
  auto state = state_;
  for (;;) {
    // Read before the check, so that a unit given back between the check and the wait still ends
    // the wait. With two waiters and one unit, one takes the count from 1 to 0; the other finds 0
    // and waits again.
    const auto epoch = state->released.epoch();
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return fail("semaphore closed");
      if (state->available > 0) {
        --state->available;
        co_return Permit(state);
      }
    }
    co_await state->released.wait(epoch);
  }
}

void Semaphore::add_permits(std::size_t n) {
  {
    std::lock_guard lock(state_->mutex);
    state_->available += n;
  }
  state_->released.notify_all();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

void Semaphore::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->released.notify_all();
}

}  // namespace quorvel
