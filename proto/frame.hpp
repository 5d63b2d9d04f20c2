#pragma once
// Stream frames: how one message travels on a QUIC stream, on the packed agent
// stream and on the helper's request socket.
//
//   offset 0   4 bytes   body length, unsigned 32-bit big-endian, at most MAX_FRAME_LEN
//   offset 4   length    body: one message in the body encoding, or bytes the
//                        caller encoded itself
//
// Frames follow each other with nothing between them. The frame adds no kind,
// version or checksum: what a body means follows from the stream's protocol
// and the frame's place in the exchange. A reader checks the announced length
// against its limit before it reads a body byte, and reserves at most
// first_reserve_bytes before the body's bytes arrive, so a hostile length
// costs memory only as data actually comes.
//
// Each operation holds its stream half for its whole run. One abandoned while
// it runs (a time limit, a dropped task) leaves the stream in the middle of a
// frame; such a stream is given up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "proto/body.hpp"

namespace quorvel::proto {

// The largest body that is sent or accepted (equal is allowed).
inline constexpr std::size_t MAX_FRAME_LEN = 16 * 1024 * 1024;
// What a reader reserves for a body before its bytes arrive, at most.
inline constexpr std::size_t first_reserve_bytes = 64 * 1024;

// The one error of the frame operations.
class FrameError {
 public:
  // The stream failed, or ended before or inside a frame.
  struct Io {
    Error error;
  };
  // The body length (send side) or the announced length (receive side) was
  // over the limit.
  struct TooLarge {
    std::size_t len;
  };
  // The body did not decode (or a message could not be encoded).
  struct Codec {
    DecodeError error;
  };

  FrameError(Io v) : value_(std::move(v)) {}
  FrameError(TooLarge v) : value_(v) {}
  FrameError(Codec v) : value_(std::move(v)) {}

  const std::variant<Io, TooLarge, Codec>& value() const { return value_; }
  const Io* io() const { return std::get_if<Io>(&value_); }
  const TooLarge* too_large() const { return std::get_if<TooLarge>(&value_); }
  const Codec* codec() const { return std::get_if<Codec>(&value_); }

  // "stream i/o: early eof", "a frame of 4097 bytes exceeds the limit", ...
  std::string text() const;
  // The diagnostic form: "Io(\"early eof\")", "TooLarge(16777217)", "Codec(BadUtf8)".
  std::string debug_text() const;

  // The same texts as an Error for callers that put their words in front. An
  // Io error keeps the stream's error as its cause (and its kind and errno),
  // so its text is "stream i/o: " and the stream's error; the others are one
  // message of kind invalid_data.
  Error to_error() const;
  operator Error() const { return to_error(); }

  bool operator==(const FrameError&) const;

