#pragma once
// A counting semaphore for tasks (connection limits, parallel downloads).
// A Permit gives its unit back when it is destroyed or released. Permits may
// outlive the Semaphore object: they share its count. Waiters are not served
// in arrival order: a released permit goes to whichever waiter runs first.

#include <cstddef>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace quorvel {

namespace detail {
struct SemaphoreState;
}

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();

  // A permit when one is free now and the semaphore is open.
  std::optional<Permit> try_acquire();
  // Waits for a free permit. Fails with "semaphore closed" when the semaphore
  // is closed before one is free.
  Task<Result<Permit>> acquire();

  void add_permits(std::size_t n);
  std::size_t available() const;
  // Wakes waiting acquirers with an error and refuses new ones; permits out
  // stay valid and still come back.
  void close();

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quorvel
