// Probe packets: only the two ends of a connection make and read them, and
// each end reads only the other's.
#include <gtest/gtest.h>

#include "crypto/random.hpp"
#include "p2p/probe.hpp"

namespace quorvel::p2p::probe {
namespace {

std::array<std::uint8_t, exported_bytes> exported() {
  return crypto::random_array<exported_bytes>().value();
}

TEST(Probe, EachEndReadsTheOthersProbesAndNothingElse) {
  const auto shared = exported();
  const auto client = secrets_from(shared, false);
  const auto server = secrets_from(shared, true);
  const auto stranger = secrets_from(exported(), true);

  const auto nonce = crypto::random_array<nonce_bytes>().value();
  const auto ping = make_ping(client, nonce);
  auto opened = open(server, ping);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, Kind::ping);
  EXPECT_EQ(tag_of(ping), server.recv_tag);

  const auto pong = make_pong(server, opened->nonce);
  EXPECT_EQ(pong.size(), ping.size());  // never more bytes back than came
  auto answer = open(client, pong);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answers, nonce);

  const std::vector<SocketAddr> addrs = {*SocketAddr::parse("192.0.2.7:4000"), *SocketAddr::parse("[2001:db8::5]:41")};
  auto list = open(server, make_candidates(client, addrs));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->addresses, addrs);

  struct Case {
    const char* name;
    const Secrets& reader;
    std::vector<std::uint8_t> packet;
  };
  auto flipped = ping;
  flipped.back() ^= 1;
  auto retagged = ping;
  retagged[4] = static_cast<std::uint8_t>(Kind::pong);
  const Case refused[] = {
      {"its own probe back", client, ping},
      {"another connection's key", stranger, ping},
      {"a changed byte", server, flipped},
      {"a changed kind", server, retagged},
      {"cut short", server, std::vector<std::uint8_t>(ping.begin(), ping.end() - 1)},
  };
  for (const auto& c : refused) EXPECT_FALSE(open(c.reader, c.packet)) << c.name;
}

// A sized ping fills a packet of the size it tries (a ping is never smaller
// than the least), and its pong stays small.
TEST(Probe, ASizedPingIsAsLargeAsItTriesAndItsPongStaysSmall) {
  const auto shared = exported();
  const auto client = secrets_from(shared, false);
  const auto server = secrets_from(shared, true);
  const auto nonce = crypto::random_array<nonce_bytes>().value();
  const std::size_t least = make_ping(client, nonce).size();
  struct Case {
    std::size_t asked, made;
  };
  for (const Case c : {Case{0, least}, Case{least - 1, least}, Case{1232, 1232}, Case{1452, 1452}}) {
    SCOPED_TRACE(c.asked);
    const auto ping = make_ping(client, nonce, c.asked);
    EXPECT_EQ(ping.size(), c.made);
    auto opened = open(server, ping);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, Kind::ping);
    const auto pong = make_pong(server, opened->nonce);
    EXPECT_EQ(pong.size(), least);
    EXPECT_EQ(open(client, pong)->answers, nonce);
  }
}

}  // namespace
}  // namespace quorvel::p2p::probe
