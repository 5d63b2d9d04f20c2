// The frame layer over real QUIC streams: what the protocols of the system
// run on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/tests/harness.hpp"
#include "proto/forward.hpp"
#include "proto/frame.hpp"

namespace quorvel::p2p {
namespace {

using testing::loopback_options;
using testing::must;
using testing::run;

const std::string proto_a = "quorvel/test/1";

TEST(FramesOverQuic, QuestionsAndTheLargestFrame) {
  run([](auto ex) -> Task<void> {
    auto server = must(Endpoint::bind(ex, SecretKey::generate(), {proto_a}, loopback_options()));
    auto client = must(Endpoint::bind(ex, SecretKey::generate(), {}, loopback_options()));
    client->add_addresses(server->id(), {server->local_addr()});
    auto serve = [server]() -> Task<void> {
      auto conn = must(co_await server->accept());
      for (;;) {
        auto s = co_await conn->accept_bi();
        if (!s) co_return;
        auto body = co_await proto::read_frame(*s.value().recv, proto::MAX_FRAME_LEN);
        if (!body) co_return;
        // Answer with the same body: a port question gets its port back.
        (void)co_await proto::write_frame(*s.value().send, *body);
        (void)co_await s.value().send->finish();
      }
    };
    boost::asio::co_spawn(ex, std::move(serve), boost::asio::detached);
    auto conn = must(co_await client->connect(server->id(), proto_a));

    // Two questions at once on one connection.
    auto ask = [conn](std::uint16_t port) -> Task<std::uint16_t> {
      auto s = must(co_await conn->open_bi());
      proto::PortRequest req;
      req.port = port;
      auto sent = co_await proto::send_frame(*s.send, req);
      if (!sent) throw std::runtime_error(sent.error().text());
      must(co_await s.send->finish());
      auto answer = co_await proto::recv_frame<proto::PortRequest>(*s.recv);
      if (!answer) throw std::runtime_error(answer.error().text());
      co_return answer->port;
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = co_await (ask(22) && ask(8080));
    auto a = std::get<0>(both);
    auto b = std::get<1>(both);
    EXPECT_EQ(a, 22);
    EXPECT_EQ(b, 8080);

    // A body of exactly the largest size goes through whole.
    auto s = must(co_await conn->open_bi());
    std::vector<std::uint8_t> big(proto::MAX_FRAME_LEN);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
    auto wrote = co_await proto::write_frame(*s.send, big);
    CO_ASSERT_TRUE(wrote);
    must(co_await s.send->finish());
    auto back = co_await proto::read_frame(*s.recv, proto::MAX_FRAME_LEN);
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == big);

    co_await client->close();
    co_await server->close();
  });
}

}  // namespace
}  // namespace quorvel::p2p
