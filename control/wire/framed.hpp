#pragma once
// How the control server's services carry one request and its answer on a
// bidirectional stream: one frame each way (proto/frame.hpp), the body in the
// body encoding, every refusal a ControlError (proto/control_answer.hpp:
// code as one byte, then the message text).
//
//   use    carries                                    size limit    time limit
//   send   DNS settings answer (quorvel/network/2)    16 MiB        300 s
//   send   TrustAnswer, SubnetAnswer, network map,
//          AllowedPortsAnswer                         16 MiB        300 s
//   send   UpdateAnswer                               16 MiB         60 s
//   read   UpdateRequest                              4,096 bytes    30 s
//   read   ConsoleRequest                             16,384 bytes   30 s
//
// The time limit runs around the whole exchange, encoding included. When it
// passes first the exchange is abandoned where it stood (the stream may hold
// a partial frame and is to be given up); nothing is retried here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/timeout.hpp"
#include "proto/body.hpp"
#include "proto/console.hpp"
#include "proto/control_answer.hpp"
#include "proto/frame.hpp"
#include "proto/update_msg.hpp"

namespace quorvel::wire {

inline constexpr std::size_t update_request_max_bytes = 4096;
inline constexpr std::size_t console_request_max_bytes = 16384;

inline constexpr std::chrono::seconds answer_send_limit{300};
inline constexpr std::chrono::seconds update_answer_send_limit{60};
inline constexpr std::chrono::seconds request_read_limit{30};

// What a store failure is answered with while an answer is built.
inline constexpr std::string_view storage_error_message = "control plane storage error";

inline proto::ControlError control_error(proto::ControlErrorCode code, std::string message) {
  return proto::ControlError{code, std::move(message)};
}
inline proto::ControlError storage_failure() {
  return control_error(proto::ControlErrorCode::Internal, std::string(storage_error_message));
}

// The outcome of one framed exchange that did not complete: the frame's own
// error (Io, TooLarge, Codec), or the caller's time limit passed first.
class ExchangeError {
 public:
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };

  ExchangeError(proto::FrameError e) : value_(std::move(e)) {}
  ExchangeError(TimedOut t) : value_(t) {}

  bool timed_out() const { return std::holds_alternative<TimedOut>(value_); }
  // The frame's error, or null after a time-out.
  const proto::FrameError* frame() const { return std::get_if<proto::FrameError>(&value_); }

  // The frame error's text, or "deadline has elapsed".
  std::string text() const;
  Error to_error() const;
  operator Error() const { return to_error(); }

  bool operator==(const ExchangeError&) const = default;

 private:
  std::variant<proto::FrameError, TimedOut> value_;
};

template <class T>
using Exchanged = expected<T, ExchangeError>;

namespace detail {

// Turns the time-limited result of a frame operation into one outcome.
template <class T>
Exchanged<T> flatten(Result<proto::FrameResult<T>> r) {
  if (!r) return unexpected<ExchangeError>(ExchangeError::TimedOut{});
  if (!*r) return unexpected<ExchangeError>(std::move(*r).error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(**r);
}

template <class T>
Task<proto::FrameResult<void>> encode_and_send(SendStream& stream, const T& answer) {
  std::vector<std::uint8_t> body = proto::encode_body(answer);
  co_return co_await proto::write_frame(stream, body);
}

// Reads one body under `max_bytes` and decodes it with `decode` (a function
// from the body's bytes to proto::Decoded<T>).
template <class T, class Decode>
Task<proto::FrameResult<T>> read_and_decode(RecvStream& stream, std::size_t max_bytes, Decode decode) {
  auto body = co_await proto::read_frame(stream, max_bytes);
  if (!body) co_return proto::frame_fail(std::move(body).error());
  auto value = decode(std::span<const std::uint8_t>(*body));
  if (!value) co_return proto::frame_fail(proto::FrameError::Codec{std::move(value).error()});
  co_return std::move(*value);
}

}  // namespace detail

// Sends `answer` as one frame within `limit`.
template <class T>
Task<Exchanged<void>> send_answer(SendStream& stream, const T& answer, Duration limit, Clock& clock) {
  // Named tasks: g++ 12 mishandles temporaries passed to coroutines.
  auto send = detail::encode_and_send(stream, answer);
  auto sent = co_await with_timeout(clock, limit, std::move(send));
  co_return detail::flatten<void>(std::move(sent));
}

template <class T>
Task<Exchanged<void>> send_answer(SendStream& stream, const T& answer, Duration limit) {
  co_return co_await send_answer(stream, answer, limit, real_clock());
}

// Reads one request of at most `max_bytes` within `limit`, decoding it with
// the generic body decoder of T.
template <class T>
Task<Exchanged<T>> read_request(RecvStream& stream, std::size_t max_bytes, Duration limit, Clock& clock) {
  auto decode = [](std::span<const std::uint8_t> b) { return proto::decode_body<T>(b); };
  auto task = detail::read_and_decode<T>(stream, max_bytes, decode);
  auto read = co_await with_timeout(clock, limit, std::move(task));
  co_return detail::flatten<T>(std::move(read));
}

// The two requests the server reads under their own limits.
Task<Exchanged<proto::UpdateRequest>> read_update_request(RecvStream& stream, Clock& clock);
Task<Exchanged<proto::ConsoleRequest>> read_console_request(RecvStream& stream, Clock& clock);

}  // namespace quorvel::wire
