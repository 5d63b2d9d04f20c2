#pragma once
// Watch values: one current value that many tasks read and wait on. A task
// keeps a Reader, which remembers the last version it saw; `co_await
// reader.changed()` returns once the value was set after that. Every set()
// counts as a change; set_if_changed() only when the value differs.
//
// A Watch is a handle: copies share one value, so it can be given to tasks by
// value. Readers keep the value alive too.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/notifier.hpp"

namespace quorvel {

template <class T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    Notifier notifier;
  };

 public:
  class Reader {
   public:
    // The current value; it counts as seen.
    T get() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    // Whether a value was set since this reader last looked.
    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }
    // Waits for a value set after the last one seen (returns at once when
    // there is one). False when the watch is closed and nothing new came.
    // The new value counts as seen only through get().
    Task<bool> changed() {
      for (;;) {
        const auto epoch = state_->notifier.epoch();
        {
          std::lock_guard lock(state_->mutex);
          if (state_->version != seen_) co_return true;
          if (state_->closed) co_return false;
        }
        co_await state_->notifier.wait(epoch);
      }
    }
    // Waits until the value satisfies `pred` (tested on the current value
    // first) and returns that value; nullopt when the watch is closed first.
    template <class Pred>
    Task<std::optional<T>> wait_for(Pred pred) {
      for (;;) {
        const auto epoch = state_->notifier.epoch();
        {
          std::lock_guard lock(state_->mutex);
          seen_ = state_->version;
          if (pred(std::as_const(state_->value))) co_return state_->value;
          if (state_->closed) co_return std::nullopt;
        }
        co_await state_->notifier.wait(epoch);
      }
    }

   private:
    friend class Watch;
    Reader(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  void set(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->notifier.notify_all();
  }
  // Sets and wakes readers only when the value differs; returns whether it did.
  bool set_if_changed(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value == value) return false;
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->notifier.notify_all();
    return true;
  }
  // Changes the value in place under the watch's lock (f must not touch the
  // watch); counts as one change.
  template <class F>
  void modify(F&& f) {
    {
      std::lock_guard lock(state_->mutex);
      std::forward<F>(f)(state_->value);
      ++state_->version;
    }
    state_->notifier.notify_all();
  }
  // Readers waiting for a change get false; the value stays readable.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->notifier.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  // A reader that has seen the current value.
  Reader reader() const {
    std::lock_guard lock(state_->mutex);
    return Reader(state_, state_->version);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
