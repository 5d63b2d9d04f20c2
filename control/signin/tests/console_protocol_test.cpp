// quorvel/console/1 over real QUIC on loopback: the request size limit,
// requests that get no answer, idle connections of peers other than the
// website closed with 408 "idle" while the website's stays, and the
// website's many connections.

#include "control/world/world.hpp"
#include "control/signin/console_server.hpp"
#include "control/store/server_settings.hpp"
#include "crypto/endpoint_id.hpp"
#include "proto/frame.hpp"

namespace quorvel::signin {
namespace {

using namespace quorvel::testing;

// The answer to one request body on a new stream, or nothing when the
// server ends the stream without one.
Task<std::optional<proto::ConsoleAnswer>> ask_raw(p2p::Connection& conn, std::vector<std::uint8_t> body) {
  auto stream = co_await conn.open_bi_stream();
  if (!stream) co_return std::nullopt;
  if (auto sent = co_await proto::write_frame(*stream->send, body); !sent) co_return std::nullopt;
  (void)co_await stream->send->finish();
  auto answer = co_await proto::recv_frame<proto::ConsoleAnswer>(*stream->recv);
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// The website of the world's control plane: an endpoint that the website
// setting names, which knows where the control plane is.
std::shared_ptr<p2p::Endpoint> website_of(World& w) {
  const auto key = crypto::SecretKey::generate();
  {
    auto s = w.server().lock_store();
    must(store::store_set_website(
        s, store::Website{"https://console.example.com", crypto::format_endpoint_id(key.public_key())}));
  }
  auto website = must(p2p::Endpoint::bind(w.executor(), key, {}, p2p::testing::loopback_options()));
  w.adopt(website);
  website->add_addresses(w.control_id(), {w.control_endpoint()->local_addr()});
  return website;
}

TEST(ConsoleProtocol, LimitsUnreadableRequestsAndIdlePeers) {
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    TestClock clock;
    World w(ex, clock);
    const auto endpoint = w.control_endpoint();
    auto website = website_of(w);
    auto stranger = w.device().endpoint;
    stranger->add_addresses(endpoint->id(), {endpoint->local_addr()});

    // Named arguments: g++ 12 destroys temporaries passed to coroutines twice.
    std::string protocol(console_protocol);
    auto site_conn = must(co_await website->connect(endpoint->id(), protocol));
    // Status (index 0) padded to exactly the limit is read; one byte more is not.
    std::vector<std::uint8_t> body(16'384, 0);
    auto answered = co_await ask_raw(*site_conn, body);
    CO_ASSERT_TRUE(answered);
    auto* refused = std::get_if<proto::console_answer::Refused>(&*answered);
    CO_ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error.code, proto::ControlErrorCode::NotEnrolled);
    body.push_back(0);
    EXPECT_FALSE(co_await ask_raw(*site_conn, body));
    std::vector<std::uint8_t> unknown_kind = {10};
    EXPECT_FALSE(co_await ask_raw(*site_conn, unknown_kind));

    auto idle_conn = must(co_await stranger->connect(endpoint->id(), protocol));
    std::optional<p2p::CloseReason> reason;
    for (int i = 0; i < 200 && !reason; ++i) {
      clock.advance(std::chrono::seconds(61));
      auto closed = idle_conn->closed();
      auto waited = co_await with_timeout(real_clock(), std::chrono::milliseconds(50), std::move(closed));
      if (waited) reason = *waited;
    }
    CO_ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, 408u);
    EXPECT_EQ(reason->reason, "idle");
    EXPECT_FALSE(site_conn->close_reason());

    co_await w.stop();
  });
}

// The website counts as one device but asks for all the people who use it:
// it is served on as many connections as an enrolled device may hold by the
// protocol's limits, each answered, and closed with 429 past them.
TEST(ConsoleProtocol, TheWebsiteIsServedOnEveryConnectionItsPeopleNeed) {
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World w(ex);
    const auto endpoint = w.control_endpoint();
    auto website = website_of(w);
    std::string protocol(console_protocol);
    std::vector<std::shared_ptr<p2p::Connection>> open;
    const std::vector<std::uint8_t> status = {0};
    for (std::size_t i = 0; i < 256; ++i) {
      auto conn = must(co_await website->connect(endpoint->id(), protocol));
      auto answered = co_await ask_raw(*conn, status);
      if (!answered)
        ADD_FAILURE() << "connection " << i + 1 << ": " << conn->close_reason().value_or(p2p::CloseReason{}).text();
      CO_ASSERT_TRUE(answered);
      open.push_back(std::move(conn));
    }
    auto past = must(co_await website->connect(endpoint->id(), protocol));
    auto why = co_await past->closed();
    EXPECT_EQ(why.code, server::too_many_connections_code);
    EXPECT_EQ(why.reason, server::too_many_connections);
    for (const auto& conn : open) EXPECT_FALSE(conn->close_reason());
    co_await w.stop();
  });
}

}  // namespace
}  // namespace quorvel::signin