 private:
  std::variant<Io, TooLarge, Codec> value_;
};

template <class T>
using FrameResult = expected<T, FrameError>;

inline unexpected<FrameError> frame_fail(FrameError e) { return unexpected<FrameError>(std::move(e)); }

// The bytes of one frame with `body`, as write_frame sends them: the
// body's length (4 bytes, big-endian), then the body; TooLarge over
// MAX_FRAME_LEN. For a frame that many streams send as it is.
FrameResult<std::vector<std::uint8_t>> frame_bytes(std::span<const std::uint8_t> body);

// Writes one frame with `body`, as two writes (length, body), then flushes.
// A body over MAX_FRAME_LEN is refused with TooLarge and nothing is written.
Task<FrameResult<void>> write_frame(SendStream& stream, std::span<const std::uint8_t> body);

// Encodes `message` and writes it as one frame; returns only after the whole
// frame was handed to the stream, so finishing right after it ends the stream
// behind a complete frame.
template <class T>
Task<FrameResult<void>> send_frame(SendStream& stream, const T& message) {
  std::vector<std::uint8_t> body = encode_body(message);
  co_return co_await write_frame(stream, body);
}

// Reads one frame's body under `limit` (capped at MAX_FRAME_LEN).
Task<FrameResult<std::vector<std::uint8_t>>> read_frame(RecvStream& stream, std::size_t limit);
// The same for a stream of many frames: none when the stream ends cleanly
// before the next frame; an end inside a frame is the Io error.
Task<FrameResult<std::optional<std::vector<std::uint8_t>>>> read_frame_or_end(RecvStream& stream, std::size_t limit);

// Reads one frame under `limit` and decodes a T from the start of its body;
// bytes after the message inside the body are ignored.
template <class T>
Task<FrameResult<T>> recv_frame_limited(RecvStream& stream, std::size_t limit) {
  auto body = co_await read_frame(stream, limit);
  if (!body) co_return frame_fail(std::move(body).error());
  auto message = decode_body<T>(*body);
  if (!message) co_return frame_fail(FrameError::Codec{std::move(message).error()});
  co_return std::move(*message);
}

template <class T>
Task<FrameResult<T>> recv_frame(RecvStream& stream) {
  co_return co_await recv_frame_limited<T>(stream, MAX_FRAME_LEN);
}

namespace detail {
template <class T>
struct known_kinds : std::integral_constant<std::size_t, 0> {};
template <class... V>
struct known_kinds<std::variant<V...>> : std::integral_constant<std::size_t, sizeof...(V)> {};
}  // namespace detail

// Whether a body that did not decode starts with a kind number that only a
// newer writer sends: a complete varint within the first 10 bytes with
// known_kinds <= number <= 4294967295.
bool is_newer_kind(std::span<const std::uint8_t> body, std::size_t known_kinds);

// Like recv_frame, for an enumeration whose kinds are numbered 0 to K-1 (by
// default the number of alternatives of a std::variant): a frame that does
// not decode and whose leading kind number is K or more comes from a newer
// peer and is dropped, and the next frame is read.
template <class T, std::size_t K = detail::known_kinds<T>::value>
Task<FrameResult<T>> recv_known_frame(RecvStream& stream) {
  static_assert(K > 0, "give the number of kinds the reader knows");
  for (;;) {
    auto body = co_await read_frame(stream, MAX_FRAME_LEN);
    if (!body) co_return frame_fail(std::move(body).error());
    auto message = decode_body<T>(*body);
    if (message) co_return std::move(*message);
    if (!is_newer_kind(*body, K)) co_return frame_fail(FrameError::Codec{std::move(message).error()});
  }
}

// The error of finishing a send half that was already finished or reset.
Error closed_stream_error();

// The time-out of recv_frame_with_timeout: "deadline has elapsed", kind timed_out.
Error deadline_error();

namespace detail {
// Runs `op` until it ends or `duration` passes; true when it ended. An op
// that completes in the same wake-up in which the deadline passes counts as
// ended.
Task<bool> run_before_deadline(std::chrono::steady_clock::duration duration, Task<void> op);

template <class R>
Task<void> keep_result(Task<R> op, std::optional<R>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs one receive (recv_frame, recv_known_frame, ...) under a time limit and
// gives its own result, or deadline_error() when the time passes first. What
// the receive had read is lost then, and the stream is to be given up.
template <class R>
Task<Result<R>> recv_frame_with_timeout(std::chrono::steady_clock::duration duration, Task<R> receive) {
  std::optional<R> out;
  bool ended = co_await detail::run_before_deadline(duration, detail::keep_result(std::move(receive), out));
  if (!out) co_return fail(deadline_error());
  // A receive that the deadline interrupted may still have completed its frame
  // in the same turn; that frame is delivered.
  if constexpr (std::is_constructible_v<bool, const R&>) {
    if (!ended && !static_cast<bool>(*out)) co_return fail(deadline_error());
  } else {
    if (!ended) co_return fail(deadline_error());
  }
  co_return std::move(*out);
}

}  // namespace quorvel::proto
