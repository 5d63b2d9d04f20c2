#pragma once
// Time limits on tasks: `co_await with_timeout(10s, task)` runs task and gives
// its result, or cancels it once the limit passes and gives the error
// "deadline has elapsed" of kind timed_out. A task that returns a Result has
// its result passed through as it is (no Result of a Result).
//
// The task and its timer run on the caller's strand (a new strand when the
// caller has none), so they never run at the same time on two threads, and a
// task that relies on its strand keeps it. Use this rather than Asio's
// awaitable operator ||: on Asio 1.81 a race lost before the loser's first
// step lets an exception escape into the io_context.

#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace quorvel {

// The error of a task that ran out of time.
Error deadline_elapsed();

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
struct TimeoutResult {
  using type = Result<T>;
};
template <class T>
struct TimeoutResult<Result<T>> {
  using type = Result<T>;
};

// Runs task against a sleep of `limit` on `clock`; true when the task ended
// first (its exception, if any, is rethrown), false when the time ran out and
// the task was cancelled and has ended.
Task<bool> race_deadline(Clock& clock, Duration limit, Task<void> task);
// The same race against any rival: true when `task` ended first, false when
// `rival` ended first without an exception; the loser is cancelled and has
// ended when this returns.
Task<bool> race_first(Task<void> task, Task<void> rival);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
inline Task<void> store_into(Task<void> task, bool& done) {
  co_await std::move(task);
  done = true;
}

}  // namespace detail

template <class T>
Task<typename detail::TimeoutResult<T>::type> with_timeout(Clock& clock, Duration limit, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    if (!co_await detail::race_deadline(clock, limit, detail::store_into(std::move(task), done))) {
      co_return fail(deadline_elapsed());
    }
    co_return Result<void>{};
  } else {
    std::optional<T> out;
    if (!co_await detail::race_deadline(clock, limit, detail::store_into(std::move(task), out))) {
      co_return fail(deadline_elapsed());
    }
    co_return std::move(*out);
  }
}

template <class T>
Task<typename detail::TimeoutResult<T>::type> with_timeout(Duration limit, Task<T> task) {
  return with_timeout(real_clock(), limit, std::move(task));
}

}  // namespace quorvel
