#pragma once
// Page jobs: the window never waits for the network, the local agent or the
// disk. A page starts such an action as a job, a task on the application's
// run time whose outcome lands in a slot that the page looks at while it
// draws; when the task ends it asks the window for a frame, so the outcome
// shows at once.
//
//   page                         run time
//   job = spawn_ui_job(...)  ->  action runs
//   take_job_result(job)         outcome stored under the slot's lock,
//     nothing while running        then one repaint
//     the outcome once, and the handle is gone
//
// Dropping (or replacing) a handle cancels its task: the action is stopped
// at its next wait and writes nothing. What it already did stays done.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/ui/ui_context.hpp"

namespace quorvel::desktop {

// The value of an action that only succeeds or fails.
using NoValue = std::monostate;

template <class T>
struct Done {
  T value;
};
struct Failed {
  // The error's whole chain, outermost first, joined by ": ".
  std::string text;
};
template <class T>
using JobOutcome = std::variant<Done<T>, Failed>;

template <class T>
class JobSlot {
 public:
  void store(JobOutcome<T> outcome) {
    std::lock_guard lock(mutex_);
    value_ = std::move(outcome);
  }
  // The outcome once it is there; the slot is Running again afterwards.
  std::optional<JobOutcome<T>> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<JobOutcome<T>> value_;  // none: Running
};

namespace detail {
struct JobControl {
  explicit JobControl(boost::asio::any_io_executor executor) : strand(boost::asio::make_strand(executor)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;
  std::atomic<bool> cancelled{false};
};

// The completion of a job's task: it holds the signal that the task's
// cancellation slot belongs to until the task has let go of it.
inline auto keep_alive(std::shared_ptr<JobControl> control) {
  return [control = std::move(control)](std::exception_ptr) {};
}

inline void cancel_job(const std::shared_ptr<JobControl>& control) {
  if (!control || control->cancelled.exchange(true)) return;
  // The signal belongs to the task's strand; emitting there wakes a task
  // that waits and is a no-op for one that has ended.
  boost::asio::post(control->strand, [control] { control->signal.emit(boost::asio::cancellation_type::terminal); });
}
}  // namespace detail

// The page's handle of one job: present means running, or finished and not
// taken yet.
template <class T>
class UiJob {
 public:
  UiJob(std::shared_ptr<JobSlot<T>> slot, std::shared_ptr<detail::JobControl> control)
      : slot_(std::move(slot)), control_(std::move(control)) {}
  UiJob(UiJob&& other) noexcept = default;
  UiJob& operator=(UiJob&& other) noexcept {
    if (this != &other) {
      detail::cancel_job(control_);
      slot_ = std::move(other.slot_);
      control_ = std::move(other.control_);
    }
    return *this;
  }
  UiJob(const UiJob&) = delete;
  UiJob& operator=(const UiJob&) = delete;
  ~UiJob() { detail::cancel_job(control_); }

  JobSlot<T>& slot() { return *slot_; }

 private:
  std::shared_ptr<JobSlot<T>> slot_;
  std::shared_ptr<detail::JobControl> control_;
};

// The task of every job.
template <class T>
Task<void> run_action(Task<Result<T>> action, std::shared_ptr<JobSlot<T>> slot,
                      std::shared_ptr<detail::JobControl> control, std::shared_ptr<Repainter> repaint) {
  std::optional<JobOutcome<T>> outcome;
  if (control->cancelled) co_return;
  try {
    Result<T> result = co_await std::move(action);
    if (result)
      outcome.emplace(Done<T>{std::move(*result)});
    else
      outcome.emplace(Failed{result.error().text()});
  } catch (const boost::system::system_error& e) {
    if (!control->cancelled) outcome.emplace(Failed{e.code().message()});
  } catch (const std::exception& e) {
    if (!control->cancelled) outcome.emplace(Failed{std::string("the job stopped: ") + e.what()});
  }
  if (control->cancelled || !outcome) co_return;
  slot->store(std::move(*outcome));
  if (repaint) repaint->request_repaint();
}

// Starts the action at once on `executor` and returns its handle; never
// waits and never fails.
template <class T>
UiJob<T> spawn_ui_job(boost::asio::any_io_executor executor, std::shared_ptr<Repainter> repaint,
                      Task<Result<T>> action) {
  auto slot = std::make_shared<JobSlot<T>>();
  auto control = std::make_shared<detail::JobControl>(executor);
  boost::asio::co_spawn(control->strand, run_action<T>(std::move(action), slot, control, std::move(repaint)),
                        boost::asio::bind_cancellation_slot(control->signal.slot(), detail::keep_alive(control)));
  return UiJob<T>(std::move(slot), std::move(control));
}

// The outcome once, taking the handle with it; nothing while the job runs
// or when there is no job.
template <class T>
std::optional<JobOutcome<T>> take_job_result(std::optional<UiJob<T>>& job) {
  if (!job) return std::nullopt;
  auto outcome = job->slot().take();
  if (!outcome) return std::nullopt;
  job.reset();
  return outcome;
}

// A long-lived task that its owner may stop: dropping or replacing the
// handle cancels it at its next wait.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::JobControl> control) : control_(std::move(control)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      detail::cancel_job(control_);
      control_ = std::move(other.control_);
    }
    return *this;
  }
  ~TaskHandle() { detail::cancel_job(control_); }
  void cancel() {
    detail::cancel_job(control_);
    control_.reset();
  }
  explicit operator bool() const { return control_ != nullptr; }

 private:
  std::shared_ptr<detail::JobControl> control_;
};

inline TaskHandle spawn_task(boost::asio::any_io_executor executor, Task<void> task) {
  auto control = std::make_shared<detail::JobControl>(executor);
  boost::asio::co_spawn(control->strand, std::move(task),
                        boost::asio::bind_cancellation_slot(control->signal.slot(), detail::keep_alive(control)));
  return TaskHandle(std::move(control));
}

}  // namespace quorvel::desktop
