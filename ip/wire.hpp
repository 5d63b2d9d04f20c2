#pragma once
// Pipe frames: what travels on the local pipes of the network service and of
// the privileged helper (/run/quorvel-network/pipe, /run/quorvel-net/pipe).
//
//   offset 0   2 bytes   body length, unsigned 16-bit big-endian, at most max_pipe_body_bytes
//   offset 2   1 byte    kind: 0 raw bytes (a packet, say), 1 one encoded message
//   offset 3   length    body (may be empty)
//
// Which message type a kind-1 body holds is fixed by the pipe's protocol and
// the direction; the frame does not name it. A reader judges the kind only
// after it has read the whole body, so an unknown kind or a message it cannot
// decode leaves the pipe in step and the next frame can be read; a length over
// the bound is refused before the body, and that pipe is out of step.
//
// A client asks one question with ask_over_pipe: one Message frame out, one
// frame back.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "proto/body.hpp"

namespace quorvel::ip {

inline constexpr std::size_t max_pipe_body_bytes = 16384;
inline constexpr std::size_t pipe_header_bytes = 3;

enum class PipeKind : std::uint8_t { raw = 0, message = 1 };

// What one pipe frame carries: raw bytes, or one message of type T.
template <class T>
struct PipeItem {
  struct Raw {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Raw&) const = default;
  };
  struct Message {
    T value;
    bool operator==(const Message&) const = default;
  };
  std::variant<Raw, Message> item;

  static PipeItem raw(std::vector<std::uint8_t> bytes) { return {Raw{std::move(bytes)}}; }
  static PipeItem message(T value) { return {Message{std::move(value)}}; }

  const std::vector<std::uint8_t>* as_raw() const {
    auto* r = std::get_if<Raw>(&item);
    return r ? &r->bytes : nullptr;
  }
  const T* as_message() const {
    auto* m = std::get_if<Message>(&item);
    return m ? &m->value : nullptr;
  }
  T* as_message() {
    auto* m = std::get_if<Message>(&item);
    return m ? &m->value : nullptr;
  }
};

// "a message that is too long", kind invalid_data.
Error pipe_too_long_error();

// Appends one whole frame of `kind` and `body` to `out`; a body over
// max_pipe_body_bytes appends nothing and fails.
Result<void> append_pipe_frame(PipeKind kind, std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out);

// Appends one whole frame holding `item` to `out`; writes nothing to a pipe.
template <class T>
Result<void> write_wire_message(const PipeItem<T>& item, std::vector<std::uint8_t>& out) {
  if (const auto* raw = item.as_raw()) return append_pipe_frame(PipeKind::raw, *raw, out);
  std::vector<std::uint8_t> body = proto::encode_body(*item.as_message());
  return append_pipe_frame(PipeKind::message, body, out);
}

// One frame as read, before its kind is judged.
struct PipeFrame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
};

// Reads one frame's header and body. Errors: "early eof" when the pipe ends
// inside the header or the body, "a message that is too long".
Task<Result<PipeFrame>> read_pipe_frame(RecvStream& pipe);

// Turns a frame into an item: kind 0 is Raw, kind 1 a decoded T ("a message
// that is not known" when it does not decode), any other kind "a message of
// an unknown kind".
template <class T>
Result<PipeItem<T>> pipe_item_of(PipeFrame frame) {
  if (frame.kind == static_cast<std::uint8_t>(PipeKind::raw)) return PipeItem<T>::raw(std::move(frame.body));
  if (frame.kind != static_cast<std::uint8_t>(PipeKind::message)) {
    return fail("a message of an unknown kind", ErrorKind::invalid_data);
  }
  auto message = proto::decode_body<T>(frame.body);
  if (!message) return fail("a message that is not known", ErrorKind::invalid_data);
  return PipeItem<T>::message(std::move(*message));
}

// Reads exactly one frame, decoding a message body as T.
template <class T>
Task<Result<PipeItem<T>>> read_wire_message(RecvStream& pipe) {
  auto frame = co_await read_pipe_frame(pipe);
  if (!frame) co_return fail(std::move(frame).error());
  co_return pipe_item_of<T>(std::move(*frame));
}

// One question on an open pipe: the request as a Message frame, then one
// frame back. What a Raw answer means is the caller's to decide.
template <class Answer, class Request>
Task<Result<PipeItem<Answer>>> ask_over_pipe(SendStream& send, RecvStream& recv, const Request& request) {
  std::vector<std::uint8_t> frame;
  auto built = append_pipe_frame(PipeKind::message, proto::encode_body(request), frame);
  if (!built) co_return fail(std::move(built).error());
  auto written = co_await write_all(send, frame);
  if (!written) co_return fail(std::move(written).error());
  co_return co_await read_wire_message<Answer>(recv);
}

// The same on a pipe that is both halves (a LocalSocket).
template <class Answer, class Request, class Pipe>
  requires std::derived_from<Pipe, SendStream> && std::derived_from<Pipe, RecvStream>
Task<Result<PipeItem<Answer>>> ask_over_pipe(Pipe& pipe, const Request& request) {
  co_return co_await ask_over_pipe<Answer>(static_cast<SendStream&>(pipe), static_cast<RecvStream&>(pipe), request);
}

}  // namespace quorvel::ip
