// Streams joined end to end after an upgrade (WebSocket), and the pair of
// tasks that both they and a request with a streamed body run.
#include "daemon/https/front_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <functional>
#include <vector>


namespace quorvel::daemon::https {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace detail {

namespace {

// Size in bytes of each direction's own chunk. It bounds one read, not a message, so longer data
// crosses in several rounds.
constexpr std::size_t pump_buffer = 8192;

// One direction of an upgraded stream; ends writing towards `to` at its
// end, and throws HalfStopped when it fails.
template <class From, class To>
Task<void> pump_one_way(From& from, To& to, std::function<void()> end_writing) {
  std::vector<char> chunk(pump_buffer);
  for (;;) {
    // as_tuple hands errors back as values, so bytes that arrive together with an error are still
    // passed on below before the error is judged.
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (n > 0) {
      auto [wec, written] =
          co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::as_tuple(use_awaitable));
      if (wec) throw HalfStopped{};
    }
    if (ec) {
      // A TLS peer that drops its connection without a closing alert gives stream_truncated, which
      // counts as an ordinary end like eof. Other errors, a cancelled read among them, stop the
      // pair.
      if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) throw HalfStopped{};
      // Only this direction ends here; the opposite one may go on carrying data until its own
      // source ends.
      end_writing();
      co_return;
    }
  }
}

}  // namespace

// Runs both halves on the caller's strand and returns only once both have ended, since they may
// hold references to the caller's objects. A half that ends normally leaves the other running; one
// that throws has the other cancelled, and its exception is rethrown at the end.
Task<void> side_by_side(Task<void> one, Task<void> other) {
  const auto strand = co_await asio::this_coro::executor;
  struct Pair {
    // The timer never expires by itself. It serves as a wake-up that each finished half triggers
    // by cancelling it.
    explicit Pair(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    std::array<asio::cancellation_signal, 2> signals;
    int running = 2;
    std::exception_ptr first;
  };
  // Shared with the completion handlers and the posted cancels, so the signals outlive whichever
  // of them runs last.
  auto pair = std::make_shared<Pair>(strand);
  const auto cancel = [pair, strand](std::size_t i) {
    asio::post(strand, [pair, i] { pair->signals[i].emit(asio::cancellation_type::terminal); });
  };
  std::array<Task<void>, 2> halves{std::move(one), std::move(other)};
  for (std::size_t i = 0; i < halves.size(); ++i) {
    asio::co_spawn(strand, std::move(halves[i]),
                   asio::bind_cancellation_slot(pair->signals[i].slot(), [pair, cancel, i](std::exception_ptr e) {
                     --pair->running;
                     // Only the first failure is kept; the error the other half then raises from
                     // being cancelled does not replace it.
                     if (e && !pair->first) {
                       pair->first = e;
                       if (pair->running > 0) cancel(1 - i);
                     }
                     pair->wake.cancel();
                   }));
  }
  bool cancelled = false;
  while (pair->running > 0) {
    bool refused = false;
    try {
      auto [ec] = co_await pair->wake.async_wait(asio::as_tuple(use_awaitable));
      (void)ec;
    } catch (const boost::system::system_error&) {
      refused = true;  // the caller was cancelled before the wait began
    }
    const auto caller = co_await asio::this_coro::cancellation_state;
    if (!cancelled && (refused || caller.cancelled() != asio::cancellation_type::none)) {
      cancelled = true;
      cancel(0);
      cancel(1);
      // Without this the next wait would throw at once again, and the loop would spin without
      // giving the strand to the halves it waits for.
      co_await asio::this_coro::throw_if_cancelled(false);
    }
  }
  // A cancelled caller ends, whatever the halves made of their own cancellation.
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (pair->first) std::rethrow_exception(pair->first);
}

Task<void> pump_upgraded_connection(TlsStream& client, beast::flat_buffer& client_buffer, beast::tcp_stream& service,
                                    beast::flat_buffer& service_buffer) {
  beast::get_lowest_layer(client).expires_never();
  // Timeouts set for the request would otherwise cut an upgraded stream that is merely quiet.
  service.expires_never();
  // What each side's parser read beyond the head belongs to the other side.
  if (client_buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(service, client_buffer.data(), asio::as_tuple(use_awaitable));
    if (ec) co_return;
    client_buffer.consume(n);
  }
  if (service_buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(client, service_buffer.data(), asio::as_tuple(use_awaitable));
    if (ec) co_return;
    service_buffer.consume(n);
  }
  // Capturing by reference holds because side_by_side does not return before both pumps are done.
  std::function<void()> end_up = [&] {
    boost::system::error_code ignored;
    service.socket().shutdown(tcp::socket::shutdown_send, ignored);
  };
  std::function<void()> end_down = [&] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(client).socket().shutdown(tcp::socket::shutdown_send, ignored);
  };
  bool failed = false;
  try {
    co_await side_by_side(pump_one_way(client, service, std::move(end_up)),
                          pump_one_way(service, client, std::move(end_down)));
  } catch (const HalfStopped&) {
    failed = true;
  }
  // After a failure neither direction can be finished properly, so both sockets are closed and
  // both peers see the end. A cancelled caller's error is not caught here and passes through.
  if (failed) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(client).socket().close(ignored);
    service.socket().close(ignored);
  }
}

}  // namespace detail
}  // namespace quorvel::daemon::https
