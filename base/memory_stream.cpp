/*
 * Carries bytes between tasks through bounded in-memory buffers, one for each direction of a
 * stream. A write puts bytes in and wakes the reader, and a read takes them out and wakes the
 * writer. A wake-up says only that something changed, so waiting loops check the state again from
 * the top. A connection builds streams from two such buffers, hands one end to the opener and
 * queues the other for the peer to accept.
 */
#include "base/memory_stream.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <vector>

namespace quorvel {

namespace asio = boost::asio;

namespace {

// Tasks waiting for a change of shared state. A waiter sleeps on a timer that
// never expires and notify() cancels every such timer; on one thread there is
// no gap between checking the state and starting to wait, so no wake-up is lost.
class Wakeup {
 public:
  void notify() {
    // Cancelling only queues the completions, so no waiter runs or leaves the list during this
    // loop.
    for (auto* timer : timers_) timer->cancel();
  }

  // False when the waiting task itself was cancelled (a time limit around it).
  Task<bool> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    timers_.push_back(&timer);
    // Declared after the timer and so destroyed before it: the list never holds a dead timer, even
    // when the waiting task is destroyed while suspended.
    struct Forget {
      std::vector<asio::steady_timer*>& timers;
      asio::steady_timer* timer;
      ~Forget() { std::erase(timers, timer); }
    } forget{timers_, &timer};
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A notify and a cancelled task both end the timer with the same error code, so only the
    // task's cancellation state tells them apart.
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

 private:
  std::vector<asio::steady_timer*> timers_;
};

Error cancelled_error() { return Error("operation cancelled", ErrorKind::cancelled); }
Error reset_error() { return Error("stream reset by peer", ErrorKind::connection_reset); }

// One direction of a stream.
struct Pipe {
  explicit Pipe(MemoryDirection d) : direction(d) {}

  MemoryDirection direction;
  std::deque<std::uint8_t> data;
  std::size_t delivered = 0;  // bytes the reader took
  std::size_t accepted = 0;   // bytes the writer handed over
  bool finished = false;
  bool reader_gone = false;
  std::optional<Error> reset;  // shown to the reader once the buffer is empty
  Wakeup reader_wake;
  Wakeup writer_wake;

  // Bytes the reader may still take before the injected fault shows.
  std::size_t until_fault() const {
    if (direction.fault.kind == MemoryFault::Kind::none) return std::numeric_limits<std::size_t>::max();
    // With a fault after 10 bytes and 4 delivered, 6 remain; the comparison keeps the unsigned
    // subtraction from wrapping.
    return direction.fault.after_bytes > delivered ? direction.fault.after_bytes - delivered : 0;
  }
  // Whole writes count: with a fault after 10 bytes, two writes of 8 are both buffered and the
  // third is dropped. Dropping needs no room, so a writer past the fault does not wait for a
  // reader that has stopped taking bytes.
  bool writes_dropped() const {
    return direction.fault.kind != MemoryFault::Kind::none && accepted >= direction.fault.after_bytes;
  }

