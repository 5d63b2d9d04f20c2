/*
 * Checks how whole-buffer reads and writes behave over streams that move fewer bytes than asked,
 * fail part way or end early. The first tests drive write_all and read_exact against scripted or
 * chunked halves; the later ones join both ends in memory and let them run together on one
 * executor. Each scenario is a coroutine run by block_on, and its results are compared as bytes,
 * error texts or error kinds.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <numeric>

#include "base/memory_stream.hpp"
#include "base/stream.hpp"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Success becomes a text of its own, so a comparison with an expected error fails readably instead
// of asking a success for its error.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("(no error)") : r.error().text();
}

Bytes counting_bytes(std::size_t n) {
  Bytes b(n);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, while
  // index 256 gives 1792 + 1, which is 1 as a byte. A block lost or moved therefore shows.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// A send half whose writes give the scripted results in turn (a number is
// the most bytes that write takes), then take everything.
class ScriptedSend final : public SendStream {
 public:
  std::deque<Result<std::size_t>> script;
  Bytes got;
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    Result<std::size_t> step = data.size();
    if (!script.empty()) {
      step = std::move(script.front());
      script.pop_front();
    }
    if (!step) co_return step;
    // A scripted number may exceed what is left, so it is capped to stay inside `data`.
    std::size_t n = std::min(*step, data.size());
    got.insert(got.end(), data.begin(), data.begin() + n);
    co_return n;
  }
  Task<Result<void>> finish() override { co_return Result<void>{}; }
};

TEST(WriteAll, RepeatsPartialAndInterruptedWritesAndRefusesAZeroWrite) {
  ScriptedSend s;
  // Of ten bytes, 3 go, the interruption takes none, 1 goes, and the 100 is cut to the 6 that
  // remain.
  s.script = {3, fail("interrupted", ErrorKind::interrupted), 1, 100};
  Bytes data = counting_bytes(10);
  auto r = block_on(write_all(s, data));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(s.got, data);

  ScriptedSend zero;
  // After two bytes a write takes nothing; this has to end as an error, since repeating it might
  // never progress.
  zero.script = {2, 0};
  auto z = block_on(write_all(zero, data));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), ErrorKind::write_zero);

  ScriptedSend broken;
  broken.script = {fail("connection lost", ErrorKind::connection_reset)};
  auto b = block_on(write_all(broken, data));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "connection lost");
}

TEST(ReadExact, GathersShortReadsAndCallsAnEarlyEndEarlyEof) {
  Bytes data = counting_bytes(100);
  BytesRecvStream chunks(data, 7);
  Bytes buf(100);
  ASSERT_TRUE(block_on(read_exact(chunks, buf)));
  EXPECT_EQ(buf, data);

  // Five bytes for a buffer of six: being a single byte short is already an early end.
  BytesRecvStream short_stream(Bytes(5), 2);
  Bytes want(6);
  auto r = block_on(read_exact(short_stream, want));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "early eof");
  EXPECT_EQ(r.error().kind(), ErrorKind::unexpected_eof);

  // The stream's own error must come through, not be turned into "early eof".
  BytesRecvStream reset(Bytes(2), 2, Error("stream reset by peer", ErrorKind::connection_reset));
  auto e = block_on(read_exact(reset, want));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "stream reset by peer");
}

Task<Bytes> read_to_end(RecvStream& s) {
  Bytes out;
  std::uint8_t buf[1000];
  for (;;) {
    auto n = co_await s.read_some(buf);
    // An error ends the loop just like a clean end, so callers must compare the bytes to notice a
    // cut stream.
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

TEST(MemoryStream, CarriesMoreThanItsBufferWhenBothSidesRun) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [a, b] = memory_stream_pair({.capacity_bytes = 4096, .fault = {}});
  Bytes data = counting_bytes(1 << 20);
  auto writer = [](SendStream& s, const Bytes& d) -> Task<void> {
    EXPECT_TRUE(co_await write_all(s, d));
    EXPECT_TRUE(co_await s.finish());
  };
  auto got = block_on([&]() -> Task<Bytes> {
    // The stream is 256 times the buffer, so neither side could finish alone; && runs both and
    // yields the reader's bytes, the writer having no result.
    co_return co_await (writer(*a.send, data) && read_to_end(*b.recv));
  }());
  EXPECT_EQ(got, data);
}

TEST(MemoryStream, WriterWaitsForRoomUntilTheReaderTakesBytes) {
  auto [a, b] = memory_stream_pair({.capacity_bytes = 8, .fault = {}});
  bool written = false;
  block_on([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, [&]() -> Task<void> {
      // The temporary bytes live until the whole co_await expression is done, so the span stays
      // valid while the writer is suspended.
      EXPECT_TRUE(co_await write_all(*a.send, counting_bytes(20)));
      written = true;
    }, boost::asio::detached);
    Bytes buf(20);
    // Let the writer fill the buffer and stall.
    for (int i = 0; i < 10; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    // Only 8 of the 20 bytes fit, so the writer must still be waiting here.
    EXPECT_FALSE(written);
    EXPECT_TRUE(co_await read_exact(*b.recv, buf));
    EXPECT_EQ(buf, counting_bytes(20));
  }());
  EXPECT_TRUE(written);
}

TEST(MemoryStream, EndsResetsAndStops) {
  struct Case {
    const char* name;
    MemoryDirection direction;
    bool drop_sender;  // instead of finishing
    const char* error;  // of reading 20 bytes after 10 were written; null: clean
  };
  const Case cases[] = {
      {"finish after the bytes", {}, false, "early eof"},
      {"sender dropped without finishing", {}, true, "stream reset by peer"},
      {"injected early end", {.capacity_bytes = 64, .fault = {MemoryFault::Kind::early_end, 4}}, false, "early eof"},
      {"injected reset", {.capacity_bytes = 64, .fault = {MemoryFault::Kind::reset, 4}}, false, "stream reset by peer"},
  };
  for (const auto& c : cases) {
    auto [a, b] = memory_stream_pair(c.direction);
    block_on([&]() -> Task<void> {
      // The write succeeds even with a fault injected; the fault is seen by the reader.
      EXPECT_TRUE(co_await write_all(*a.send, counting_bytes(10)));
      if (c.drop_sender) {
        // Dropping the half unfinished must read as a reset, so that cut data is not taken for
        // complete.
        a.send.reset();
      } else {
        EXPECT_TRUE(co_await a.send->finish());
        EXPECT_FALSE(co_await a.send->finish()) << c.name;
      }
      // Twice what was written, so even the clean finish ends in "early eof".
      Bytes buf(20);
      auto r = co_await read_exact(*b.recv, buf);
      EXPECT_EQ(error_text(r), c.error) << c.name;
    }());
  }

  auto [a, b] = memory_stream_pair();
  // The other direction: with the reader gone, the writer gets the error.
  b.recv.reset();
  auto w = block_on(write_all(*a.send, counting_bytes(3)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "stream stopped by peer");
}

TEST(MemoryStream, AWaitingReadGivesUpWhenItsTaskIsCancelled) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [a, b] = memory_stream_pair();
  auto r = block_on([&]() -> Task<std::size_t> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    std::uint8_t buf[4];
    // Nothing is ever written, so only the timer can win, giving index 1. The || operator also
    // waits for the cancelled read to end; a read deaf to cancellation would hang the test.
    auto which = co_await (b.recv->read_some(buf) || t.async_wait(boost::asio::use_awaitable));
    co_return which.index();
  }());
  EXPECT_EQ(r, 1u);
}

TEST(MemoryConnection, StreamsOpenedOnOneEndAreAcceptedOnTheOtherUntilClosed) {
  auto [client, server] = memory_connection_pair();
  block_on([&]() -> Task<void> {
    auto first = co_await client->open_bi();
    auto second = co_await client->open_bi();
    EXPECT_TRUE(first && second);
    // ASSERT macros use a plain return, which a coroutine can't have, hence an expectation
    // followed by co_return.
    if (!first || !second) co_return;
    EXPECT_TRUE(co_await write_all(*second->send, counting_bytes(2)));
    EXPECT_TRUE(co_await write_all(*first->send, counting_bytes(1)));
    auto got1 = co_await server->accept_bi();
    EXPECT_TRUE(got1);
    if (!got1) co_return;
    Bytes one(1);
    EXPECT_TRUE(co_await read_exact(*got1->recv, one));

    client->close(Error("closed by peer: done"));
    auto again = co_await client->open_bi();
    EXPECT_EQ(error_text(again), "closed by peer: done");
    // The second stream was opened but not yet accepted; after the close it is no longer handed
    // out.
    auto accepted = co_await server->accept_bi();
    EXPECT_FALSE(accepted);
    Bytes more(1);
    // Streams already open end with the reason given to close, too.
    auto r = co_await read_exact(*first->recv, more);
    EXPECT_EQ(error_text(r), "closed by peer: done");
  }());
}

TEST(MemoryConnection, AnAcceptWaitingOnADroppedConnectionEnds) {
  auto [client, server] = memory_connection_pair();
  auto r = block_on([&]() -> Task<Result<BiStream>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Posting never runs the handler inline, so the drop is queued rather than done before the
    // accept is reached.
    boost::asio::post(ex, [&] { client.reset(); });
    co_return co_await server->accept_bi();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection lost");
}

}  // namespace
}  // namespace quorvel
