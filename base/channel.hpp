#pragma once
// Bounded channels between tasks, any number of senders and receivers on any
// threads. send() waits for room, try_send() does not; recv() waits for a
// value. close() refuses further sends at once, while receivers still get
// what was queued before they see the end.
//
// A Channel is a handle: copies share one queue.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/notifier.hpp"

namespace quorvel {

enum class TrySend { sent, full, closed };

template <class T>
class Channel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    mutable std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity;
    bool closed = false;
    Notifier readable;  // a value was queued or the channel closed
    Notifier writable;  // room was made or the channel closed
  };

 public:
  // A capacity of 0 is taken as 1.
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

  // Queues value once there is room. Fails with "channel closed" when the
  // channel is closed before that (the value is dropped).
  Task<Result<void>> send(T value) {
    for (;;) {
      const auto epoch = state_->writable.epoch();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return fail(closed_error());
        if (state_->queue.size() < state_->capacity) {
          state_->queue.push_back(std::move(value));
          break;
        }
      }
      co_await state_->writable.wait(epoch);
    }
    state_->readable.notify_all();
    co_return Result<void>{};
  }

  // Queues value when there is room now; moves from `value` only when sent.
  TrySend try_send(T&& value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return TrySend::closed;
      if (state_->queue.size() >= state_->capacity) return TrySend::full;
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_all();
    return TrySend::sent;
  }
  TrySend try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // The next value; nullopt once the channel is closed and empty.
  Task<std::optional<T>> recv() {
    for (;;) {
      const auto epoch = state_->readable.epoch();
      if (auto value = try_recv()) co_return value;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed && state_->queue.empty()) co_return std::nullopt;
      }
      co_await state_->readable.wait(epoch);
    }
  }

  std::optional<T> try_recv() {
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) return std::nullopt;
      value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    state_->writable.notify_all();
    return value;
  }

  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->readable.notify_all();
    state_->writable.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  static Error closed_error() { return Error("channel closed"); }
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
