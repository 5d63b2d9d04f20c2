/*
 * Checks the ids that the two ends of a connection derive, the way exported bytes become such an
 * id, and which differences between two readings of a half count as a change. The first check runs
 * real connections over loopback, with both endpoints on one io_context in one thread. The others
 * hand fixed values straight to the functions and need no network.
 */
#include "mesh/connection_half.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "crypto/ed25519.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh {
namespace {

// The server lists this protocol when it binds; the client binds with none and names it on each
// connect.
constexpr const char* test_protocol = "quorvel/test/halves";

struct Ids {
  std::uint64_t client = 0;
  std::uint64_t server = 0;
};

// Two endpoints with fresh device keys on loopback, and `count` connections
// between them; each connection's id as both ends derive it.
std::vector<Ids> ids_of_connections(int count) {
  boost::asio::io_context io;
  // The closure has a name because the coroutine keeps using its captures after the call that
  // created it has returned; it must live until run is done.
  auto work = [&]() -> Task<std::vector<Ids>> {
    auto ex = co_await boost::asio::this_coro::executor;
    p2p::EndpointOptions opts;
    // Port 0 lets the system pick a free port, which is why the client is given the server's
    // local_addr.
    opts.bind = p2p::SocketAddr::loopback_v4(0);
    auto server = p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {test_protocol}, opts);
    auto client = p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, opts);
    std::vector<Ids> out;
    if (!server || !client) {
      ADD_FAILURE() << "bind failed";
      co_return out;
    }
    (*client)->add_addresses((*server)->id(), {(*server)->local_addr()});
    for (int i = 0; i < count; ++i) {
      auto conn = co_await (*client)->connect((*server)->id(), test_protocol);
      auto incoming = co_await (*server)->accept();
      if (!conn || !incoming) {
        ADD_FAILURE() << "connect failed";
        // Leaves the list short, which the size check in the test then catches.
        break;
      }
      // Connections are made one at a time, so the accepted one is the other end of the one just
      // opened. Both ids are taken before the close.
      out.push_back({connection_map_hash(**conn), connection_map_hash(**incoming)});
      (*conn)->close(0, "done");
    }
    co_await (*client)->close();
    co_await (*server)->close();
    co_return out;
  };
  auto done = boost::asio::co_spawn(io, work(), boost::asio::use_future);
  // Drives both endpoints on this thread and returns once no work is left, so the future below is
  // ready.
  io.run();
  return done.get();
}

TEST(ConnectionId, BothEndsDeriveTheSameIdAndConnectionsDiffer) {
  auto ids = ids_of_connections(3);
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& i : ids) {
    EXPECT_EQ(i.client, i.server);
    EXPECT_LE(i.client, max_connection_id);
  }
  // The three connections join the same two endpoints with the same keys, so an id made from the
  // keys alone would fail here.
  EXPECT_NE(ids[0].client, ids[1].client);
  EXPECT_NE(ids[1].client, ids[2].client);
  EXPECT_NE(ids[0].client, ids[2].client);
}

TEST(ConnectionId, ExportedBytesAreLittleEndianCutTo53BitsAndFailuresCount) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(connection_id_from_export(Bytes{1, 0, 0, 0, 0, 0, 0, 0}), 1u);
  // Read as little-endian the bytes are 0x0102'0304'0506'0708. Keeping the low 53 bits leaves five
  // bits of the top 16, and 0x0102 becomes 0x0002.
  EXPECT_EQ(connection_id_from_export(Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}), 0x0002'0304'0506'0708u);
  EXPECT_EQ(connection_id_from_export(Bytes(8, 0xFF)), max_connection_id);
  // The set bits are 53 to 63, just above the cut, so nothing remains.
  EXPECT_EQ(connection_id_from_export(Bytes{0, 0, 0, 0, 0, 0, 0xE0, 0xFF}), 0u);

  // The fallback counter is shared by the whole process: consecutive values.
  std::uint64_t first = connection_id_from_export(fail("export failed"));
  // Failures earlier in the same process may have moved the counter, so the first value has a
  // lower bound and the next ones are checked relative to it.
  EXPECT_GE(first, 1u);
  EXPECT_EQ(connection_id_from_export(fail("export failed")), first + 1);
  // Three bytes are too few for an id and count as a failed export.
  EXPECT_EQ(connection_id_from_export(Bytes{1, 2, 3}), first + 2);
}

