#include "mesh/network_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/memory_stream.hpp"
#include "proto/subnet_msg.hpp"

namespace quorvel::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Answer = proto::SubnetAnswer;

Bytes frame(const Bytes& body) {
  Bytes out = {0, 0, 0, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes frames(std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) {
    auto f = frame(proto::encode_body(Answer{proto::subnet_answer::ExitOffered{i % 2 == 0}}));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Everything the channel held, in order, until it was closed.
Task<std::vector<Result<Answer>>> drain(WatchChannel<Answer> items) {
  std::vector<Result<Answer>> out;
  for (;;) {
    auto item = co_await items.recv();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

TEST(NetworkWatch, AnswersThenOneErrorThenTheEnd) {
  auto items = make_watch_channel<Answer>();
  block_on(run_watch_reader<Answer>(std::make_unique<BytesRecvStream>(frames(3), 3), items));
  auto got = block_on(drain(items));
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(got[i].has_value());
  EXPECT_TRUE(std::get<proto::subnet_answer::ExitOffered>(*got[0]).refused);
  ASSERT_FALSE(got[3].has_value());
  EXPECT_TRUE(got[3].error().text().starts_with("the control plane ended the watch: ")) << got[3].error().text();
  auto after = block_on(next_watch_answer(items));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "the control plane ended the watch");
}

TEST(NetworkWatch, FaultsEndTheWatch) {
  struct Case {
    Bytes stream;
    const char* cause;
  } cases[] = {
      {Bytes{0x01, 0x00, 0x00, 0x01}, "exceeds the limit"},  // 16 MiB + 1 announced
      {frame({0x06}), "UnknownVariant"},
  };
  for (const auto& c : cases) {
    auto items = make_watch_channel<Answer>();
    block_on(run_watch_reader<Answer>(std::make_unique<BytesRecvStream>(c.stream), items));
    auto got = block_on(drain(items));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(got[0].has_value());
    EXPECT_TRUE(got[0].error().text().starts_with("the control plane ended the watch: "));
    // The frame layer's own words follow; its texts are its own to choose.
    EXPECT_FALSE(got[0].error().causes().empty());
  }
}

Task<void> yield_a_while() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 50; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

TEST(NetworkWatch, AFullChannelHoldsTheReader) {
  const Bytes all = frames(8);
  const std::size_t frame_bytes = all.size() / 8;
  auto stream = std::make_unique<BytesRecvStream>(all, frame_bytes);
  BytesRecvStream* watched = stream.get();
  auto items = make_watch_channel<Answer>();
  block_on([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, run_watch_reader<Answer>(std::move(stream), items), boost::asio::detached);
    co_await yield_a_while();
    // Four answers wait; the reader holds the fifth and reads no further.
    EXPECT_EQ(watched->consumed(), 5 * frame_bytes);
    // The consumer leaves: the reader drops what it holds and ends (and
    // with it the stream), which block_on waits for.
    items.close();
  }());
  EXPECT_EQ(items.try_recv().has_value(), true);  // what was queued stays readable
}

}  // namespace
}  // namespace quorvel::mesh
