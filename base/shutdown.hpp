#pragma once
// The shutdown signal of a program: triggered once (by SIGINT or SIGTERM
// through the Runtime, or by the program itself), then stays triggered.
// Long-lived tasks end on it: task groups cancel their tasks, loops await
// wait() next to their work, and callbacks run once.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/watch.hpp"

namespace quorvel {

class Shutdown {
 public:
  // Ends a callback registration when destroyed (and with it the callback,
  // unless it already ran).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Ends the registration now.
    void reset();

   private:
    friend class Shutdown;
    struct Callbacks;
    Registration(std::shared_ptr<Callbacks> callbacks, std::uint64_t id) : callbacks_(std::move(callbacks)), id_(id) {}
    std::shared_ptr<Callbacks> callbacks_;
    std::uint64_t id_ = 0;
  };

  Shutdown();
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // The first call runs the callbacks (on the calling thread) and wakes the
  // waiters; later calls do nothing.
  void trigger();
  bool triggered() const;
  // Returns once triggered.
  Task<void> wait() const;
  // Runs fn once at the trigger, or right away when already triggered. fn must
  // not block, and must keep alive what it touches (capture shared state):
  // it may run on any thread.
  [[nodiscard]] Registration on_trigger(std::function<void()> fn);
  // The signal as a watch value, for tasks that follow it with others.
  Watch<bool> watch() const { return watch_; }

 private:
  Watch<bool> watch_{false};
  std::shared_ptr<Registration::Callbacks> callbacks_;
};

}  // namespace quorvel
