#pragma once
// Byte streams as the frame layer sees them: a receive half that reads some
// bytes, a send half that writes some bytes, flushes and finishes. The peer
// endpoint's QUIC streams, the packed agent stream, local stream sockets and
// the in-memory pair of the tests all implement these, so that frames and
// questions are written once for all of them.
//
// Only the light awaitable header is included here; implementations include
// the rest of Boost.Asio in their own sources.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"

namespace quorvel {

template <class T = void>
using Task = boost::asio::awaitable<T>;

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Reads at least one and at most buf.size() bytes; 0 means the end of the
  // stream (or an empty buf). Errors: the stream was reset or its connection lost.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Hands over at least one byte of data (all of it when it can), or fails.
  virtual Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
  // Sends what the stream gathered (the packed stream packs a block); most
  // streams send as they go and have nothing to do.
  virtual Task<Result<void>> flush() { co_return Result<void>{}; }
  // Ends the send half behind the bytes written so far. Fails when the half
  // was already finished or reset.
  virtual Task<Result<void>> finish() = 0;
};

// The two halves of one bidirectional stream, owned apart so that one task
// can read while another writes.
struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// A connection that carries many bidirectional streams (a QUIC connection of
// the peer endpoint, or the in-memory pair of the tests). A question borrows
// it to open one stream of its own; it never closes the connection.
class StreamConnection {
 public:
  virtual ~StreamConnection() = default;
  // Fails with the connection's error when it is closed or lost.
  virtual Task<Result<BiStream>> open_bi() = 0;
  // Waits for the next stream the other side opens.
  virtual Task<Result<BiStream>> accept_bi() = 0;
};

// Writes all of data, repeating partial writes; a write that takes no byte is
// an error of kind write_zero.
Task<Result<void>> write_all(SendStream& stream, std::span<const std::uint8_t> data);

// Reads exactly buf.size() bytes; an end of stream before that is an error of
// kind unexpected_eof whose text is "early eof".
Task<Result<void>> read_exact(RecvStream& stream, std::span<std::uint8_t> buf);

}  // namespace quorvel
