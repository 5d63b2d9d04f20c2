#pragma once
// Running a task on a strand from any executor, with the caller's
// cancellation carried over safely. Used by the endpoint's connections and
// by the relay client, whose work lives on strands of their own.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace quorvel::p2p {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Runs `body` on the strand and hands its result back to the caller's own
// executor; a body that throws (a cancelled wait) gives "cancelled".
//
// A cancellation of the caller reaches the body on the strand through a
// signal that both sides own. Handing the caller's slot to co_spawn itself
// is not safe: its handler posts the emission to the strand with a pointer
// into the caller's slot, and when the body ends meanwhile the caller clears
// that slot before the posted emission runs (a use after free).
//
// A caller that runs on the strand already (a task started on the
// connection's executor) runs the body in place: no hand-over to another
// thread and back for every read and write of a stream.
template <class T, class F>
Task<Result<T>> on_strand(const Strand& strand, F body) {
  auto entry = [body = std::move(body)]() mutable -> Task<Result<T>> {
    try {
      co_return co_await body();
    } catch (const boost::system::system_error&) {
      co_return fail("cancelled", ErrorKind::cancelled);
    }
  };
  const boost::asio::any_io_executor caller_executor = co_await boost::asio::this_coro::executor;
  if (caller_executor == boost::asio::any_io_executor(strand) && strand.running_in_this_thread()) {
    auto in_place = co_await entry();
    co_return in_place;
  }
  // The caller's cancellation reaches the body only while it runs: one that
  // came before the body's first step is kept and the body not started. Let
  // into the task before its first step, co_spawn throws it from outside the
  // task (it asks once more after a task that never waited), which ends the
  // process. Touched on the strand only.
  struct Handover {
    boost::asio::cancellation_signal signal;
    bool running = false;
    bool cancelled = false;
  };
  auto handover = std::make_shared<Handover>();
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([handover, strand](boost::asio::cancellation_type type) {
      boost::asio::dispatch(strand, [handover, type] {
        if (handover->running) {
          handover->signal.emit(type);
        } else {
          handover->cancelled = true;
        }
      });
    });
  }
  auto spawned = [handover, entry = std::move(entry)]() mutable -> Task<Result<T>> {
    if (handover->cancelled) co_return fail("cancelled", ErrorKind::cancelled);
    handover->running = true;
    auto out = co_await entry();
    handover->running = false;
    co_return out;
  };
  auto token = boost::asio::bind_cancellation_slot(handover->signal.slot(), boost::asio::use_awaitable);
  try {
    co_return co_await boost::asio::co_spawn(strand, std::move(spawned), token);
  } catch (const boost::system::system_error&) {
    co_return fail("cancelled", ErrorKind::cancelled);
  }
}

}  // namespace quorvel::p2p
