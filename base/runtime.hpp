#pragma once
// The async run time of a program: one io_context run by N threads, a
// blocking pool for file and process work, the shutdown signal (hooked to
// SIGINT and SIGTERM on request) and a root task group that the signal ends.
//
//   int main() {
//     Runtime rt;
//     rt.shutdown_on_signals();
//     return rt.block_on(async_main(rt));
//   }
//
// Inside tasks, `co_await run_blocking(fn)` runs fn on the blocking pool of
// the io_context the task runs on and gives back fn's result (or rethrows its
// exception) on the task's own executor. On an io_context without a Runtime
// (a test's own) it uses a small pool of its own made on first use.
//
// Besides the shared io_context a run time may keep lanes: io_contexts of
// one thread each, for connections whose work is mostly their own (a TLS
// session's) and is best kept whole on one thread while many connections
// spread over several. `next_lane` gives them in turn; a task is put on one
// with `TaskGroup::spawn_on` and belongs to that group like any other.
//
// Only the light Asio headers are included here; run_blocking and block_on
// are templates over erased functions defined in runtime.cpp.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/shutdown.hpp"
#include "base/stream.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quorvel {

struct RuntimeOptions {
  // Threads running the io_context; 0 is the number of processors.
  std::size_t threads = 0;
  // Threads of the blocking pool; 0 is 16.
  std::size_t blocking_threads = 0;
  // Work that a handler queues (a post to a strand, a timer's wake, an
  // operation's completion) runs next on the same thread instead of waking
  // an idle one: for programs whose work is mostly chains of hand-overs
  // between the strands of one connection, where each wake of another
  // thread costs more than the step it hands over. Threads still take work
  // that comes from outside (the blocking pool, other threads), so they
  // serve several connections side by side as that work spreads it.
  bool keep_work_on_its_thread = false;
  // Lanes beside the io_context, each run by a thread of its own (so work a
  // handler queues stays on that thread); 0 is none.
  std::size_t lanes = 0;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Triggers the shutdown signal, cancels the root tasks, stops the
  // io_context and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking_pool();
  Shutdown& shutdown();
  // Tasks of the whole program, cancelled by the shutdown signal.
  TaskGroup& tasks();

  // SIGINT and SIGTERM trigger the shutdown signal from now on.
  void shutdown_on_signals();

  // Runs task on the io_context and blocks the calling thread (never a
  // thread of this runtime) until it ends; gives its value or rethrows.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_erased(std::move(task));
    } else {
      std::optional<T> out;
      block_on_erased(store(std::move(task), out));
      return std::move(*out);
    }
  }

 private:
  template <class T>
  static Task<void> store(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  void block_on_erased(Task<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The io_context the calling task runs on (for task groups of its own).
Task<boost::asio::io_context*> this_io_context();

// The io_context for the next connection that a task of `io` takes on: the
// lanes of `io`'s run time in turn (from the run time's io_context or any of
// its lanes), or `io` itself when its run time has none or it belongs to no
// run time. Lanes run until the run time ends.
boost::asio::io_context& next_lane(boost::asio::io_context& io);

namespace detail {
// Runs fn on the blocking pool of the calling task's io_context and resumes
// the task on its executor afterwards; an exception of fn is rethrown.
Task<void> run_blocking_erased(std::function<void()> fn);
// Runs `work` on the blocking pool and waits for it on `clock` at most
// `limit`: true when it ended in time (its exception, if any, rethrown),
// false when the time ran out first.
Task<bool> run_blocking_within_erased(Clock& clock, Duration limit, std::shared_ptr<std::function<void()>> work);
}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_erased([&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await detail::run_blocking_erased([&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

// The same with a time limit: fn's result when it ends within `limit` on
// `clock`, else the error "deadline has elapsed" of kind timed_out (a
// result of fn that is a Result is passed through as it is). Work on the
// pool cannot be called off, so past the limit fn runs on by itself to its
// end: it must own everything it uses (capture by value what it writes to
// or reads from, such as a descriptor's holder and a buffer), and nothing
// it leaves behind is looked at.
template <class F>
Task<typename detail::TimeoutResult<std::invoke_result_t<F&>>::type> run_blocking_within(Clock& clock, Duration limit,
                                                                                          F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking call with a time limit gives a value");
  auto out = std::make_shared<std::optional<R>>();
  auto work = std::make_shared<std::function<void()>>([fn = std::move(fn), out]() mutable { out->emplace(fn()); });
  auto running = detail::run_blocking_within_erased(clock, limit, std::move(work));
  if (!co_await std::move(running)) co_return fail(deadline_elapsed());
  co_return std::move(**out);
}

}  // namespace quorvel
