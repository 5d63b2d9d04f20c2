/*
 * Turns a failed exchange into text or an Error, and reads the server's two limited requests. Both
 * reads end with time-out and frame error folded into one ExchangeError, so callers handle a
 * single kind of failure.
 */
#include "control/wire/framed.hpp"

#include "control/wire/console_request.hpp"

namespace quorvel::wire {

std::string ExchangeError::text() const {
  if (auto f = frame()) return f->text();
  return deadline_elapsed().text();
}

Error ExchangeError::to_error() const {
  if (auto f = frame()) return f->to_error();
  return deadline_elapsed();
}

Task<Exchanged<proto::UpdateRequest>> read_update_request(RecvStream& stream, Clock& clock) {
  co_return co_await read_request<proto::UpdateRequest>(stream, update_request_max_bytes, request_read_limit, clock);
}

Task<Exchanged<proto::ConsoleRequest>> read_console_request(RecvStream& stream, Clock& clock) {
  // The console request has a decoder of its own, so the steps of read_request are repeated here
  // around it.
  auto decode = [](std::span<const std::uint8_t> b) { return decode_console_request(b); };
  auto task = detail::read_and_decode<proto::ConsoleRequest>(stream, console_request_max_bytes, decode);
  auto read = co_await with_timeout(clock, request_read_limit, std::move(task));
  co_return detail::flatten<proto::ConsoleRequest>(std::move(read));
}

}  // namespace quorvel::wire
