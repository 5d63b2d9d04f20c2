/*
 * Runs the registered callbacks once, then sets the watch value that waiters follow. The fired
 * flag, read and set under the mutex, decides whether on_trigger stores a callback for the trigger
 * or runs it at once.
 */
#include "base/shutdown.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace quorvel {

struct Shutdown::Registration::Callbacks {
  std::mutex mutex;
  bool fired = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> fns;
};

Shutdown::Registration& Shutdown::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    callbacks_ = std::move(other.callbacks_);
    id_ = other.id_;
  }
  return *this;
}

Shutdown::Registration::~Registration() { reset(); }

void Shutdown::Registration::reset() {
  if (!callbacks_) return;
  std::lock_guard lock(callbacks_->mutex);
  callbacks_->fns.erase(id_);
  callbacks_.reset();
}

Shutdown::Shutdown() : callbacks_(std::make_shared<Registration::Callbacks>()) {}
Shutdown::~Shutdown() = default;

void Shutdown::trigger() {
  std::map<std::uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(callbacks_->mutex);
    if (callbacks_->fired) return;
    callbacks_->fired = true;
    // Taken out under the lock but run without it, so that a callback can register or reset
    // without deadlock. A reset from here on finds the table empty and no longer stops its
    // callback.
    fns.swap(callbacks_->fns);
  }
  // The callbacks first: whoever waits for the signal finds them done.
  for (auto& [id, fn] : fns) fn();
  watch_.set(true);
}

bool Shutdown::triggered() const { return watch_.get(); }

Task<void> Shutdown::wait() const {
  auto reader = watch_.reader();
  co_await reader.wait_for([](bool triggered) { return triggered; });
}

Shutdown::Registration Shutdown::on_trigger(std::function<void()> fn) {
  {
    std::lock_guard lock(callbacks_->mutex);
    if (!callbacks_->fired) {
      const auto id = callbacks_->next_id++;
      callbacks_->fns.emplace(id, std::move(fn));
      return Registration(callbacks_, id);
    }
  }
  // Runs on the caller's thread, possibly while trigger is still running the others and
  // triggered() is still false.
  fn();
  return Registration();
}

}  // namespace quorvel
