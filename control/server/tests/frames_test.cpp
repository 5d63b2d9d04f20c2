// An answer frame under its time limit: sent when the peer takes it, the
// time-out when the peer never does.

#include "control/server/frames.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/memory_stream.hpp"
#include "proto/frame.hpp"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;

TEST(Frames, AnAnswerFrameGoesWithinItsLimitOrTimesOutWhenNobodyTakesIt) {
  boost::asio::io_context io;
  TestClock clock;
  // A buffer of 16 bytes and a frame of 104: the writer waits for a reader.
  auto taken = memory_stream_pair(MemoryDirection{16, {}});
  auto ignored = memory_stream_pair(MemoryDirection{16, {}});
  const std::vector<std::uint8_t> body(100, 7);
  std::optional<Limited<void>> sent, stuck;
  std::optional<std::vector<std::uint8_t>> read;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { sent = co_await send_frame_with_timeout(clock, *taken.a.send, body, 60s); },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto frame = co_await proto::read_frame(*taken.b.recv, 1000);
        if (frame) read = std::move(*frame);
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { stuck = co_await send_frame_with_timeout(clock, *ignored.a.send, body, 60s); },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        while (!sent || clock.sleepers() == 0) co_await boost::asio::post(io, boost::asio::use_awaitable);
        clock.advance(59s);
        co_await boost::asio::post(io, boost::asio::use_awaitable);
        EXPECT_FALSE(stuck.has_value());
        clock.advance(1s);
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(sent && read);
  EXPECT_TRUE(sent->has_value());
  EXPECT_EQ(*read, body);
  ASSERT_TRUE(stuck.has_value());
  ASSERT_FALSE(stuck->has_value());
  EXPECT_TRUE(std::holds_alternative<TimedOut>(stuck->error()));
}

}  // namespace
}  // namespace quorvel::server
