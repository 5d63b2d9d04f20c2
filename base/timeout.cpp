#include "base/timeout.hpp"

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/notifier.hpp"

namespace quorvel {
namespace asio = boost::asio;
namespace {

// The task and its timer run as two tasks on one strand; whichever ends first
// cancels the other, and the caller waits until both have ended (the task
// writes its result into the caller's frame).
//
// Cancellation is always posted to the strand, never emitted before the other
// side has started: Asio 1.81's co_spawn lets an exception escape into the
// io_context when a task is cancelled before its first step. Both tasks are
// queued on the strand before either can end, so a posted cancellation always
// finds its target started. (Asio's awaitable operator || and parallel_group
// run into exactly that, which is why they are not used here.)
struct Race : std::enable_shared_from_this<Race> {
  enum class Winner { none, task, timer };

  std::mutex mutex;
  Winner winner = Winner::none;
  int running = 2;
  std::exception_ptr task_error;
  asio::cancellation_signal task_signal;
  asio::cancellation_signal timer_signal;
  Notifier ended;

  void finished(Winner who, std::exception_ptr error, asio::cancellation_signal& other,
                const asio::any_io_executor& strand) {
    bool cancel_other = false;
    {
      std::lock_guard lock(mutex);
      if (who == Winner::task) task_error = error;
      if (winner == Winner::none) {
        winner = who;
        cancel_other = running == 2;
      }
      --running;
    }
    // The posted cancellation keeps the race alive: the caller may be gone by then.
    if (cancel_other) {
      asio::post(strand, [self = shared_from_this(), &other] { other.emit(asio::cancellation_type::terminal); });
    }
    ended.notify_all();
  }

  void cancel_both(const asio::any_io_executor& strand) {
    asio::post(strand, [self = shared_from_this()] {
      self->task_signal.emit(asio::cancellation_type::terminal);
      self->timer_signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool done() {
    std::lock_guard lock(mutex);
    return running == 0;
  }
};

// The race runs on the caller's strand when it has one, so that a task that
// relies on its strand keeps it; otherwise on a strand of its own.
asio::any_io_executor race_executor(const asio::any_io_executor& caller) {
  if (caller.target<asio::strand<asio::io_context::executor_type>>() ||
      caller.target<asio::strand<asio::any_io_executor>>()) {
    return caller;
  }
  return asio::make_strand(caller);
}

Task<void> until_done(std::shared_ptr<Race> race) {
  for (;;) {
    const auto epoch = race->ended.epoch();
    if (race->done()) co_return;
    co_await race->ended.wait(epoch);
  }
}

}  // namespace

Error deadline_elapsed() { return Error("deadline has elapsed", ErrorKind::timed_out); }

Task<bool> detail::race_deadline(Clock& clock, Duration limit, Task<void> task) {
  // A limit already reached is not a race: a task quick enough to end within
  // the timer's first step would otherwise win it now and then.
  if (limit <= Duration::zero()) co_return false;
  // A deadline that cannot be represented is no deadline at all.
  if (limit > SteadyTime::max() - clock.steady_now()) {
    co_await std::move(task);
    co_return true;
  }
  co_return co_await race_first(std::move(task), clock.sleep(limit));
}

Task<bool> detail::race_first(Task<void> task, Task<void> rival) {
  const auto strand = race_executor(co_await asio::this_coro::executor);
  auto race = std::make_shared<Race>();
  // Both are spawned from one handler on the strand: spawned from the caller
  // on a new strand, the task could run and end on another thread before the
  // timer was queued, and its cancellation would then reach the timer before
  // its first step.
  asio::post(strand, [race, strand, task = std::move(task), rival = std::move(rival)]() mutable {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(race->task_signal.slot(), [race, strand](std::exception_ptr e) {
                     race->finished(Race::Winner::task, e, race->timer_signal, strand);
                   }));
    asio::co_spawn(strand, std::move(rival),
                   asio::bind_cancellation_slot(race->timer_signal.slot(), [race, strand](std::exception_ptr e) {
                     // A cancelled rival lost; only one that ended on its own wins.
                     race->finished(e ? Race::Winner::none : Race::Winner::timer, nullptr, race->task_signal, strand);
                   }));
  });
  bool cancelled = false;
  try {
    co_await until_done(race);
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  if (cancelled) {
    // The task may still write into the caller's frame: wait for it to end
    // before the caller unwinds.
    race->cancel_both(strand);
    co_await asio::this_coro::throw_if_cancelled(false);
    // A second cancellation while they wind down (a task group that closes
    // after its owner was cancelled) changes nothing: leaving now would free
    // the frame that the task still writes its result into.
    for (;;) {
      try {
        co_await until_done(race);
        break;
      } catch (const boost::system::system_error&) {
      }
    }
    co_await asio::this_coro::throw_if_cancelled(true);
    throw boost::system::system_error(asio::error::operation_aborted, "waiting with a time limit");
  }
  if (race->winner == Race::Winner::timer) co_return false;
  if (race->task_error) std::rethrow_exception(race->task_error);
  co_return true;
}

}  // namespace quorvel
