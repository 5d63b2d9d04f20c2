// The QUIC adapter itself, two connections joined in memory and run on a
// clock of the test's own: when the pacer lets packets go.

#include "p2p/quic.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace quorvel::p2p::quic {
namespace {

// Keeps what arrives and hands out the datagrams queued to send.
class Side final : public Handler {
 public:
  std::deque<std::vector<std::uint8_t>> to_send;

  void on_handshake_confirmed() override {}
  void on_remote_stream(StreamId) override {}
  void on_stream_data(StreamId, std::span<const std::uint8_t>, bool) override {}
  void on_stream_reset(StreamId, std::uint64_t) override {}
  void on_stream_closed(StreamId, std::optional<std::uint64_t>) override {}
  void on_stream_acked(StreamId, std::uint64_t) override {}
  void on_stream_credit(StreamId) override {}
  void on_stream_limit() override {}
  void on_datagram(std::span<const std::uint8_t>) override {}
  void on_new_cid(const Cid&) override {}
  void on_retired_cid(const Cid&) override {}
  bool next_outgoing(Outgoing&) override { return false; }
  void sent(StreamId, std::size_t, bool) override {}
  void blocked(StreamId) override {}
  void shut(StreamId) override {}
  std::optional<OutgoingDatagram> next_datagram() override {
    if (to_send.empty()) return std::nullopt;
    return OutgoingDatagram{{}, to_send.front()};
  }
  void datagram_done() override {
    if (!to_send.empty()) to_send.pop_front();
  }
};

Config config_of(bool server) {
  Config c;
  c.server = server;
  c.idle_timeout_ns = 60'000'000'000;
  c.stream_window = c.max_stream_window = 1 << 20;
  c.conn_window = c.max_conn_window = 1 << 22;
  c.max_streams_bidi = c.max_streams_uni = 10;
  c.max_datagram_frame = 1400;
  c.alpn = {"quorvel/test/1"};
  c.local.sin6_family = c.remote.sin6_family = AF_INET6;
  c.local.sin6_port = htons(1);
  c.remote.sin6_port = htons(2);
  return c;
}

// Everything `from` may write at `ts`, read by `to` at `ts` (nullptr: lost).
std::size_t carry(Conn& from, Conn* to, Timestamp ts, std::size_t max_packets = 64) {
  std::vector<std::uint8_t> buf(64 * 1500);
  std::size_t packets = 0;
  for (;;) {
    auto batch = from.write(buf, max_packets - packets, ts);
    EXPECT_TRUE(batch);
    if (!batch || batch->bytes == 0) return packets;
    for (std::size_t off = 0; off < batch->bytes; off += batch->segment) {
      const std::size_t len = std::min(batch->segment, batch->bytes - off);
      if (to != nullptr) {
        EXPECT_TRUE(to->read({buf.data() + off, len}, ts));
      }
      ++packets;
    }
    if (packets >= max_packets) return packets;
  }
}

// A connection 100 ms round trip away sends a few of its queued datagrams,
// and its pacer holds the rest back: the connection's expiry is the first
// moment the library lets the next one go, so a timer set for it neither
// wakes too early nor holds the packet back past it. Cubic's pacer, this
// early in a connection, holds the next packet back longer than the library's
// own allowance of 1 ms; BBR2's here lets it go sooner.
TEST(QuicPacing, TheExpiryIsWhenThePacerLetsTheNextPacketGo) {
  const auto client_key = SecretKey::generate(), server_key = SecretKey::generate();
  auto client_identity = TlsIdentity::create(client_key), server_identity = TlsIdentity::create(server_key);
  ASSERT_TRUE(client_identity && server_identity);
  Side client_side, server_side;
  Config client_config = config_of(false), server_config = config_of(true);
  client_config.congestion = server_config.congestion = Config::Congestion::cubic;
  client_config.dcid = Cid::random(cid_len);
  client_config.scid = Cid::random(cid_len);
  client_config.expected = server_key.public_key();
  server_config.dcid = client_config.scid;
  server_config.scid = Cid::random(cid_len);
  server_config.odcid = client_config.dcid;
  std::swap(server_config.local, server_config.remote);
  Timestamp ts = 1'000'000'000'000;
  auto client = Conn::create(client_config, client_side, **client_identity, ts);
  auto server = Conn::create(server_config, server_side, **server_identity, ts);
  ASSERT_TRUE(client && server);

  constexpr Timestamp one_way = 50'000'000;
  for (int turn = 0; turn < 8; ++turn) {
    carry(**client, server->get(), ts);
    ts += one_way;
    carry(**server, client->get(), ts);
    ts += one_way;
  }
  ASSERT_TRUE((*client)->handshake_completed() && (*server)->handshake_completed());
  ASSERT_GT((*client)->max_datagram(), 1000u);

  for (int n = 0; n < 8; ++n) client_side.to_send.emplace_back(1000, static_cast<std::uint8_t>(n));
  ASSERT_EQ(carry(**client, server->get(), ts, 2), 2u);
  const std::size_t held = client_side.to_send.size();
  const Timestamp release = (*client)->expiry();
  ASSERT_GT(release, ts + 1'000'000) << "the pacer holds nothing back";

  EXPECT_EQ(carry(**client, nullptr, release - 1), 0u);
  EXPECT_EQ(client_side.to_send.size(), held) << "a datagram left before the expiry";
  ASSERT_TRUE((*client)->handle_expiry(release));
  EXPECT_GT(carry(**client, nullptr, release), 0u);
  EXPECT_LT(client_side.to_send.size(), held) << "no datagram left at the expiry";
}

}  // namespace
}  // namespace quorvel::p2p::quic
