#pragma once
// Bounded channels between tasks, any number of senders and receivers on any
// threads. send() waits for room, try_send() does not; recv() waits for a
// value; try_send_held() and release() let a sender wake the receivers once
// for a burst. close() refuses further sends at once, while receivers still get
// what was queued before they see the end.
//
// A Channel is a handle: copies share one queue.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
    auto state = state_;  // the queue outlives this handle while the send waits
    for (;;) {
      const auto epoch = state->writable.epoch();
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return fail(closed_error());
        if (state->queue.size() < state->capacity) {
          state->queue.push_back(std::move(value));
          break;
        }
      }
      co_await state->writable.wait(epoch);
    }
    state->readable.notify_all();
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

  // As try_send for each of `values` in turn, under one look at the queue
  // and without waking the receivers: a sender that puts a burst wakes them
  // once with release() when the burst is over, and before it waits for
  // anything itself, since they may be asleep on what it put. Those sent
  // are moved from, the first of them at the front. The number sent; those
  // after it found no room (or the channel closed).
  std::size_t try_send_held(std::span<T> values) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return 0;
    const std::size_t room = state_->capacity - std::min(state_->capacity, state_->queue.size());
    const std::size_t n = std::min(room, values.size());
    for (std::size_t i = 0; i < n; ++i) state_->queue.push_back(std::move(values[i]));
    return n;
  }
  void release() { state_->readable.notify_all(); }

  // The next value; nullopt once the channel is closed and empty.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      const auto epoch = state->readable.epoch();
      if (auto value = take(*state)) co_return value;
      {
        std::lock_guard lock(state->mutex);
        if (state->closed && state->queue.empty()) co_return std::nullopt;
      }
      co_await state->readable.wait(epoch);
    }
  }

  std::optional<T> try_recv() { return take(*state_); }

  // Waits until a value is queued, without taking it: true then, false once
  // the channel is closed and empty. For a receiver that must hold
  // something else before it takes what is queued.
  Task<bool> ready() {
    auto state = state_;
    for (;;) {
      const auto epoch = state->readable.epoch();
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) co_return true;
        if (state->closed) co_return false;
      }
      co_await state->readable.wait(epoch);
    }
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
  static std::optional<T> take(State& state) {
    std::optional<T> value;
    bool was_full = false;
    {
      std::lock_guard lock(state.mutex);
      if (state.queue.empty()) return std::nullopt;
      value.emplace(std::move(state.queue.front()));
      state.queue.pop_front();
      was_full = state.queue.size() + 1 >= state.capacity;
    }
    // Senders wait only on a full queue: the take that makes room in it wakes
    // them, and a take from a queue with room finds none waiting since.
    if (was_full) state.writable.notify_all();
    return value;
  }
  static Error closed_error() { return Error("channel closed"); }
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
