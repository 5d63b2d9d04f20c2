#pragma once
// A group of tasks that end together. Each spawned task runs on a strand of
// its own of the group's io_context (or of the one spawn_on names); close()
// (or the shutdown signal the group follows, or the group's destruction)
// cancels every task at its current await, so that Asio's operation_aborted
// unwinds it, and refuses new tasks.
// join() waits until every task has ended; drain() gives running tasks a
// bounded time to end on their own before it cancels the rest.
//
// A task that ends with an exception other than cancellation is logged under
// `quorvel_base::tasks` with the task's name; it does not touch the others.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/stream.hpp"

namespace boost::asio {
class io_context;
}

namespace quorvel {

class Shutdown;
class Clock;

namespace detail {
struct TaskGroupState;
}

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::io_context& io);
  // Closed by `shutdown` when it triggers.
  TaskGroup(boost::asio::io_context& io, Shutdown& shutdown);
  // Closes the group; the tasks end by cancellation after it is gone.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task; false (the task is dropped unstarted) when the group is closed.
  bool spawn(Task<void> task, std::string name = "task");
  // The same, on a strand of `io` instead of the group's io_context (a lane
  // of the run time, see next_lane); `io` runs at least until the task ends.
  bool spawn_on(boost::asio::io_context& io, Task<void> task, std::string name = "task");

  // Cancels every task and refuses new ones.
  void close();
  bool closed() const;
  // Tasks that have not ended yet.
  std::size_t size() const;

  // Returns once no task is running (tasks spawned meanwhile count too).
  Task<void> join();
  // Waits at most `limit` for the tasks to end on their own, then closes the
  // group and waits for the cancelled rest. True when all ended in time.
  Task<bool> drain(std::chrono::milliseconds limit);
  Task<bool> drain(Clock& clock, std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace quorvel
