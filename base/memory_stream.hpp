#pragma once
// In-memory streams and connections for tests and fuzz targets, so that frames,
// questions and their servers run over the same interfaces as the peer
// endpoint's QUIC streams without a network.
//
// A direction of a stream pair holds a bounded buffer: a writer that fills it
// waits until the reader takes bytes, so back-pressure behaves as on a real
// stream and a reader and a writer must run at the same time for large bodies.
// A direction can carry an injected fault (an early clean end or a reset after
// some bytes) for the failure paths.
//
// Everything here belongs to one executor that one thread runs (a single-
// threaded io_context or a strand): waking a waiting task is not thread-safe.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/stream.hpp"

namespace quorvel {

// What the receiving side of one direction meets after `after_bytes` bytes
// were delivered to it; the writer goes on as if nothing happened, and what it
// writes past that point is dropped.
struct MemoryFault {
  enum class Kind {
    none,
    early_end,  // a clean end of stream
    reset,      // the error "stream reset by peer", kind connection_reset
  };
  Kind kind = Kind::none;
  std::size_t after_bytes = 0;
};

struct MemoryDirection {
  std::size_t capacity_bytes = 64 * 1024;
  MemoryFault fault;
};

// Two ends of one bidirectional stream: a.send feeds b.recv, b.send feeds
// a.recv. Dropping a send half that was not finished resets it (its reader
// gets "stream reset by peer" once the buffered bytes are read); dropping a
// receive half makes later writes fail with "stream stopped by peer".
struct MemoryStreamPair {
  BiStream a;
  BiStream b;
};
MemoryStreamPair memory_stream_pair(MemoryDirection a_to_b = {}, MemoryDirection b_to_a = {});

// A receive half over fixed bytes: it hands out at most `chunk_bytes` a read,
// then ends cleanly, or with `end_error` when one is given.
class BytesRecvStream final : public RecvStream {
 public:
  explicit BytesRecvStream(std::vector<std::uint8_t> bytes,
                           std::size_t chunk_bytes = std::numeric_limits<std::size_t>::max(),
                           std::optional<Error> end_error = std::nullopt);
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // Bytes handed out so far.
  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t chunk_bytes_;
  std::optional<Error> end_error_;
  std::size_t pos_ = 0;
};

// A send half that keeps what it is given; with `fail_with` set every write
// and finish fails with that error instead.
class VectorSendStream final : public SendStream {
 public:
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  Task<Result<void>> flush() override;
  Task<Result<void>> finish() override;

  std::vector<std::uint8_t> bytes;
  std::size_t writes = 0;
  std::size_t flushes = 0;
  bool finished = false;
  std::optional<Error> fail_with;
};

// One end of an in-memory connection. Streams opened on one end are accepted
// on the other in the order they were opened.
class MemoryConnection final : public StreamConnection {
 public:
  struct Shared;
  MemoryConnection(std::shared_ptr<Shared> shared, int side);
  // Dropping an end closes the connection with "connection lost".
  ~MemoryConnection() override;
  MemoryConnection(const MemoryConnection&) = delete;
  MemoryConnection& operator=(const MemoryConnection&) = delete;

  Task<Result<BiStream>> open_bi() override;
  Task<Result<BiStream>> accept_bi() override;

  // Closes both ends: opens and accepts fail with `error` from now on, and
  // every stream of the connection that is still open is reset with it.
  void close(Error error);

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

struct MemoryConnectionPair {
  std::unique_ptr<MemoryConnection> a;
  std::unique_ptr<MemoryConnection> b;
};
// `each_way` shapes both directions of every stream of the connection.
MemoryConnectionPair memory_connection_pair(MemoryDirection each_way = {});

// Runs `task` on a fresh single-threaded io_context until it and every task it
// started have ended; an exception that escapes the task is rethrown here.
void block_on(Task<void> task);

namespace detail {
template <class T>
Task<void> store_result(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T block_on(Task<T> task) {
  std::optional<T> out;
  block_on(detail::store_result(std::move(task), out));
  return std::move(*out);
}

}  // namespace quorvel
