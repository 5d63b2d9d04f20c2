/*
 * Runs detached coroutines, each on a strand of its own, and keeps those still running in a table
 * inside a state block held by shared pointer. Spawning lists a task under the mutex and starts
 * it; its completion handler removes the entry and wakes the waiters, which look at the table
 * again. Closing turns later spawns away and posts a cancellation to each listed task's strand.
 * Completion handlers and waiters hold the state themselves, so the group object can go while
 * tasks still unwind.
 */
#include "base/task_group.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/shutdown.hpp"
#include "base/timeout.hpp"

namespace quorvel {
namespace asio = boost::asio;

namespace detail {

struct TaskGroupState : std::enable_shared_from_this<TaskGroupState> {
  using Strand = asio::strand<asio::io_context::executor_type>;
  struct Entry {
    Strand strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  explicit TaskGroupState(asio::io_context& context) : io(context) {}

  asio::io_context& io;
  mutable std::mutex mutex;
  // Guarded by mutex, as are next_id and tasks; once true it is never set back.
  bool closed = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Entry> tasks;
  Notifier ended;
  Shutdown::Registration on_shutdown;

  // Erases before it notifies, so a woken waiter no longer sees this task, and notifies with the
  // mutex free, since that waiter takes it next.
  void finish(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      tasks.erase(id);
    }
    ended.notify_all();
  }

  void close() {
    std::map<std::uint64_t, Entry> running;
    {
      std::lock_guard lock(mutex);
      closed = true;
      // The copied entries share the signals, so a task that finishes before its posted emit runs
      // leaves a live signal behind.
      running = tasks;
    }
    // A signal belongs to its task's strand: emitting it there never races
    // with the task installing or clearing its cancellation handler.
    for (auto& [id, entry] : running) {
      asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }
};

}  // namespace detail
namespace {

// Returns once the group has no task; the state, not the group, is kept alive.
Task<void> until_empty(std::shared_ptr<detail::TaskGroupState> state) {
  for (;;) {
    // The epoch is read before the table: a task ending between the check below and the wait moves
    // it on, and the wait does not miss that last wake-up.
    const auto epoch = state->ended.epoch();
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) co_return;
    }
    co_await state->ended.wait(epoch);
  }
}

void report_failure(const std::string& name, std::exception_ptr error) {
  static const Logger log = log_for("quorvel_base::tasks");
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // cancelled: the normal end
    log.error("{} failed: {}", name, e.what());
  } catch (const std::exception& e) {
    log.error("{} failed: {}", name, e.what());
  } catch (...) {
    log.error("{} failed with an unknown exception", name);
  }
}

}  // namespace

TaskGroup::TaskGroup(asio::io_context& io) : state_(std::make_shared<detail::TaskGroupState>(io)) {}

TaskGroup::TaskGroup(asio::io_context& io, Shutdown& shutdown) : TaskGroup(io) {
  // Held weakly because the registration is stored in this same state; a strong pointer could keep
  // the state alive through itself.
  state_->on_shutdown = shutdown.on_trigger([state = std::weak_ptr(state_)] {
    if (auto s = state.lock()) s->close();
  });
}

TaskGroup::~TaskGroup() {
  state_->on_shutdown.reset();
  state_->close();
}

bool TaskGroup::spawn(Task<void> task, std::string name) {
  return spawn_on(state_->io, std::move(task), std::move(name));
}

bool TaskGroup::spawn_on(asio::io_context& io, Task<void> task, std::string name) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  const auto id = state_->next_id++;
  detail::TaskGroupState::Entry entry{asio::make_strand(io), std::make_shared<asio::cancellation_signal>()};
  state_->tasks.emplace(id, entry);
  // co_spawn only queues the task's first step on its strand, so holding the
  // lock here is safe, and a close() after this point finds the task listed.
  asio::co_spawn(entry.strand, std::move(task),
                 asio::bind_cancellation_slot(entry.signal->slot(),
                                              [state = state_, id, name = std::move(name)](std::exception_ptr e) {
                                                // Logged before finish(), so a joiner that sees the
                                                // group empty finds the failure already reported.
                                                if (e) report_failure(name, e);
                                                state->finish(id);
                                              }));
  return true;
}

void TaskGroup::close() { state_->close(); }

bool TaskGroup::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

Task<void> TaskGroup::join() { return until_empty(state_); }

Task<bool> TaskGroup::drain(std::chrono::milliseconds limit) { return drain(real_clock(), limit); }

Task<bool> TaskGroup::drain(Clock& clock, std::chrono::milliseconds limit) {
  auto state = state_;
  const bool in_time = (co_await with_timeout(clock, limit, until_empty(state))).has_value();
  state->close();
  // close() only posts the cancellations, so the tasks still need time to unwind. This second wait
  // has no limit: with a limit of 100 ms, a task that takes 5 s to unwind holds drain() that long,
  // and the result is false.
  co_await until_empty(state);
  co_return in_time;
}

}  // namespace quorvel