  void break_with(Error error) {
    // The first reset stays, and a finished direction keeps its clean end, so closing later does
    // not spoil data already sent in full.
    if (!finished && !reset) reset = std::move(error);
    reader_wake.notify();
    writer_wake.notify();
  }
};

class PipeRecv final : public RecvStream {
 public:
  explicit PipeRecv(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~PipeRecv() override {
    pipe_->reader_gone = true;
    // A writer waiting on a full buffer must wake to see that nobody will make room.
    pipe_->writer_wake.notify();
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // This copy keeps the buffer and its wake-ups alive while the read is suspended, even if the
    // receive half is dropped meanwhile.
    auto pipe = pipe_;
    for (;;) {
      if (buf.empty()) co_return std::size_t{0};
      std::size_t allowed = pipe->until_fault();
      if (allowed == 0) {
        if (pipe->direction.fault.kind == MemoryFault::Kind::reset) co_return fail(reset_error());
        co_return std::size_t{0};
      }
      if (!pipe->data.empty()) {
        // A 100-byte buffer, 50 bytes waiting and 6 left before the fault give a read of 6.
        std::size_t n = std::min({buf.size(), pipe->data.size(), allowed});
        std::copy_n(pipe->data.begin(), n, buf.begin());
        pipe->data.erase(pipe->data.begin(), pipe->data.begin() + static_cast<std::ptrdiff_t>(n));
        pipe->delivered += n;
        pipe->writer_wake.notify();
        co_return n;
      }
      // Checked only once the buffer is empty, so bytes written before a reset or a finish still
      // arrive.
      if (pipe->reset) co_return fail(*pipe->reset);
      if (pipe->finished) co_return std::size_t{0};
      if (auto woke = co_await pipe->reader_wake.wait(); !woke) co_return fail(cancelled_error());
    }
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

class PipeSend final : public SendStream {
 public:
  explicit PipeSend(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~PipeSend() override {
    if (!pipe_->finished) pipe_->break_with(reset_error());
  }

  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    auto pipe = pipe_;
    for (;;) {
      if (pipe->finished) co_return fail("stream already finished");
      if (pipe->reset) co_return fail(*pipe->reset);
      if (pipe->reader_gone) co_return fail("stream stopped by peer", ErrorKind::connection_reset);
      if (bytes.empty()) co_return std::size_t{0};
      if (pipe->writes_dropped()) {
        pipe->accepted += bytes.size();
        co_return bytes.size();
      }
      // With a capacity of 8 and 5 bytes buffered there is room for 3, so a write of 10 returns 3
      // and the caller must offer the rest again.
      std::size_t room = pipe->direction.capacity_bytes - std::min(pipe->direction.capacity_bytes, pipe->data.size());
      if (room > 0) {
        std::size_t n = std::min(room, bytes.size());
        pipe->data.insert(pipe->data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        pipe->accepted += n;
        pipe->reader_wake.notify();
        co_return n;
      }
      if (auto woke = co_await pipe->writer_wake.wait(); !woke) co_return fail(cancelled_error());
    }
  }

  Task<Result<void>> finish() override {
    if (pipe_->finished) co_return fail("stream already finished");
    if (pipe_->reset) co_return fail(*pipe_->reset);
    // Does not wait for the reader, which first drains the buffer and then sees the end.
    pipe_->finished = true;
    pipe_->reader_wake.notify();
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

// Keeps the buffers reachable beside the stream halves, so that a connection can reset them later.
struct PairWithPipes {
  MemoryStreamPair pair;
  std::shared_ptr<Pipe> a_to_b;
  std::shared_ptr<Pipe> b_to_a;
};

PairWithPipes make_pair(MemoryDirection a_to_b, MemoryDirection b_to_a) {
  auto ab = std::make_shared<Pipe>(a_to_b);
  auto ba = std::make_shared<Pipe>(b_to_a);
  MemoryStreamPair pair{
      BiStream{std::make_unique<PipeSend>(ab), std::make_unique<PipeRecv>(ba)},
      BiStream{std::make_unique<PipeSend>(ba), std::make_unique<PipeRecv>(ab)},
  };
  return {std::move(pair), ab, ba};
}

}  // namespace

MemoryStreamPair memory_stream_pair(MemoryDirection a_to_b, MemoryDirection b_to_a) {
  return std::move(make_pair(a_to_b, b_to_a).pair);
}

BytesRecvStream::BytesRecvStream(std::vector<std::uint8_t> bytes, std::size_t chunk_bytes,
                                 std::optional<Error> end_error)
    : bytes_(std::move(bytes)), chunk_bytes_(std::max<std::size_t>(chunk_bytes, 1)), end_error_(std::move(end_error)) {}

Task<Result<std::size_t>> BytesRecvStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (pos_ == bytes_.size()) {
    if (end_error_) co_return fail(*end_error_);
    co_return std::size_t{0};
  }
  // Ten bytes with a chunk size of 4 come out as 4, 4 and 2, given a large enough buffer.
  std::size_t n = std::min({buf.size(), bytes_.size() - pos_, chunk_bytes_});
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

Task<Result<std::size_t>> VectorSendStream::write_some(std::span<const std::uint8_t> data) {
  // Checked before anything is recorded, so a failed write changes neither the bytes nor the
  // count.
  if (fail_with) co_return fail(*fail_with);
  if (finished) co_return fail("stream already finished");
  ++writes;
  bytes.insert(bytes.end(), data.begin(), data.end());
  co_return data.size();
}

Task<Result<void>> VectorSendStream::flush() {
  if (fail_with) co_return fail(*fail_with);
  ++flushes;
  co_return Result<void>{};
}

Task<Result<void>> VectorSendStream::finish() {
  if (fail_with) co_return fail(*fail_with);
  if (finished) co_return fail("stream already finished");
  finished = true;
  co_return Result<void>{};
}

// State common to both ends. The arrays are indexed by the accepting side, and the weak pointers
// let a buffer go once its stream halves are gone.
struct MemoryConnection::Shared {
  MemoryDirection each_way;
  std::deque<BiStream> incoming[2];
  Wakeup accept_wake[2];
  std::optional<Error> closed;
  std::vector<std::weak_ptr<Pipe>> pipes;
};

MemoryConnection::MemoryConnection(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

MemoryConnection::~MemoryConnection() {
  if (!shared_->closed) close(Error("connection lost", ErrorKind::connection_reset));
}

void MemoryConnection::close(Error error) {
  // The first close decides the error; later calls, including those from the destructors, change
  // nothing.
  if (shared_->closed) return;
  shared_->closed = error;
  for (auto& side : shared_->incoming) side.clear();
  for (auto& weak : shared_->pipes) {
    if (auto pipe = weak.lock()) pipe->break_with(error);
  }
  shared_->pipes.clear();
  for (auto& wake : shared_->accept_wake) wake.notify();
}

Task<Result<BiStream>> MemoryConnection::open_bi() {
  if (shared_->closed) co_return fail(*shared_->closed);
  auto made = make_pair(shared_->each_way, shared_->each_way);
  // Forget pipes of streams that are gone so that a long test does not grow the list.
  std::erase_if(shared_->pipes, [](const std::weak_ptr<Pipe>& p) { return p.expired(); });
  shared_->pipes.push_back(made.a_to_b);
  shared_->pipes.push_back(made.b_to_a);
  // Side 0 queues for side 1 and the reverse. Opening does not wait for the peer to accept.
  int other = 1 - side_;
  shared_->incoming[other].push_back(std::move(made.pair.b));
  shared_->accept_wake[other].notify();
  co_return std::move(made.pair.a);
}

Task<Result<BiStream>> MemoryConnection::accept_bi() {
  auto shared = shared_;
  for (;;) {
    // Must stay ahead of the queue lookup: dropping this end closes the connection, and a waiter
    // that wakes afterwards has to return before it reads side_.
    if (shared->closed) co_return fail(*shared->closed);
    auto& queue = shared->incoming[side_];
    if (!queue.empty()) {
      BiStream s = std::move(queue.front());
      queue.pop_front();
      co_return s;
    }
    if (auto woke = co_await shared->accept_wake[side_].wait(); !woke) co_return fail(cancelled_error());
  }
}

void block_on(Task<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  // Returns only when no work is left, so a task that waits for a wake-up that never comes blocks
  // here forever.
  io.run();
  if (failure) std::rethrow_exception(failure);
}

MemoryConnectionPair memory_connection_pair(MemoryDirection each_way) {
  auto shared = std::make_shared<MemoryConnection::Shared>();
  shared->each_way = each_way;
  return {std::make_unique<MemoryConnection>(shared, 0), std::make_unique<MemoryConnection>(shared, 1)};
}

}  // namespace quorvel