// Fixes everything but the time and the traffic, so a case that edits one field tests that field
// alone.
proto::Half half(std::optional<std::uint32_t> rtt_ms, std::uint64_t tx = 1000, std::uint64_t rx = 1000) {
  proto::Half h;
  h.connection = 7;
  h.other = proto::other_end::Control{};
  h.way = proto::way::Direct{};
  h.rtt_ms = rtt_ms;
  h.traffic = {tx, rx, 10, 10};
  return h;
}

// Doubling or halving counts as a change of time: from 100 ms, 200 and 50 do, 199 and 51 do not.
// Small times need more: 3 to 7 ms is no change. Traffic counts from a growth of 512 in either
// direction, and a counter that falls is no change.
TEST(HalfChanged, TimesTrafficAndTheWay) {
  auto with = [](proto::Half h, auto change) {
    change(h);
    return h;
  };
  auto relayed = [](const char* relay) {
    return [relay](proto::Half& h) { h.way = proto::way::Relayed{relay}; };
  };
  // In the saturating case, twice 0xFFFF'FFF0 is capped at 0xFFFF'FFFF, which the old time
  // reaches, so it counts as halved. Packet counts, the connection id and the other end are no
  // change by themselves.
  const struct Case {
    const char* name;
    proto::Half old, now;
    bool changed;
  } cases[] = {
      {"same", half(100), half(100), false},
      {"100 to 199 ms with little traffic", half(100), half(199, 1100, 1100), false},
      {"100 to 200 ms", half(100), half(200), true},
      {"100 to 50 ms", half(100), half(50), true},
      {"100 to 51 ms", half(100), half(51), false},
      {"3 to 7 ms", half(3), half(7), false},
      {"0 to 9 ms", half(0), half(9), false},
      {"0 to 10 ms", half(0), half(10), true},
      {"doubling saturates: the largest time is never close", half(0xFFFF'FFFF), half(0xFFFF'FFF0), true},
      {"a time, then none", half(100), half(std::nullopt), true},
      {"no time, then one", half(std::nullopt), half(100), true},
      {"no time either", half(std::nullopt), half(std::nullopt), false},
      {"tx grew by 511", half(100), half(100, 1511), false},
      {"tx grew by 512", half(100), half(100, 1512), true},
      {"rx grew by 512 with close times", half(100), half(150, 1000, 1512), true},
      {"counter went down", half(100), half(100, 0, 0), false},
      {"packets alone", half(100), with(half(100), [](auto& h) { h.traffic.tx_packets = 99; }), false},
      {"direct to relayed", half(100), with(half(100), relayed("https://r.example/")), true},
      {"another relay text", with(half(100), relayed("https://r.example/")),
       with(half(100), relayed("https://r.example")), true},
      {"the same relay text", with(half(100), relayed("https://r.example/")),
       with(half(100), relayed("https://r.example/")), false},
      {"direct path opened", half(100), with(half(100), [](auto& h) { h.direct_open = true; }), true},
      {"way leaves by", half(100), with(half(100), [](auto& h) { h.way_leaves_by = proto::LeavesBy::Network; }), true},
      {"internet leaves by", half(100),
       with(half(100), [](auto& h) { h.internet_leaves_by = proto::LeavesBy::QuorvelExit; }), true},
      {"state", half(100), with(half(100), [](auto& h) { h.state = proto::HalfState::Closed; }), true},
      {"connection alone", half(100), with(half(100), [](auto& h) { h.connection = 8; }), false},
      {"other end alone", half(100), with(half(100), [](auto& h) { h.other = proto::other_end::Unknown{}; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(half_changed(c.old, c.now), c.changed) << c.name;
}

}  // namespace
}  // namespace quorvel::mesh
