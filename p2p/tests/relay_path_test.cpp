// Connections through a relay and the move to a direct path: on loopback,
// and between network namespaces with no route or with NATs between the
// devices (needs root; the test skips without it).
#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/timeout.hpp"
#include "crypto/device_key.hpp"
#include "crypto/pq_key.hpp"
#include "p2p/core.hpp"
#include "p2p/proof.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/tests/harness.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::p2p {
namespace {

using testing::must;
using testing::NsThread;
using testing::Netns;
using testing::run;
using testing::sleep_ms;

constexpr const char* proto = "qv-echo";

// Answers every stream with the bytes it carried.
Task<void> echo(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    std::vector<std::uint8_t> all, buf(4096);
    for (;;) {
      auto n = co_await bi->recv->read_some(buf);
      if (!n || *n == 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    auto w = co_await write_all(*bi->send, all);
    if (!w) co_return;
    auto f = co_await bi->send->finish();
    if (!f) co_return;
  }
}

Task<Result<std::string>> round_trip(Connection& conn, std::string text) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  auto w = co_await write_all(*bi->send, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!w) co_return fail(std::move(w).error());
  auto f = co_await bi->send->finish();
  if (!f) co_return fail(std::move(f).error());
  std::string back;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await bi->recv->read_some(buf);
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) break;
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return back;
}

std::optional<PathInfo> selected_path(const Connection& conn) {
  for (const auto& p : conn.paths())
    if (p.selected) return p;
  return std::nullopt;
}

// Waits (up to a limit generous enough for any machine) until the
// connection's selected path is of `kind`.
Task<bool> until_selected(const Connection& conn, PathKind kind) {
  for (int i = 0; i < 600; ++i) {
    auto p = selected_path(conn);
    if (p && p->kind == kind) co_return true;
    co_await sleep_ms(50);
  }
  co_return false;
}

// The largest datagram on a path of the least size (1,200 bytes): what a
// short header, the tag and the frame's header leave.
constexpr std::size_t least = 1200 - (1 + quic::cid_len + 4 + 16 + 3);

// A datagram that only carries traffic for the library's probes of the path.
const std::vector<std::uint8_t> filler(100, 1);

// Waits (up to a limit generous enough for any machine), sending fillers for
// the library's probes to go with, until the largest datagram that the
// connection sends is larger than `above`; gives the largest then.
Task<std::size_t> until_largest_datagram(Connection& conn, std::size_t above) {
  std::size_t largest = 0;
  for (int i = 0; i < 500; ++i) {
    largest = conn.max_datagram_size().value_or(0);
    if (largest > above) break;
    (void)conn.send_datagram(filler);
    co_await sleep_ms(20);
  }
  co_return largest;
}

Task<void> until_home_relay(Endpoint& ep) {
  auto own = ep.own_addresses();
  while (own.relay.empty()) own = must(co_await ep.next_own_addresses(own.version));
}

relay::RelaySetting setting_for(const std::string& host, const relay::RelayServer& server) {
  auto s = must(relay::parse_relay_address("http://" + host + ":" + std::to_string(server.http_addr().port()) + "/"));
  s.discovery_port = server.discovery_addr()->port();
  return s;
}

relay::RelayServerConfig any_config() {
  relay::RelayServerConfig c;
  c.http_bind = must(SocketAddr::parse("0.0.0.0:0"));
  c.discovery_bind = must(SocketAddr::parse("0.0.0.0:0"));
  return c;
}

EndpointOptions with_relay(relay::RelaySetting relay, SocketAddr bind) {
  EndpointOptions o;
  o.bind = bind;
  o.relays = {std::move(relay)};
  o.direct_silence = std::chrono::milliseconds(1000);
  o.relay_retry_min = std::chrono::milliseconds(100);
  return o;
}

struct Pair {
  std::shared_ptr<Connection> c, s;
};

// Connects a to b by id alone and starts b's echo.
Task<Pair> connect_by_id(Endpoint& a, Endpoint& b) {
  co_await until_home_relay(a);
  co_await until_home_relay(b);
  EXPECT_TRUE(a.known_addresses(b.id()).empty());
  Pair p;
  p.c = must(co_await a.connect(b.id(), proto));
  p.s = must(co_await b.accept());
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, echo(p.s), boost::asio::detached);
  co_return p;
}

// Connects a to b at b's end (10.3.0.2) of the veth between their namespaces.
Task<Pair> connect_across_veth(Endpoint& a, Endpoint& b) {
  const auto at = must(SocketAddr::parse("10.3.0.2:" + std::to_string(b.local_addr().port())));
  a.add_addresses(b.id(), {at});
  Pair p;
  p.c = must(co_await a.connect(b.id(), proto));
  p.s = must(co_await b.accept());
  co_return p;
}

