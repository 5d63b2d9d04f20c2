#pragma once
// The lock of the service's state: an asynchronous lock that grants waiters
// in the order they asked, so that a request read first is carried out
// first, whichever task runs next. A waiter that is cancelled gives up its
// place; the holder's Guard gives the lock on when it is destroyed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "base/notifier.hpp"
#include "base/stream.hpp"

namespace quorvel::network {

class ServiceLock {
  struct State {
    std::mutex mutex;
    std::uint64_t next = 0;     // the ticket the next asker gets
    std::uint64_t serving = 0;  // the ticket that holds the lock
    std::set<std::uint64_t> abandoned;
    Notifier turn;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    friend class ServiceLock;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  ServiceLock() : state_(std::make_shared<State>()) {}

  Task<Guard> lock();

 private:
  static void advance(State& state);
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::network
