// Packets sent on a private link between real endpoints on loopback, held
// for a burst: one too large for a datagram goes in halves at once, yet
// arrives behind the whole ones held before it and ahead of those after.

#include "mesh/ip/link_send.hpp"

#include <gtest/gtest.h>

#include "base/timeout.hpp"
#include "crypto/ed25519.hpp"
#include "ip/link_datagram.hpp"
#include "p2p/connection_strand.hpp"
#include "p2p/core.hpp"
#include "p2p/datagram_batch.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh::ip {
namespace {

using p2p::testing::loopback_options;
using p2p::testing::must;
using p2p::testing::run;

const std::string protocol = "test/1";

quorvel::ip::Packet numbered(std::size_t size, std::uint8_t n) { return quorvel::ip::Packet(size, n); }

TEST(LinkSend, APacketInHalvesKeepsItsPlaceInAHeldBurst) {
  run([](auto ex) -> Task<void> {
    auto server = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {protocol}, loopback_options()));
    auto client = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback_options()));
    client->add_addresses(server->id(), {server->local_addr()});
    auto conn = must(co_await client->connect(server->id(), protocol));
    auto incoming = must(co_await server->accept());
    // The least path, so that a packet in halves is one the other side joins.
    auto limit = [conn]() -> Task<void> {
      std::lock_guard lock(conn->core()->mu);
      conn->core()->quic->limit_path(p2p::least_path_bytes);
      co_return;
    };
    auto limiting = limit();
    co_await p2p::on_connection_strand(*conn, std::move(limiting));
    must(conn->send_datagram(std::vector<std::uint8_t>{9}));
    auto first = incoming->read_datagram();
    (void)must(co_await with_timeout(std::chrono::seconds(20), std::move(first)));
    const std::size_t max = conn->max_datagram_size().value_or(0);
    CO_ASSERT_TRUE(max > 200 && max + 50 <= quorvel::ip::max_link_packet_bytes);
    // Whole, whole, in halves, whole: sent as one burst.
    const std::vector<std::size_t> sizes = {100, 120, max + 50, 140};
    std::uint16_t half = 0;
    p2p::DatagramBurst burst;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      CO_ASSERT_TRUE(send_link_packet(*conn, numbered(sizes[i], static_cast<std::uint8_t>(i)), half, &burst));
    }
    burst.release();
    quorvel::ip::HalfJoiner joiner;
    std::vector<quorvel::ip::Packet> arrived;
    while (arrived.size() < sizes.size()) {
      auto reading = incoming->read_datagram();
      auto datagram = must(co_await with_timeout(std::chrono::seconds(20), std::move(reading)));
      if (auto packet = joiner.take(std::move(datagram))) arrived.push_back(std::move(*packet));
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(arrived[i], numbered(sizes[i], static_cast<std::uint8_t>(i))) << "packet " << i;
    }
    co_await client->close();
    co_await server->close();
  });
}

}  // namespace
}  // namespace quorvel::mesh::ip