TEST(RelayPath, LoopbackConnectionByIdThroughTheRelayAndOnToDirect) {
  struct Case {
    bool direct_paths;
    PathKind ends_on;
  };
  for (const Case& k : {Case{false, PathKind::relay}, Case{true, PathKind::direct}}) {
    SCOPED_TRACE(k.direct_paths ? "probing" : "relay only");
    run([k](auto ex) -> Task<void> {
      auto server = must(relay::RelayServer::start(ex, any_config()));
      auto opts = with_relay(setting_for("127.0.0.1", *server), SocketAddr::loopback_v4(0));
      opts.direct_paths = k.direct_paths;
      auto a = must(Endpoint::bind(ex, SecretKey::generate(), {}, opts));
      auto b = must(Endpoint::bind(ex, SecretKey::generate(), {proto}, opts));
      auto p = co_await connect_by_id(*a, *b);
      EXPECT_EQ(must(co_await round_trip(*p.c, "over the relay")), "over the relay");
      EXPECT_TRUE(co_await until_selected(*p.c, k.ends_on));
      EXPECT_TRUE(co_await until_selected(*p.s, k.ends_on));
      auto sel = selected_path(*p.c);
      if (k.ends_on == PathKind::relay) {
        EXPECT_EQ(sel->remote, opts.relays[0].url);
      } else {
        EXPECT_EQ(sel->remote, b->local_addr().text());
      }
      EXPECT_EQ(must(co_await round_trip(*p.c, std::string(100'000, 'x'))).size(), 100'000u);
      co_await a->close();
      co_await b->close();
      must(co_await server->stop());
    });
  }
}

// A server that proves every direct client's address by a Retry still
// lets relayed clients in at once (the relay tells who sent them), also one
// whose first flight goes both ways, directly (where it gets the Retry) and
// through the relay.
TEST(RelayPath, RelayedClientsOfAServerThatRetriesEveryDirectOneConnect) {
  for (bool direct_too : {false, true}) {
    SCOPED_TRACE(direct_too ? "relay and direct address" : "relay only");
    run([direct_too](auto ex) -> Task<void> {
      auto server = must(relay::RelayServer::start(ex, any_config()));
      auto opts = with_relay(setting_for("127.0.0.1", *server), SocketAddr::loopback_v4(0));
      opts.direct_paths = false;
      auto a = must(Endpoint::bind(ex, SecretKey::generate(), {}, opts));
      auto b = must(Endpoint::bind(ex, SecretKey::generate(), {proto}, opts));
      b->core()->handshakes.set_limits({.retry_from = 0});
      co_await until_home_relay(*a);
      co_await until_home_relay(*b);
      // Ordinary packets: the first flight of one in large packets goes
      // directly alone.
      a->core()->machine_packet_bytes = 0;
      if (direct_too) a->add_addresses(b->id(), {b->local_addr()});
      auto c = must(co_await a->connect(b->id(), proto));
      auto s = must(co_await b->accept());
      boost::asio::co_spawn(ex, echo(s), boost::asio::detached);
      const auto echoed = must(co_await round_trip(*c, "retried"));
      EXPECT_EQ(echoed, "retried");
      // (With both ways, the relayed copy of the first Initial may have
      // started a connection that the client left for the Retry's.)
      if (!direct_too) EXPECT_EQ(b->core()->handshakes.under_way(), 0u);
      co_await a->close();
      co_await b->close();
      must(co_await server->stop());
    });
  }
}

// Lets in only devices that present the network's access key.
class KeyPolicy final : public relay::AccessPolicy {
 public:
  relay::AccessDecision check(const std::optional<std::string_view>& token) const override {
    if (token && *token == "K3y") return {true, {}};
    return {false, "this relay needs its network's access key"};
  }
};

relay::RelayServerConfig keyed_config(const std::string& bind_ip) {
  relay::RelayServerConfig c;
  c.http_bind = must(SocketAddr::parse(bind_ip + ":0"));
  c.discovery_bind = must(SocketAddr::parse(bind_ip + ":0"));
  c.access = std::make_shared<KeyPolicy>();
  return c;
}

relay::RelaySetting keyed(relay::RelaySetting s, bool with_key = true) {
  if (with_key) s.access_key = "K3y";
  return s;
}

// A and B name the network's two relays in opposite orders, so each calls
// another one home; A learns B's home relay without its key and reaches B
// through it with the key of its own entry for that relay.
Task<void> meet_through_their_relays(Endpoint& a, Endpoint& b, const relay::RelaySetting& b_home, bool direct_at_end,
                                     std::function<void()> open_route) {
  co_await until_home_relay(a);
  co_await until_home_relay(b);
  EXPECT_NE(a.own_addresses().relay, b.own_addresses().relay);
  a.add_relay_address(b.id(), keyed(b_home, false));
  auto p = co_await connect_by_id(a, b);
  EXPECT_EQ(must(co_await round_trip(*p.c, "through b's relay")), "through b's relay");
  auto c_path = selected_path(*p.c), s_path = selected_path(*p.s);
  CO_ASSERT_TRUE(c_path && s_path);
  if (c_path->kind == PathKind::relay) {
    EXPECT_EQ(c_path->remote, b_home.url);
  }
  if (s_path->kind == PathKind::relay) {
    EXPECT_EQ(s_path->remote, b_home.url);
  }
  if (open_route) {
    EXPECT_EQ(c_path->kind, PathKind::relay);
    open_route();
  }
  const auto ends_on = direct_at_end ? PathKind::direct : PathKind::relay;
  EXPECT_TRUE(co_await until_selected(*p.c, ends_on));
  EXPECT_TRUE(co_await until_selected(*p.s, ends_on));
  EXPECT_EQ(must(co_await round_trip(*p.c, std::string(100'000, 'm'))).size(), 100'000u);
}

TEST(RelayPath, LoopbackPeersWithDifferentHomeRelaysMeetThroughThePeersRelay) {
  for (bool probing : {false, true}) {
    SCOPED_TRACE(probing ? "probing" : "relay only");
    run([probing](auto ex) -> Task<void> {
      auto ra = must(relay::RelayServer::start(ex, keyed_config("127.0.0.1")));
      auto rb = must(relay::RelayServer::start(ex, keyed_config("127.0.0.1")));
      const auto a_home = keyed(setting_for("127.0.0.1", *ra)), b_home = keyed(setting_for("127.0.0.1", *rb));
      auto a_opts = with_relay(a_home, SocketAddr::loopback_v4(0));
      a_opts.relays.push_back(b_home);
      auto b_opts = with_relay(b_home, SocketAddr::loopback_v4(0));
      b_opts.relays.push_back(a_home);
      a_opts.direct_paths = b_opts.direct_paths = probing;
      auto a = must(Endpoint::bind(ex, SecretKey::generate(), {}, a_opts));
      auto b = must(Endpoint::bind(ex, SecretKey::generate(), {proto}, b_opts));
      co_await meet_through_their_relays(*a, *b, b_home, probing, nullptr);
      co_await a->close();
      co_await b->close();
      must(co_await ra->stop());
      must(co_await rb->stop());
    });
  }
}

// A server known at three relays, in at one of them only: a connect finds it
// there, and that relay goes first from then on; once the server moved to
// another one of them, the next connect finds it there.
TEST(RelayPath, APeerKnownAtSeveralRelaysIsFoundAtTheOneItIsAt) {
  run([](auto ex) -> Task<void> {
    std::vector<std::shared_ptr<relay::RelayServer>> servers;
    std::vector<relay::RelaySetting> relays;
    for (int i = 0; i < 3; ++i) {
      servers.push_back(must(relay::RelayServer::start(ex, keyed_config("127.0.0.1"))));
      relays.push_back(keyed(setting_for("127.0.0.1", *servers.back())));
    }
    auto client_opts = with_relay(relays[0], SocketAddr::loopback_v4(0));
    client_opts.direct_paths = false;
    auto client = must(Endpoint::bind(ex, SecretKey::generate(), {}, client_opts));
    const auto key = SecretKey::generate();
    client->add_relay_addresses(key.public_key(), relays);
    for (const std::size_t at : {std::size_t{2}, std::size_t{1}}) {
      const std::string where = "the server is at relay " + std::to_string(at);
      auto server_opts = with_relay(relays[at], SocketAddr::loopback_v4(0));
      server_opts.direct_paths = false;
      auto server = must(Endpoint::bind(ex, key, {proto}, server_opts));
      co_await until_home_relay(*server);
      const auto started = std::chrono::steady_clock::now();
      auto conn = co_await with_timeout(std::chrono::seconds(30), client->connect(server->id(), proto));
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_TRUE(conn) << where << ": " << conn.error().text();
      CO_ASSERT_TRUE(conn);
      auto accepted = must(co_await server->accept());
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, echo(accepted), boost::asio::detached);
      EXPECT_EQ(must(co_await round_trip(**conn, "found")), "found") << where;
      EXPECT_EQ(selected_path(**conn)->remote, relays[at].url) << where;
      EXPECT_EQ(client->known_relay(server->id())->url, relays[at].url) << where;
      // Each relay before it had its half second; a loaded machine may add
      // its relay connections' start to that.
      EXPECT_LT(took, std::chrono::seconds(10)) << where << ": " << std::chrono::duration<double>(took).count() << " s";
      (*conn)->close(0, "done");
      co_await server->close();
    }
    co_await client->close();
    for (auto& r : servers) must(co_await r->stop());
  });
}

TEST(RelayPath, WithoutRelayOrAddressConnectFails) {
  run([](auto ex) -> Task<void> {
    auto a = must(Endpoint::bind(ex, SecretKey::generate(), {}, testing::loopback_options()));
    auto b = SecretKey::generate().public_key();
    auto r = co_await a->connect(b, proto);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no address known for " + endpoint_id_text(b));
    co_await a->close();
  });
}

// An endpoint that ends tells the peers of its relayed connections so, as
// it tells those on direct paths: the close goes out on the relay before
// the relay's goodbye, and the peer hears "endpoint closed" instead of
// finding out by its idle time-out. The same whether the endpoint is closed
// or its last handle dropped, and whether the relay is the ending
// endpoint's home or the peer's.
TEST(RelayPath, AnEndingEndpointsCloseReachesItsRelayedPeers) {
  enum class End { close, drop };
  struct Case {
    const char* name;
    bool client_ends;  // the dialling side, which came by the peer's relay
    End how;
  };
  const Case cases[] = {
      {"accepting side closed", false, End::close},
      {"accepting side dropped", false, End::drop},
      {"dialling side closed, on the peer's relay", true, End::close},
      {"dialling side dropped, on the peer's relay", true, End::drop},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run([k](auto ex) -> Task<void> {
      auto ra = must(relay::RelayServer::start(ex, keyed_config("127.0.0.1")));
      auto rb = must(relay::RelayServer::start(ex, keyed_config("127.0.0.1")));
      const auto a_home = keyed(setting_for("127.0.0.1", *ra)), b_home = keyed(setting_for("127.0.0.1", *rb));
      auto a_opts = with_relay(a_home, SocketAddr::loopback_v4(0));
      a_opts.relays.push_back(b_home);
      auto b_opts = with_relay(b_home, SocketAddr::loopback_v4(0));
      b_opts.relays.push_back(a_home);
      a_opts.direct_paths = b_opts.direct_paths = false;
      // Short, so that a close that never comes fails the case soon.
      a_opts.connection.idle_timeout = b_opts.connection.idle_timeout = std::chrono::seconds(5);
      auto a = must(Endpoint::bind(ex, SecretKey::generate(), {}, a_opts));
      auto b = must(Endpoint::bind(ex, SecretKey::generate(), {proto}, b_opts));
      co_await until_home_relay(*a);
      co_await until_home_relay(*b);
      a->add_relay_address(b->id(), keyed(b_home, false));
      auto p = co_await connect_by_id(*a, *b);
      EXPECT_EQ(must(co_await round_trip(*p.c, "relayed")), "relayed");
      auto path = selected_path(*p.c);
      CO_ASSERT_TRUE(path);
      EXPECT_EQ(path->kind, PathKind::relay);
      auto& ending = k.client_ends ? a : b;
      auto& peer_side = k.client_ends ? p.s : p.c;
      if (k.how == End::close) {
        co_await ending->close();
      } else {
        ending.reset();
      }
      const CloseReason expected{CloseReason::Kind::application, 0, "endpoint closed"};
      const CloseReason got = co_await peer_side->closed();
      EXPECT_EQ(got, expected) << got.text();
      if (a) co_await a->close();
      if (b) co_await b->close();
      must(co_await ra->stop());
      must(co_await rb->stop());
    });
  }
}

// A peer that vanishes without a word (its process killed: no close, its
// relay connection cut by its kernel) is lost as soon as the relay says it
// is not there and nothing of it comes any more, not after the idle time:
// on the relay, and on the direct path, which gives way to the relay first.
TEST(RelayPath, APeerThatVanishedIsLostOnceItsRelayNoLongerHasIt) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "on the direct path" : "on the relay");
    run([direct](auto ex) -> Task<void> {
      auto server = must(relay::RelayServer::start(ex, any_config()));
      auto opts = with_relay(setting_for("127.0.0.1", *server), SocketAddr::loopback_v4(0));
      opts.direct_paths = direct;
      // A watch's keep-alive, shorter.
      opts.connection.keep_alive = std::chrono::milliseconds(1000);
      auto a = must(Endpoint::bind(ex, SecretKey::generate(), {}, opts));
      auto b = must(Endpoint::bind(ex, SecretKey::generate(), {proto}, opts));
      a->core()->machine_packet_bytes = 0;
      auto p = co_await connect_by_id(*a, *b);
      EXPECT_EQ(must(co_await round_trip(*p.c, "here")), "here");
      CO_ASSERT_TRUE(co_await until_selected(*p.c, direct ? PathKind::direct : PathKind::relay));
      auto vanish = [core = b->core()]() -> Task<void> {
        core->socket.close();
        if (auto client = core->home->client()) client->close();
        core->closed = true;
        co_return;
      };
      co_await boost::asio::co_spawn(b->core()->strand, std::move(vanish), boost::asio::use_awaitable);
      const auto vanished = std::chrono::steady_clock::now();
      const auto reason = co_await p.c->closed();
      const auto took = std::chrono::steady_clock::now() - vanished;
      EXPECT_EQ(reason.kind, CloseReason::Kind::timed_out) << reason.text();
      EXPECT_LT(took, std::chrono::seconds(12)) << std::chrono::duration<double>(took).count() << " s";
      co_await a->close();
      co_await b->close();
      must(co_await server->stop());
    });
  }
}

// An endpoint that a new one of the same key replaces while a connection
// begun on it runs through its relay: it keeps that relay for the
// connection, then lets go of it once the connection ended. Where the new
// one takes its place at that relay, the old one never takes it back.
TEST(RelayPath, AReplacedEndpointKeepsItsRelayWhileAConnectionRunsAndNeverTakesItBack) {
  for (bool same_relay : {false, true}) {
    SCOPED_TRACE(same_relay ? "the new endpoint on the same relay" : "the new endpoint on another relay");
    run([same_relay](auto ex) -> Task<void> {
      auto ra = must(relay::RelayServer::start(ex, any_config()));
      auto rb = must(relay::RelayServer::start(ex, any_config()));
      auto opts = with_relay(setting_for("127.0.0.1", *ra), SocketAddr::loopback_v4(0));
      opts.direct_paths = false;
      const auto key = SecretKey::generate();
      auto old = must(Endpoint::bind(ex, key, {}, opts));
      auto peer = must(Endpoint::bind(ex, SecretKey::generate(), {proto}, opts));
      auto p = co_await connect_by_id(*old, *peer);
      EXPECT_EQ(must(co_await round_trip(*p.c, "before")), "before");

      boost::asio::co_spawn(ex, old->leave_relays_when_idle(std::chrono::seconds(10)), boost::asio::detached);
      auto new_opts = with_relay(setting_for("127.0.0.1", same_relay ? *ra : *rb), SocketAddr::loopback_v4(0));
      auto replacing = must(Endpoint::bind(ex, key, {}, new_opts));
      co_await until_home_relay(*replacing);
      if (same_relay) {
        // Pushed out by the new one, the old one stays out: what the relay
        // let in does not grow, and the new one keeps its place.
        const auto admitted = ra->stats().devices_admitted;
        co_await sleep_ms(1500);
        EXPECT_EQ(ra->stats().devices_admitted, admitted);
        EXPECT_FALSE(replacing->own_addresses().relay.empty());
      } else {
        auto asked = with_timeout(std::chrono::seconds(5), round_trip(*p.c, "under way"));
        auto answered = co_await std::move(asked);
        EXPECT_EQ(answered ? *answered : answered.error().text(), "under way");
        EXPECT_EQ(ra->stats().devices, 2u);
        p.c->close(0, "done");
        bool left = false;
        for (int i = 0; i < 100 && !left; ++i) {
          left = ra->stats().devices == 1;
          if (!left) co_await sleep_ms(50);
        }
        EXPECT_TRUE(left) << "the old endpoint still holds its relay with nothing under way";
      }
      co_await old->close();
      co_await replacing->close();
      co_await peer->close();
      must(co_await ra->stop());
      must(co_await rb->stop());
    });
  }
}

// Which connections are made in large packets: only those whose every path
// stays on this machine, decided alike on both ends; each carries a
// transfer whole.
constexpr std::size_t ordinary_packet_bytes_max = 1452;

bool in_large_packets(const Connection& conn) {
  return conn.stats().max_udp_payload > ordinary_packet_bytes_max;
}

// Whether the connection may fall back on a relay, whether or not it ran
// over one yet (which is what paths() tells).
bool has_relay_path(const Connection& conn) {
  std::lock_guard lock(conn.core()->mu);
  return conn.core()->paths.relay_index().has_value();
}

TEST(RelayPath, OnlyConnectionsThatStayOnTheMachineTakeLargePackets) {
  enum class Known { server_address, dead_local_address, off_machine_address, nothing };
  struct Case {
    const char* name;
    Known known;
    bool client_option, server_option;  // whether each endpoint may use large packets
    bool client_large, server_large;
  };
  const Case cases[] = {
      {"the server's loopback address", Known::server_address, true, true, true, true},
      {"a client that keeps ordinary sizes", Known::server_address, false, true, false, false},
      // As an older release: it pings its direct path, and the client must
      // answer, or the server takes the silence for a lost path.
      {"a server that keeps ordinary sizes", Known::server_address, true, false, true, false},
      {"no address: through the relay", Known::nothing, true, true, false, false},
      {"an address off this machine, and the relay", Known::off_machine_address, true, true, false, false},
      {"a local address nobody answers at, and the relay", Known::dead_local_address, true, true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run([k](auto ex) -> Task<void> {
      auto server = must(relay::RelayServer::start(ex, any_config()));
      auto opts = with_relay(setting_for("127.0.0.1", *server), SocketAddr::loopback_v4(0));
      auto a = must(Endpoint::bind(ex, SecretKey::generate(), {}, opts));
      auto b = must(Endpoint::bind(ex, SecretKey::generate(), {proto}, opts));
      if (!k.client_option) a->core()->machine_packet_bytes = 0;
      if (!k.server_option) b->core()->machine_packet_bytes = 0;
      co_await until_home_relay(*a);
      co_await until_home_relay(*b);
      if (k.known == Known::server_address) a->add_addresses(b->id(), {b->local_addr()});
      if (k.known == Known::dead_local_address) a->add_addresses(b->id(), {must(SocketAddr::parse("127.0.0.1:1"))});
      if (k.known == Known::off_machine_address)
        a->add_addresses(b->id(), {must(SocketAddr::parse("198.51.100.77:9"))});
      auto c = must(co_await a->connect(b->id(), proto));
      auto s = must(co_await b->accept());
      boost::asio::co_spawn(ex, echo(s), boost::asio::detached);
      std::string data(3'000'000, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 11);
      EXPECT_TRUE(must(co_await round_trip(*c, data)) == data);
      EXPECT_EQ(in_large_packets(*c), k.client_large);
      EXPECT_EQ(in_large_packets(*s), k.server_large);
      // A connection in large packets has no relay to fall back on, nor any
      // other path than the direct ones on this machine.
      EXPECT_EQ(has_relay_path(*c), !k.client_large);
      EXPECT_EQ(has_relay_path(*s), !k.server_large);
      if (k.client_large) {
        const auto st = c->stats();
        EXPECT_GT(st.bytes_sent / st.packets_sent, 8'000u);
      }
      if (k.client_large && !k.server_large) {
        // Past the server's direct silence, its path is still the direct one.
        co_await sleep_ms(static_cast<int>(opts.direct_silence.count()) * 5 / 2);
        auto sel = selected_path(*s);
        CO_ASSERT_TRUE(sel);
        EXPECT_EQ(sel->kind, PathKind::direct);
      }
      co_await a->close();
      co_await b->close();
      must(co_await server->stop());
    });
  }
}

// --- namespaces ---

struct Device {
  explicit Device(const Netns& ns) : thread(ns) {}
  NsThread thread;
  SecretKey key = SecretKey::generate();
  std::shared_ptr<Endpoint> ep;
};

void bind_in(Device& d, std::vector<std::string> protocols, EndpointOptions opts) {
  d.ep = d.thread.call([&] { return must(Endpoint::bind(d.thread.executor(), d.key, protocols, opts)); });
}

#define NEEDS_ROOT() \
  if (!testing::is_root()) GTEST_SKIP() << "needs root: the test makes network namespaces"

// A machine offers its peers the addresses they may reach it at: those of
// its network interfaces, but neither loopback's nor those of the private
// network's own tunnel.
TEST(RelayPath, OwnDirectAddressesLeaveOutLoopbackAndThePrivateNetworksTunnel) {
  NEEDS_ROOT();
  Netns ns("own");
  ns.sh("ip link add eth9 type veth peer name eth9p && ip addr add 10.9.0.5/24 dev eth9 && "
        "ip -6 addr add fd09::5/64 dev eth9 nodad && ip link set eth9p up && ip link set eth9 up");
  ns.sh("ip tuntap add dev quorvel0 mode tun && ip addr add 198.18.16.9/20 dev quorvel0 && "
        "ip -6 addr add fd01:203:405::9/48 dev quorvel0 nodad && ip link set quorvel0 up");
  Device d(ns);
  EndpointOptions opts;  // every address, both families
  bind_in(d, {proto}, opts);
  const std::string port = std::to_string(d.ep->local_addr().port());
  std::vector<std::string> offered;
  for (const auto& a : d.ep->own_addresses().addresses) offered.push_back(a.text());
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"10.9.0.5:" + port, "[fd09::5]:" + port}));
  run([&](auto) -> Task<void> { co_await d.ep->close(); });
}

TEST(RelayPath, DevicesWithoutRouteConnectThroughTheRelayWithStreamsAndProof) {
  NEEDS_ROOT();
  Netns r("relay"), na("a"), nb("b");
  testing::link(r, "ra", "10.1.0.1/24", na, "eth0", "10.1.0.2/24");
  testing::link(r, "rb", "10.2.0.1/24", nb, "eth0", "10.2.0.2/24");
  na.sh("ip route add default via 10.1.0.1");
  nb.sh("ip route add default via 10.2.0.1");
  NsThread relay_thread(r);
  auto server =
      relay_thread.call([&] { return must(relay::RelayServer::start(relay_thread.executor(), any_config())); });
  Device a(na), b(nb);
  bind_in(a, {}, with_relay(setting_for("10.1.0.1", *server), SocketAddr::any_v6(0)));
  bind_in(b, {proto}, with_relay(setting_for("10.1.0.1", *server), SocketAddr::any_v6(0)));
  run([&](auto ex) -> Task<void> {
    auto p = co_await connect_by_id(*a.ep, *b.ep);
    EXPECT_EQ(must(co_await round_trip(*p.c, "hello")), "hello");
    // The proof over the relayed connection, both ways.
    auto b_side = std::make_shared<std::optional<Result<void>>>();
    auto a_id = crypto::pq_key_id(crypto::device_pq_key(a.key)->public_key());
    auto b_id = crypto::pq_key_id(crypto::device_pq_key(b.key)->public_key());
    auto s = p.s;
    auto bk = b.key;
    boost::asio::co_spawn(ex, [b_side, s, bk, a_id]() -> Task<void> {
      b_side->emplace(co_await exchange_pq_proof(bk, s, a_id));
    }, boost::asio::detached);
    auto mine = co_await exchange_pq_proof(a.key, p.c, b_id);
    EXPECT_TRUE(mine) << mine.error().text();
    while (!*b_side) co_await sleep_ms(10);
    EXPECT_TRUE(**b_side);
    EXPECT_EQ(must(co_await round_trip(*p.c, std::string(300'000, 'r'))).size(), 300'000u);
    auto sel = selected_path(*p.c);
    CO_ASSERT_TRUE(sel);
    EXPECT_EQ(sel->kind, PathKind::relay);
    co_await a.ep->close();
    co_await b.ep->close();
    must(co_await server->stop());
  });
}

// A peer that falls silent without a word (frozen, or cut off where no
// ICMP comes back: here its namespace drops every packet) is lost within
// seconds of its last answer on a connection that keeps itself alive, not
// after the idle time: an idle one asks with its next keep-alive, a busy one
// waits for its packets' acknowledgements, and one that can fall back on a
// relay (which the peer cannot reach either) gives that way a time of its
// own. Before that, a peer that answers keeps even a quiet connection.
TEST(RelayPath, APeerThatFallsSilentIsLostWithinSecondsOfItsLastAnswer) {
  NEEDS_ROOT();
  struct Case {
    const char* what;
    bool busy, relay;
    std::chrono::milliseconds within;
  };
  const EndpointOptions defaults;
  const auto keep_alive = std::chrono::milliseconds(1000);
  const auto margin = std::chrono::milliseconds(1500);
  const Case cases[] = {
      {"idle, direct", false, false, keep_alive + defaults.answer_limit + margin},
      {"busy, direct", true, false, defaults.answer_limit + margin},
      {"busy, with a relay", true, true, std::chrono::milliseconds(1000) + defaults.answer_limit + margin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Netns r("relay"), na("a"), nb("b");
    testing::link(r, "ra", "10.1.0.1/24", na, "eth0", "10.1.0.2/24");
    testing::link(r, "rb", "10.2.0.1/24", nb, "eth0", "10.2.0.2/24");
    na.sh("ip route add default via 10.1.0.1");
    nb.sh("ip route add default via 10.2.0.1");
    testing::link(na, "direct", "10.3.0.1/24", nb, "direct", "10.3.0.2/24");
    NsThread relay_thread(r);
    auto server =
        relay_thread.call([&] { return must(relay::RelayServer::start(relay_thread.executor(), any_config())); });
    EndpointOptions opts = c.relay ? with_relay(setting_for("10.1.0.1", *server), SocketAddr::any_v6(0))
                                   : EndpointOptions{};
    opts.connection.keep_alive = keep_alive;
    Device a(na), b(nb);
    bind_in(a, {}, opts);
    bind_in(b, {proto}, opts);
    run([&](auto ex) -> Task<void> {
      Pair p;
      if (c.relay) {
        p = co_await connect_by_id(*a.ep, *b.ep);
      } else {
        p = co_await connect_across_veth(*a.ep, *b.ep);
        boost::asio::co_spawn(ex, echo(p.s), boost::asio::detached);
      }
      EXPECT_EQ(must(co_await round_trip(*p.c, "here")), "here");
      if (c.relay) CO_ASSERT_TRUE(co_await until_selected(*p.c, PathKind::direct));
      // Quiet, and the peer answers its keep-alives: the connection stays.
      co_await sleep_ms(static_cast<int>((keep_alive + defaults.answer_limit).count()) + 2000);
      EXPECT_FALSE(p.c->close_reason()) << p.c->close_reason()->text();
      auto stop = std::make_shared<bool>(false);
      if (c.busy) {
        boost::asio::co_spawn(ex, [conn = p.c, stop]() -> Task<void> {
          while (!*stop && !conn->close_reason()) {
            (void)conn->send_datagram(filler);
            co_await sleep_ms(50);
          }
        }, boost::asio::detached);
      }
      co_await sleep_ms(300);
      nb.sh("nft add table inet silent && "
            "nft add chain inet silent in { type filter hook input priority 0 \\; policy drop \\; } && "
            "nft add chain inet silent out { type filter hook output priority 0 \\; policy drop \\; }");
      const auto cut = std::chrono::steady_clock::now();
      auto closing = p.c->closed();
      auto reason = co_await with_timeout(std::chrono::seconds(40), std::move(closing));
      const auto took = std::chrono::steady_clock::now() - cut;
      *stop = true;
      CO_ASSERT_TRUE(reason);
      EXPECT_EQ(reason->kind, CloseReason::Kind::timed_out) << reason->text();
      EXPECT_LT(took, c.within) << std::chrono::duration<double>(took).count() << " s";
      std::printf("%s: lost %.1f s after the peer fell silent\n", c.what, std::chrono::duration<double>(took).count());
      co_await a.ep->close();
      co_await b.ep->close();
      must(co_await server->stop());
    });
  }
}

// A dial that starts while the way to the peer is shut (every packet
// dropped, no ICMP) connects within a second or so of the way opening, in
// the middle of the attempt, not at the library's next resend of its first
// flight (after 1, 3, 7 s), which would come 2.5 s after the way opens here.
TEST(RelayPath, ADialWhileTheWayIsShutConnectsSoonAfterItOpens) {
  NEEDS_ROOT();
  Netns na("a"), nb("b");
  testing::link(na, "direct", "10.3.0.1/24", nb, "direct", "10.3.0.2/24");
  Device a(na), b(nb);
  bind_in(a, {}, EndpointOptions{});
  bind_in(b, {proto}, EndpointOptions{});
  nb.sh("nft add table inet shut && "
        "nft add chain inet shut in { type filter hook input priority 0 \\; policy drop \\; }");
  run([&](auto ex) -> Task<void> {
    const auto at = must(SocketAddr::parse("10.3.0.2:" + std::to_string(b.ep->local_addr().port())));
    a.ep->add_addresses(b.ep->id(), {at});
    const auto started = std::chrono::steady_clock::now();
    boost::asio::co_spawn(ex, [&]() -> Task<void> {
      co_await sleep_ms(4500);
      nb.sh("nft delete table inet shut");
    }, boost::asio::detached);
    auto conn = co_await a.ep->connect(b.ep->id(), proto);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!conn) ADD_FAILURE() << conn.error().text();
    CO_ASSERT_TRUE(conn);
    EXPECT_LT(took, 4.5 + 1.5);
    std::printf("connected %.1f s after the dial, %.1f s after the way opened\n", took, took - 4.5);
    co_await a.ep->close();
    co_await b.ep->close();
  });
}

// Two namespaces are two machines: a peer dialled directly at the other's
// address keeps ordinary packets on both ends (the veth between them carries
// 1,500 bytes), and the transfer arrives whole.
TEST(RelayPath, APeerDialledDirectlyOnAnotherMachineKeepsOrdinaryPackets) {
  NEEDS_ROOT();
  Netns na("a"), nb("b");
  testing::link(na, "eth0", "10.3.0.1/24", nb, "eth0", "10.3.0.2/24");
  Device a(na), b(nb);
  bind_in(a, {}, EndpointOptions{});
  bind_in(b, {proto}, EndpointOptions{});
  run([&](auto ex) -> Task<void> {
    auto [c, s] = co_await connect_across_veth(*a.ep, *b.ep);
    boost::asio::co_spawn(ex, echo(s), boost::asio::detached);
    std::string data(2'000'000, 'n');
    EXPECT_TRUE(must(co_await round_trip(*c, data)) == data);
    EXPECT_FALSE(in_large_packets(*c));
    EXPECT_FALSE(in_large_packets(*s));
    co_await a.ep->close();
    co_await b.ep->close();
  });
}

// A private link's 1,280-byte packet and its kind byte go in one datagram
// once the path's MTU is probed, where the path carries them: on a veth of
// 1,500 bytes, and on one of 1,400 where the largest probe is refused and a
// smaller one taken. A path too small for them (1,300) keeps datagrams within
// what it carries, so that such packets go in halves, and datagrams of the
// largest size still arrive.
TEST(RelayPath, TheProbedPathDecidesWhetherA1280BytePacketGoesInOneDatagram) {
  NEEDS_ROOT();
  struct Case {
    int mtu;
    bool whole;
  };
  for (const Case c : {Case{1500, true}, Case{1400, true}, Case{1300, false}}) {
    SCOPED_TRACE(c.mtu);
    Netns na("a"), nb("b");
    testing::link(na, "eth0", "10.3.0.1/24", nb, "eth0", "10.3.0.2/24");
    for (const Netns* ns : {&na, &nb}) ns->sh("ip link set eth0 mtu " + std::to_string(c.mtu));
    Device a(na), b(nb);
    bind_in(a, {}, EndpointOptions{});
    bind_in(b, {proto}, EndpointOptions{});
    run([&](auto ex) -> Task<void> {
      auto p = co_await connect_across_veth(*a.ep, *b.ep);
      auto conn = p.c;
      auto incoming = p.s;
      // The probes go with the connection's traffic; the smallest is taken
      // last, after the larger ones were refused, and grows the datagram
      // past what a path of the least size (1,200 bytes) leaves: a short
      // header, the tag and the frame's header.
      const std::size_t largest = co_await until_largest_datagram(*conn, c.whole ? 1280 : least);
      EXPECT_EQ(largest > 1280, c.whole) << largest;
      EXPECT_GT(largest, least);
      const std::vector<std::uint8_t> big(largest, 7);
      // Sent until it arrives; after 50 tries a one-byte datagram says it
      // did not.
      auto arrived = std::make_shared<bool>(false);
      boost::asio::co_spawn(ex, [conn, big, arrived]() -> Task<void> {
        const std::span<const std::uint8_t> whole(big);
        for (int i = 0; i < 100 && !*arrived; ++i) {
          (void)conn->send_datagram(i < 50 ? whole : whole.first(1));
          co_await sleep_ms(20);
        }
      }, boost::asio::detached);
      for (;;) {
        auto got = must(co_await incoming->read_datagram());
        if (got.size() == 1) ADD_FAILURE() << "a datagram of the largest size did not arrive";
        if (got.size() == 1 || got == big) break;
      }
      *arrived = true;
      co_await a.ep->close();
      co_await b.ep->close();
    });
  }
}

// The size of the path is learned again on every move, with the library
// none the wiser. The connection starts on the relay, where the library
// learns the largest packets it makes; the direct path it then moves to (a
// veth of its own between the devices, kept shut until then) takes only
// datagrams of the least size until sized pings prove more: on a veth of
// 1,500 bytes it grows back to what the relay carried, on one of 1,300 it
// stays within what that veth carries, and every datagram of the largest size
// of the moment arrives, as does a stream both ways. Back on the relay when
// the veth shuts, it is large again.
TEST(RelayPath, AMoveToAnotherPathLearnsThatPathsSize) {
  NEEDS_ROOT();
  struct Case {
    int mtu;
    bool whole;
  };
  for (const Case c : {Case{1500, true}, Case{1300, false}}) {
    SCOPED_TRACE(c.mtu);
    Netns r("relay"), na("a"), nb("b");
    testing::link(r, "ra", "10.1.0.1/24", na, "eth0", "10.1.0.2/24");
    testing::link(r, "rb", "10.2.0.1/24", nb, "eth0", "10.2.0.2/24");
    na.sh("ip route add default via 10.1.0.1");
    nb.sh("ip route add default via 10.2.0.1");
    testing::link(na, "direct", "10.3.0.1/24", nb, "direct", "10.3.0.2/24");
    for (const Netns* ns : {&na, &nb}) ns->sh("ip link set direct mtu " + std::to_string(c.mtu));
    const auto shut = [&] {
      na.sh("nft add table inet shut && "
            "nft add chain inet shut in { type filter hook input priority 0 \\; } && "
            "nft add rule inet shut in iifname direct drop && "
            "nft add chain inet shut out { type filter hook output priority 0 \\; } && "
            "nft add rule inet shut out oifname direct drop");
    };
    shut();
    NsThread relay_thread(r);
    auto server =
        relay_thread.call([&] { return must(relay::RelayServer::start(relay_thread.executor(), any_config())); });
    Device a(na), b(nb);
    bind_in(a, {}, with_relay(setting_for("10.1.0.1", *server), SocketAddr::any_v6(0)));
    bind_in(b, {proto}, with_relay(setting_for("10.1.0.1", *server), SocketAddr::any_v6(0)));
    run([&](auto) -> Task<void> {
      auto p = co_await connect_by_id(*a.ep, *b.ep);
      const std::size_t on_relay = co_await until_largest_datagram(*p.c, 1280);
      CO_ASSERT_TRUE(on_relay > 1280);
      EXPECT_EQ(selected_path(*p.c)->kind, PathKind::relay);

      na.sh("nft delete table inet shut");
      CO_ASSERT_TRUE(co_await until_selected(*p.c, PathKind::direct));
      CO_ASSERT_TRUE(co_await until_selected(*p.s, PathKind::direct));
      const std::size_t largest = co_await until_largest_datagram(*p.c, c.whole ? 1280 : least);
      EXPECT_EQ(largest > 1280, c.whole) << largest;
      EXPECT_GT(largest, least);
      for (int i = 0; i < 20; ++i) {
        const std::vector<std::uint8_t> sent(largest, static_cast<std::uint8_t>(i));
        must(p.c->send_datagram(sent));
        std::vector<std::uint8_t> got;
        do {
          auto reading = p.s->read_datagram();
          got = must(co_await with_timeout(std::chrono::seconds(20), std::move(reading)));
        } while (got == filler);
        CO_ASSERT_TRUE(got == sent);
      }
      EXPECT_EQ(must(co_await round_trip(*p.c, std::string(300'000, 'm'))).size(), 300'000u);

      shut();
      CO_ASSERT_TRUE(co_await until_selected(*p.c, PathKind::relay));
      const std::size_t relayed_again = co_await until_largest_datagram(*p.c, 1280);
      EXPECT_GT(relayed_again, 1280u);
      co_await a.ep->close();
      co_await b.ep->close();
      must(co_await server->stop());
    });
  }
}

// How the NATs of a NatWorld treat what comes in and what goes out.
enum class Nat {
  // Nothing comes in that was not asked for from inside, as on home
  // routers with a firewall; this also keeps unasked packets from leaving
  // connection entries that would make the NAT map the device's own probes
  // anew.
  guarded,
  // Masquerade and nothing else, as an ordinary Linux router has it: a
  // packet for the router's own address that no entry expects is taken in
  // (and answered as a closed port), and its entry stays.
  ordinary,
  // A new outside port for every destination.
  symmetric,
};

// Two devices, each behind a NAT of its own, and the relay between the NATs.
struct NatWorld {
  explicit NatWorld(Nat kind) {
    testing::link(inet, "ia", "100.64.1.1/24", nat_a, "wan", "100.64.1.2/24");
    testing::link(inet, "ib", "100.64.2.1/24", nat_b, "wan", "100.64.2.2/24");
    testing::link(nat_a, "lan", "192.168.1.1/24", dev_a, "eth0", "192.168.1.2/24");
    testing::link(nat_b, "lan", "192.168.2.1/24", dev_b, "eth0", "192.168.2.2/24");
    inet.forward();
    const std::string how = kind == Nat::symmetric ? "masquerade random" : "masquerade";
    for (auto* nat : {&nat_a, &nat_b}) {
      nat->forward();
      nat->sh("ip route add default via 100.64." + std::string(nat == &nat_a ? "1" : "2") + ".1");
      nat->sh("nft add table ip nat && nft add chain ip nat post { type nat hook postrouting priority 100 \\; } && "
              "nft add rule ip nat post oifname wan " + how);
      if (kind == Nat::ordinary) continue;
      for (const std::string hook : {"forward", "input"})
        nat->sh("nft add table ip filter && nft add chain ip filter " + hook + "_in { type filter hook " + hook +
                " priority 0 \\; policy drop \\; } && nft add rule ip filter " + hook +
                "_in ct state established,related accept && nft add rule ip filter " + hook + "_in iifname lan accept");
    }
    dev_a.sh("ip route add default via 192.168.1.1");
    dev_b.sh("ip route add default via 192.168.2.1");
  }
  Netns inet{"inet"}, nat_a{"nata"}, nat_b{"natb"}, dev_a{"deva"}, dev_b{"devb"};
};

// Devices a and b (serving) behind the NATs of a NatWorld, both at home on
// the relay between the NATs, named by one of its two addresses: it must
// answer address discovery from the address asked, whichever way it
// answers.
struct NattedPeers {
  explicit NattedPeers(Nat kind) : world(kind) {
    bind_in(a, {}, with_relay(setting_for("100.64.1.1", *server), SocketAddr::any_v6(0)));
    bind_in(b, {proto}, with_relay(setting_for("100.64.1.1", *server), SocketAddr::any_v6(0)));
  }
  NatWorld world;
  NsThread relay_thread{world.inet};
  std::shared_ptr<relay::RelayServer> server =
      relay_thread.call([this] { return must(relay::RelayServer::start(relay_thread.executor(), any_config())); });
  Device a{world.dev_a}, b{world.dev_b};
};

TEST(RelayPath, BehindNatsTheConnectionMovesToDirectFallsBackAndOutlivesTheRelay) {
  NEEDS_ROOT();
  NattedPeers peers(Nat::guarded);
  auto& [world, relay_thread, server, a, b] = peers;
  run([&](auto) -> Task<void> {
    auto p = co_await connect_by_id(*a.ep, *b.ep);
    EXPECT_EQ(must(co_await round_trip(*p.c, "first")), "first");
    CO_ASSERT_TRUE(co_await until_selected(*p.c, PathKind::direct));
    CO_ASSERT_TRUE(co_await until_selected(*p.s, PathKind::direct));
    // The direct path goes through the NAT's public side.
    EXPECT_EQ(selected_path(*p.c)->remote.rfind("100.64.2.2:", 0), 0u) << selected_path(*p.c)->remote;
    EXPECT_EQ(must(co_await round_trip(*p.c, "direct")), "direct");

    // The way between the NATs breaks: back to the relay, and on.
    world.inet.sh("nft add table ip f && nft add chain ip f pass { type filter hook forward priority 0 \\; } && "
                  "nft add rule ip f pass udp dport != " + std::to_string(server->discovery_addr()->port()) + " drop");
    CO_ASSERT_TRUE(co_await until_selected(*p.c, PathKind::relay));
    EXPECT_EQ(must(co_await round_trip(*p.c, "relayed again")), "relayed again");
    world.inet.sh("nft delete table ip f");
    CO_ASSERT_TRUE(co_await until_selected(*p.c, PathKind::direct));

    // Without the relay the direct connection goes on.
    must(co_await server->stop());
    EXPECT_EQ(must(co_await round_trip(*p.c, std::string(200'000, 'd'))).size(), 200'000u);
    EXPECT_EQ(selected_path(*p.c)->kind, PathKind::direct);
    EXPECT_FALSE(p.c->close_reason());
    co_await a.ep->close();
    co_await b.ep->close();
  });
}

// The paths the connection names are the ways that answered, each with the
// round trip measured on it. With every datagram between the NATs dropped,
// the addresses a's endpoint was told for b (b's own, as a control plane
// would pass them on) are dialled and probed but never answer: the relay
// alone is named. Once the way opens, the direct path is named with its
// round trip and the relay with the one it had; when the way breaks again,
// the direct path goes from the list once it stopped answering.
TEST(RelayPath, BehindNatsOnlyPathsThatAnsweredAreNamedWithTheirRoundTrips) {
  NEEDS_ROOT();
  NattedPeers peers(Nat::guarded);
  auto& [world, relay_thread, server, a, b] = peers;
  const std::string drop_between_nats =
      "nft add table ip f && nft add chain ip f pass { type filter hook forward priority 0 \\; } && "
      "nft add rule ip f pass udp dport != " + std::to_string(server->discovery_addr()->port()) + " drop";
  world.inet.sh(drop_between_nats);
  auto named = [](const Connection& conn) {
    std::string out;
    for (const auto& p : conn.paths())
      out += fmt::format("{}{} {} {} us\n", p.selected ? "*" : " ", p.kind == PathKind::relay ? "relay" : "direct",
                         p.remote, p.rtt.count());
    return out;
  };
  run([&](auto) -> Task<void> {
    co_await until_home_relay(*a.ep);
    auto own = b.ep->own_addresses();
    while (own.relay.empty() || own.addresses.size() < 2) own = must(co_await b.ep->next_own_addresses(own.version));
    a.ep->add_addresses(b.ep->id(), own.addresses);
    Pair p;
    p.c = must(co_await a.ep->connect(b.ep->id(), proto));
    p.s = must(co_await b.ep->accept());
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, echo(p.s), boost::asio::detached);
    // Long enough for both sides to learn the other's candidates and probe.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(must(co_await round_trip(*p.c, "relayed")), "relayed");
      co_await sleep_ms(100);
    }
    for (const auto* conn : {p.c.get(), p.s.get()}) {
      const auto paths = conn->paths();
      if (paths.size() != 1) {
        ADD_FAILURE() << "named:\n" << named(*conn);
        co_return;
      }
      EXPECT_TRUE(paths[0].selected);
      EXPECT_EQ(paths[0].kind, PathKind::relay);
      EXPECT_GT(paths[0].rtt.count(), 0) << named(*conn);
    }

    world.inet.sh("nft delete table ip f");
    CO_ASSERT_TRUE(co_await until_selected(*p.c, PathKind::direct));
    EXPECT_EQ(must(co_await round_trip(*p.c, "direct")), "direct");
    {
      const auto paths = p.c->paths();
      if (paths.size() != 2) {
        ADD_FAILURE() << "named:\n" << named(*p.c);
        co_return;
      }
      const auto& direct = paths[0].kind == PathKind::direct ? paths[0] : paths[1];
      const auto& relayed = paths[0].kind == PathKind::relay ? paths[0] : paths[1];
      EXPECT_TRUE(direct.selected);
      EXPECT_EQ(direct.remote.rfind("100.64.2.2:", 0), 0u) << named(*p.c);
      EXPECT_GT(direct.rtt.count(), 0) << named(*p.c);
      EXPECT_FALSE(relayed.selected);
      EXPECT_GT(relayed.rtt.count(), 0) << named(*p.c);
    }

    world.inet.sh(drop_between_nats);
    CO_ASSERT_TRUE(co_await until_selected(*p.c, PathKind::relay));
    bool direct_named = true;
    for (int i = 0; i < 100 && direct_named; ++i) {
      direct_named = false;
      for (const auto& path : p.c->paths()) direct_named = direct_named || path.kind == PathKind::direct;
      if (direct_named) co_await sleep_ms(50);
    }
    EXPECT_FALSE(direct_named) << named(*p.c);
    co_await a.ep->close();
    co_await b.ep->close();
    must(co_await server->stop());
  });
}

TEST(RelayPath, BehindNatsPeersWithTheirOwnHomeRelaysMeetThroughTheirRelaysThenGoDirect) {
  NEEDS_ROOT();
  NatWorld world(Nat::guarded);
  // No way between the NATs at first: only the relays are reachable.
  world.inet.sh(
      "nft add table ip f && nft add chain ip f pass { type filter hook forward priority 0 \\; } && "
      "nft add rule ip f pass iifname ia oifname ib drop && nft add rule ip f pass iifname ib oifname ia drop");
  NsThread relay_thread(world.inet);
  auto ra = relay_thread.call(
      [&] { return must(relay::RelayServer::start(relay_thread.executor(), keyed_config("100.64.1.1"))); });
  auto rb = relay_thread.call(
      [&] { return must(relay::RelayServer::start(relay_thread.executor(), keyed_config("100.64.2.1"))); });
  const auto a_home = keyed(setting_for("100.64.1.1", *ra)), b_home = keyed(setting_for("100.64.2.1", *rb));
  Device a(world.dev_a), b(world.dev_b);
  auto a_opts = with_relay(a_home, SocketAddr::any_v6(0));
  a_opts.relays.push_back(b_home);
  auto b_opts = with_relay(b_home, SocketAddr::any_v6(0));
  b_opts.relays.push_back(a_home);
  bind_in(a, {}, a_opts);
  bind_in(b, {proto}, b_opts);
  run([&](auto) -> Task<void> {
    std::function<void()> open = [&] { world.inet.sh("nft delete table ip f"); };
    co_await meet_through_their_relays(*a.ep, *b.ep, b_home, true, open);
    co_await a.ep->close();
    co_await b.ep->close();
    must(co_await ra->stop());
    must(co_await rb->stop());
  });
}

TEST(RelayPath, BehindNatsThatMapEveryDestinationAnewItStaysOnTheRelay) {
  NEEDS_ROOT();
  NattedPeers peers(Nat::symmetric);
  auto& [world, relay_thread, server, a, b] = peers;
  run([&](auto) -> Task<void> {
    auto p = co_await connect_by_id(*a.ep, *b.ep);
    // Long enough for both sides to learn the other's candidates and probe.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(must(co_await round_trip(*p.c, "still " + std::to_string(i))), "still " + std::to_string(i));
      co_await sleep_ms(100);
    }
    EXPECT_EQ(selected_path(*p.c)->kind, PathKind::relay);
    EXPECT_EQ(selected_path(*p.s)->kind, PathKind::relay);
    co_await a.ep->close();
    co_await b.ep->close();
    must(co_await server->stop());
  });
}

// Behind ordinary Linux routers (masquerade alone) neither end's first
// packets to the other may reach the other's router before the other sent
// anything its way: the router would keep an entry for them and give the
// other's own packets to us a port that ours lets nothing in from. Both by
// id alone, where only the probes go directly, and with the peer's
// addresses known beforehand (as the control plane passes them on), where
// the first flight goes there too.
TEST(RelayPath, BehindOrdinaryRoutersTheConnectionGoesDirectWithinSeconds) {
  NEEDS_ROOT();
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "addresses known" : "by id alone");
    NattedPeers peers(Nat::ordinary);
    auto& [world, relay_thread, server, a, b] = peers;
    run([&](auto) -> Task<void> {
      Pair p;
      if (known) {
        co_await until_home_relay(*a.ep);
        // Its address on the NAT's public side too, as discovered.
        auto own = b.ep->own_addresses();
        while (own.relay.empty() || own.addresses.size() < 2)
          own = must(co_await b.ep->next_own_addresses(own.version));
        a.ep->add_addresses(b.ep->id(), own.addresses);
        p.c = must(co_await a.ep->connect(b.ep->id(), proto));
        p.s = must(co_await b.ep->accept());
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, echo(p.s), boost::asio::detached);
      } else {
        p = co_await connect_by_id(*a.ep, *b.ep);
      }
      // Far above the fraction of a second it takes on a quiet machine.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto direct = [](const Connection& conn) {
        const auto sel = selected_path(conn);
        return sel && sel->kind == PathKind::direct;
      };
      while ((!direct(*p.c) || !direct(*p.s)) && std::chrono::steady_clock::now() < until) co_await sleep_ms(50);
      CO_ASSERT_TRUE(direct(*p.c) && direct(*p.s));
      EXPECT_EQ(selected_path(*p.c)->remote.rfind("100.64.2.2:", 0), 0u) << selected_path(*p.c)->remote;
      EXPECT_EQ(selected_path(*p.s)->remote.rfind("100.64.1.2:", 0), 0u) << selected_path(*p.s)->remote;
      EXPECT_EQ(must(co_await round_trip(*p.c, std::string(200'000, 'd'))).size(), 200'000u);
      if (known) {
        // A second connection's first flight goes in full to the address
        // the first one runs over, whose entries the NATs keep: b's NAT
        // lets its handshake in.
        world.nat_b.sh("nft add table ip seen && nft add chain ip seen in { type filter hook forward priority 0 \\; } "
                       "&& nft add rule ip seen in iifname wan ip saddr 100.64.1.2 @th,64,1 1 counter");
        auto again = must(co_await a.ep->connect(b.ep->id(), proto));
        auto taken = must(co_await b.ep->accept());
        EXPECT_GT(world.nat_b.counted("seen", "in"), 0u);
      }
      co_await a.ep->close();
      co_await b.ep->close();
      must(co_await server->stop());
    });
  }
}

}  // namespace
}  // namespace quorvel::p2p
