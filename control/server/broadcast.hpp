#pragma once
// A broadcast channel of bounded depth: every receiver sees every value sent
// after it subscribed, in order. A sender never waits: the oldest value
// falls out when the ring is full, and a receiver that had not read it yet
// learns how many it missed (so it can rebuild its state instead of failing).
//
// A Broadcast is a handle: copies share one ring. Receivers keep the ring
// alive; close() ends them once they have read what was sent before.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/notifier.hpp"
#include "base/stream.hpp"

namespace quorvel::server {

// What a receiver gets: a value, the number of values it missed, or the end.
struct Missed {
  std::uint64_t count = 0;
};
struct BroadcastClosed {};

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    mutable std::mutex mutex;
    std::deque<T> ring;
    std::uint64_t first = 0;  // sequence number of ring.front()
    std::size_t capacity;
    std::size_t receivers = 0;
    bool closed = false;
    Notifier notifier;
    // Wake-ups at the close of receivers that wait on a notifier of their
    // own, which something else wakes for the values they want.
    std::vector<std::weak_ptr<Notifier>> at_close;
    // Wake-ups at every value and at the close, of receivers that wait on a
    // notifier of their own for other things as well.
    std::vector<std::weak_ptr<Notifier>> at_send;
    // Expired wake-ups are dropped once a list doubled since its last
    // clean-up, so that subscribing costs the same with many receivers.
    std::size_t prune_close_at = 16;
    std::size_t prune_send_at = 16;
    static void prune(std::vector<std::weak_ptr<Notifier>>& list, std::size_t& at) {
      if (list.size() < at) return;
      std::erase_if(list, [](const auto& w) { return w.expired(); });
      at = std::max<std::size_t>(16, 2 * list.size());
    }
    std::uint64_t end() const { return first + ring.size(); }
  };

 public:
  using Event = std::variant<T, Missed, BroadcastClosed>;

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next event without waiting; nothing when none is there yet.
    std::optional<Event> try_recv() {
      std::lock_guard lock(state_->mutex);
      return take(*state_);
    }

    // Waits for the next event.
    Task<Event> recv() {
      auto state = state_;
      for (;;) {
        const auto epoch = state->notifier.epoch();
        {
          std::lock_guard lock(state->mutex);
          if (auto event = take(*state)) co_return std::move(*event);
        }
        co_await state->notifier.wait(epoch);
      }
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}
    void drop() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
      state_.reset();
    }
    std::optional<Event> take(State& s) {
      if (next_ < s.first) {
        Missed missed{s.first - next_};
        next_ = s.first;
        return Event(missed);
      }
      if (next_ < s.end()) {
        T value = s.ring[next_ - s.first];
        ++next_;
        return Event(std::move(value));
      }
      if (s.closed) return Event(BroadcastClosed{});
      return std::nullopt;
    }
    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Receives what is sent from now on.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->end());
  }
  // The same, and the close also wakes `wake`: for a receiver that waits on
  // a notifier of its own, which something else wakes for the values it
  // wants, without the sender asking it.
  Receiver subscribe_until_close(const std::shared_ptr<Notifier>& wake) const {
    return subscribe_into(state_->at_close, state_->prune_close_at, wake);
  }

  // The same, and every value sent and the close also wake `wake`: for a
  // receiver that waits on a notifier of its own for other things as well
  // (a timer, its connection).
  Receiver subscribe_waking(const std::shared_ptr<Notifier>& wake) const {
    return subscribe_into(state_->at_send, state_->prune_send_at, wake);
  }

  // Sends to every receiver; the number of receivers it reached (0: none
  // listens, and the value is kept only for receivers that never come).
  std::size_t send(T value) {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return 0;
      receivers = state_->receivers;
      if (receivers == 0) {
        // Nobody would read it: keep the ring empty, only move the count on.
        state_->first = state_->end() + 1;
        state_->ring.clear();
        return 0;
      }
      state_->ring.push_back(value);
      if (state_->ring.size() > state_->capacity) {
        state_->ring.pop_front();
        ++state_->first;
      }
    }
    wake_all();
    return receivers;
  }

  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    wake_all(true);
  }

  std::size_t receivers() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  // A receiver from the next value on, with `wake` on the wake-up list `list`.
  Receiver subscribe_into(std::vector<std::weak_ptr<Notifier>>& list, std::size_t& prune_at,
                          const std::shared_ptr<Notifier>& wake) const {
    std::lock_guard lock(state_->mutex);
    State::prune(list, prune_at);
    list.push_back(wake);
    ++state_->receivers;
    return Receiver(state_, state_->end());
  }
  // Wakes the receivers and those waking on every value; at the close also
  // those woken elsewhere.
  void wake_all(bool closing = false) {
    std::vector<std::shared_ptr<Notifier>> also;
    {
      std::lock_guard lock(state_->mutex);
      also.reserve(state_->at_send.size() + (closing ? state_->at_close.size() : 0));
      for (const auto& w : state_->at_send) {
        if (auto n = w.lock()) also.push_back(std::move(n));
      }
      if (closing) {
        for (const auto& w : state_->at_close) {
          if (auto n = w.lock()) also.push_back(std::move(n));
        }
      }
    }
    state_->notifier.notify_all();
    for (const auto& n : also) n->notify_all();
  }
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::server
