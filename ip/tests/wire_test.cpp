#include "ip/wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/memory_stream.hpp"

namespace quorvel::ip {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("(no error)") : r.error().text();
}

struct Hello {
  std::string name;
  std::uint16_t port = 0;
  QV_RECORD(Hello, name, port)
};
struct Empty {
  QV_RECORD(Empty)
};

using Item = PipeItem<Hello>;

Bytes frame_of(const Item& item) {
  Bytes out;
  EXPECT_TRUE(write_wire_message(item, out));
  return out;
}

Bytes header(std::size_t len, std::uint8_t kind) {
  return {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), kind};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PipeFrames, WriterFormsAndBounds) {
  Bytes out;
  ASSERT_TRUE(write_wire_message(PipeItem<Empty>::raw({}), out));
  ASSERT_TRUE(write_wire_message(PipeItem<Empty>::message({}), out));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 1}));

  Bytes hello = frame_of(Item::message({"ab", 300}));
  EXPECT_EQ(hello, (Bytes{0, 5, 1, 2, 'a', 'b', 0xAC, 0x02}));

  Bytes kept{9};
  auto r = write_wire_message(Item::raw(Bytes(16385)), kept);
  EXPECT_EQ(error_text(r), "a message that is too long");
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
  EXPECT_EQ(kept, Bytes{9});
}

TEST(PipeFrames, ReaderSkipsBadFramesInStepAndStopsOutOfStep) {
  Bytes good = frame_of(Item::message({"next", 7}));
  struct Case {
    const char* name;
    Bytes first;
    std::string error;  // of the first read; empty when it succeeds
    bool next_read;     // whether the frame behind it is then read
  };
  const Case cases[] = {
      {"largest raw body", frame_of(Item::raw(Bytes(16384, 0x5A))), "", true},
      {"unknown kind", join({header(5, 2), Bytes(5, 1)}), "a message of an unknown kind", true},
      {"message that does not decode", join({header(2, 1), Bytes{5, 'a'}}), "a message that is not known", true},
      {"body over the bound", join({header(16385, 0), Bytes(16385)}), "a message that is too long", false},
      {"end after 2 header bytes", Bytes{0, 4}, "early eof", false},
      {"end inside the body", join({header(4, 0), Bytes{1, 2}}), "early eof", false},
  };
  for (const auto& c : cases) {
    BytesRecvStream pipe(join({c.first, c.error == "early eof" ? Bytes{} : good}), 1000);
    auto first = block_on(read_wire_message<Hello>(pipe));
    if (c.error.empty()) {
      ASSERT_TRUE(first) << c.name;
      ASSERT_TRUE(first->as_raw()) << c.name;
      EXPECT_EQ(*first->as_raw(), Bytes(16384, 0x5A));
    } else {
      EXPECT_EQ(error_text(first), c.error) << c.name;
    }
    if (c.next_read) {
      auto next = block_on(read_wire_message<Hello>(pipe));
      ASSERT_TRUE(next) << c.name;
      ASSERT_TRUE(next->as_message()) << c.name;
      EXPECT_EQ(next->as_message()->name, "next") << c.name;
    }
  }
}

TEST(PipeFrames, EarlyEndKeepsItsKind) {
  BytesRecvStream pipe(Bytes{0, 4});
  auto r = block_on(read_wire_message<Hello>(pipe));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::unexpected_eof);
}

TEST(AskOverPipe, OneMessageOutOneFrameBack) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [client, server] = memory_stream_pair();
  auto serve = [&]() -> Task<void> {
    auto asked = co_await read_wire_message<Hello>(*server.recv);
    EXPECT_TRUE(asked);
    if (!asked) co_return;
    Bytes out;
    auto* hello = asked->as_message();
    EXPECT_TRUE(write_wire_message(PipeItem<Hello>::message({hello->name + "!", hello->port}), out));
    EXPECT_TRUE(co_await write_all(*server.send, out));
  };
  Hello hi{"hi", 22};  // named: g++ 12 mishandles class temporaries inside co_await expressions
  auto answer = block_on([&]() -> Task<Result<Item>> {
    co_return co_await (serve() && ask_over_pipe<Hello>(*client.send, *client.recv, hi));
  }());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer->as_message(), (Hello{"hi!", 22}));

  VectorSendStream broken;
  broken.fail_with = Error("Broken pipe", ErrorKind::connection_reset);
  BytesRecvStream none({});
  EXPECT_EQ(error_text(block_on(ask_over_pipe<Hello>(broken, none, Hello{}))), "Broken pipe");
}

}  // namespace
}  // namespace quorvel::ip
