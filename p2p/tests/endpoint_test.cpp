#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <numeric>
#include <sstream>
#include <thread>

#include "base/recycled_buffers.hpp"
#include "base/timeout.hpp"
#include "p2p/aes_gcm.hpp"
#include "p2p/bench/path_used.hpp"
#include "p2p/connection_strand.hpp"
#include "p2p/core.hpp"
#include "p2p/datagram_batch.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/incoming_gate.hpp"
#include "p2p/path.hpp"
#include "p2p/probe.hpp"
#include "p2p/tests/harness.hpp"
#include "p2p/tests/junk_initials.hpp"

namespace quorvel::p2p {
namespace {

using testing::CountingSocket;
using testing::loopback_options;
using testing::must;
using testing::run;
using Bytes = std::vector<std::uint8_t>;

const std::string proto_a = "quorvel/test/1";

struct Pair {
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;
};

Pair make_pair(boost::asio::any_io_executor ex, std::vector<std::string> served = {proto_a},
               EndpointOptions server_opts = loopback_options(), EndpointOptions client_opts = loopback_options()) {
  Pair p;
  p.server = must(Endpoint::bind(ex, SecretKey::generate(), std::move(served), server_opts));
  p.client = must(Endpoint::bind(ex, SecretKey::generate(), {}, client_opts));
  p.client->add_addresses(p.server->id(), {p.server->local_addr()});
  return p;
}

Task<void> close_all(Pair& p) {
  co_await p.client->close();
  co_await p.server->close();
}

Task<Bytes> read_to_end(RecvStream& s) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) throw std::runtime_error(n.error().text());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// Echoes every stream of one connection until it ends.
Task<void> echo_streams(std::shared_ptr<Connection> c) {
  for (;;) {
    auto s = co_await c->accept_bi_stream();
    if (!s) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [st = std::move(*s)]() mutable -> Task<void> {
          auto data = co_await read_to_end(*st.recv);
          if (auto sent = co_await write_all(*st.send, data); !sent) co_return;
          (void)co_await st.send->finish();
          (void)co_await st.send->stopped();
        },
        boost::asio::detached);
  }
}

// Echoes every stream of every accepted connection until the endpoint closes.
Task<void> echo_server(std::shared_ptr<Endpoint> ep) {
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, echo_streams(std::move(*conn)), boost::asio::detached);
  }
}

Task<Bytes> round_trip(Connection& c, const Bytes& data) {
  auto s = must(co_await c.open_bi_stream());
  must(co_await write_all(*s.send, data));
  must(co_await s.send->finish());
  co_return co_await read_to_end(*s.recv);
}

TEST(Endpoint, ConnectsByIdAndProtocolBothIdsAuthenticated) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    EXPECT_EQ(conn->remote_id(), p.server->id());
    EXPECT_EQ(incoming->remote_id(), p.client->id());
    EXPECT_EQ(conn->protocol(), proto_a);
    EXPECT_EQ(incoming->protocol(), proto_a);

    boost::asio::co_spawn(ex, [incoming]() -> Task<void> {
      auto s = must(co_await incoming->accept_bi_stream());
      auto data = co_await read_to_end(*s.recv);
      must(co_await write_all(*s.send, data));
      must(co_await s.send->finish());
      (void)co_await s.send->stopped();
    }, boost::asio::detached);
    Bytes hello{'h', 'e', 'l', 'l', 'o'};
    auto echoed = co_await round_trip(*conn, hello);
    EXPECT_EQ(echoed, hello);
    auto paths = conn->paths();
    CO_ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].selected);
    EXPECT_EQ(paths[0].kind, PathKind::direct);
    EXPECT_EQ(paths[0].remote, p.server->local_addr().text());
    co_await close_all(p);
  });
}

// The endpoint's connections as its strand sees them. (The task is named
// and moved: g++ 12 destroys a temporary of an awaited expression twice.)
Task<std::size_t> connections_of(Endpoint& ep) {
  auto count = [core = ep.core()]() -> Task<std::size_t> { co_return core->conns.size(); };
  auto& strand = ep.core()->strand;
  const std::size_t n = co_await boost::asio::co_spawn(strand, std::move(count), boost::asio::use_awaitable);
  co_return n;
}

// A server that proves every direct client's address first: each Initial
// gets a Retry, and the client that comes back with the token connects, in
// large packets on this machine as in ordinary ones; its handshake no
// longer counts once it is done.
TEST(Endpoint, AClientConnectsThroughARetryAndItsHandshakeStopsCounting) {
  for (bool large : {true, false}) {
    SCOPED_TRACE(large ? "large packets" : "ordinary packets");
    run([large](auto ex) -> Task<void> {
      auto p = make_pair(ex);
      p.server->core()->handshakes.set_limits({.retry_from = 0});
      if (!large) p.client->core()->machine_packet_bytes = 0;
      auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
      auto incoming = must(co_await p.server->accept());
      EXPECT_EQ(incoming->remote_id(), p.client->id());
      boost::asio::co_spawn(ex, echo_streams(incoming), boost::asio::detached);
      Bytes hello{'h', 'e', 'l', 'l', 'o'};
      const auto echoed = co_await round_trip(*conn, hello);
      EXPECT_EQ(echoed, hello);
      EXPECT_EQ(conn->stats().max_udp_payload > 1500, large);
      EXPECT_EQ(p.server->core()->handshakes.under_way(), 0u);
      const std::size_t conns = co_await connections_of(*p.server);
      EXPECT_EQ(conns, 1u);
      co_await close_all(p);
    });
  }
}

// Junk Initials (random ids, nothing that decrypts) from one address and
// from several: none of them keeps a connection once it was read, and a
// client connects while they come.
TEST(Endpoint, JunkInitialsKeepNothingAndAClientConnectsMeanwhile) {
  for (const std::vector<std::string>& sources :
       {std::vector<std::string>{"127.0.0.1"}, std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}}) {
    SCOPED_TRACE(sources.size());
    run([&sources](auto ex) -> Task<void> {
      auto p = make_pair(ex);
      std::atomic<bool> stop{false}, done{false};
      std::size_t sent = 0;
      std::thread flood([&, port = p.server->local_addr().port()] {
        sent = testing::send_junk_initials(port, sources, 5'000, stop);
        done = true;
      });
      auto conn = co_await p.client->connect(p.server->id(), proto_a);
      stop = true;
      while (!done) co_await testing::sleep_ms(10);
      flood.join();
      EXPECT_GE(sent, 5'000u);
      EXPECT_TRUE(conn) << conn.error().text();
      auto incoming = co_await p.server->accept();
      EXPECT_TRUE(incoming);
      // What the last of them left goes as soon as the server read it.
      std::size_t left = 0;
      for (int i = 0; i < 500; ++i) {
        left = co_await connections_of(*p.server);
        if (left <= 1) break;
        co_await testing::sleep_ms(10);
      }
      EXPECT_EQ(left, 1u);
      EXPECT_EQ(p.server->core()->handshakes.under_way(), 0u);
      co_await close_all(p);
    });
  }
}

TEST(Handshakes, UnprovenClientsGetARetryPastTheFirstBoundsAndEveryoneWaitsPastTheSecond) {
  HandshakeLimits limits{.retry_from = 3, .retry_from_per_source = 2, .most = 5, .most_per_source = 3};
  Handshakes h(limits);
  const auto at = std::chrono::steady_clock::now();
  const HandshakeSource a = handshake_source(must(SocketAddr::parse("192.0.2.1:1000")));
  const HandshakeSource a_again = handshake_source(must(SocketAddr::parse("192.0.2.1:2000")));
  const HandshakeSource b = handshake_source(must(SocketAddr::parse("192.0.2.2:1000")));
  const HandshakeSource c = handshake_source(must(SocketAddr::parse("[2001:db8:0:1::5]:1000")));
  const HandshakeSource c_other_host = handshake_source(must(SocketAddr::parse("[2001:db8:0:1::9]:1000")));
  EXPECT_EQ(c, c_other_host);
  using V = Handshakes::Verdict;
  struct Step {
    HandshakeSource source;
    bool proven;
    V verdict;
  };
  std::vector<Handshakes::Slot> held;
  for (const Step& step : std::vector<Step>{
           {a, false, V::take},
           {a_again, false, V::take},
           {a, false, V::retry},  // its source's first bound
           {a, true, V::take},    // proven: up to the second
           {a, true, V::drop},    // its source's second bound
           {b, false, V::retry},  // the first bound in all
           {b, true, V::take},
           {c, true, V::take},
           {c_other_host, true, V::drop},  // the second bound in all
       }) {
    Handshakes::Slot slot;
    EXPECT_EQ(h.admit(step.source, step.proven, slot, at), step.verdict) << held.size();
    EXPECT_EQ(bool(slot), step.verdict == V::take);
    if (slot) held.push_back(std::move(slot));
  }
  EXPECT_EQ(h.under_way(), 5u);
  EXPECT_EQ(h.under_way(a), 3u);
  held.front().release();
  held.front().release();  // once only
  EXPECT_EQ(h.under_way(a), 2u);
  held.clear();
  EXPECT_EQ(h.under_way(), 0u);
  // Gone already, a's unproven handshakes still count within their second:
  // Initials that end as soon as they are read get Retries too.
  Handshakes::Slot slot;
  EXPECT_EQ(h.admit(a, false, slot, at + std::chrono::milliseconds(999)), V::retry);
  EXPECT_EQ(h.admit(b, false, slot, at + std::chrono::milliseconds(999)), V::take);
  slot.release();
  EXPECT_EQ(h.admit(a, false, slot, at + std::chrono::seconds(1)), V::take);
}

// A gate that gives out two places: a third client is refused at once,
// before its handshake, and keeps nothing on the server; a place that the
// accepting side lets go lets the next client in.
TEST(Endpoint, AClientTheGateGivesNoPlaceIsRefusedBeforeItsHandshake) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto places = std::make_shared<std::atomic<int>>(2);
    set_incoming_gate(*p.server, [places]() -> std::shared_ptr<void> {
      if (*places == 0) return nullptr;
      --*places;
      return std::shared_ptr<void>(new int(0), [places](void* place) {
        delete static_cast<int*>(place);
        ++*places;
      });
    });
    std::vector<std::shared_ptr<Connection>> accepted;
    for (int i = 0; i < 2; ++i) {
      auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
      accepted.push_back(must(co_await p.server->accept()));
      (void)conn;
    }
    const auto before = std::chrono::steady_clock::now();
    auto refused = co_await p.client->connect(p.server->id(), proto_a);
    CO_ASSERT_FALSE(refused);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3)) << refused.error().text();
    // The server lets the refused client's place go just after its refusal
    // went out, which the client may read first.
    for (int i = 0; i < 100 && p.server->core()->handshakes.under_way() != 0; ++i) co_await testing::sleep_ms(10);
    EXPECT_EQ(p.server->core()->handshakes.under_way(), 0u);
    const std::size_t conns = co_await connections_of(*p.server);
    EXPECT_EQ(conns, 2u) << "nothing kept for the refused client";
    // The accepting side holds a place until it lets it go.
    auto place = take_admission(*accepted[0]);
    EXPECT_TRUE(place);
    EXPECT_FALSE(take_admission(*accepted[0])) << "taken once";
    place.reset();
    auto next = co_await p.client->connect(p.server->id(), proto_a);
    EXPECT_TRUE(next) << next.error().text();
    co_await close_all(p);
  });
}

TEST(Endpoint, ServerPicksAmongOfferedProtocolsAndUnknownOnesFail) {
  const std::vector<std::string> ten{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"};
  struct Case {
    std::vector<std::string> served;
    std::string first;
    std::vector<std::string> more;
    std::string picked;  // empty: the connect fails
  };
  const Case cases[] = {
      {{"quorvel/agent/4/packed", "quorvel/agent/4"},
       "quorvel/agent/4/packed",
       {"quorvel/agent/4"},
       "quorvel/agent/4/packed"},
      {{"quorvel/agent/4"}, "quorvel/agent/4/packed", {"quorvel/agent/4"}, "quorvel/agent/4"},
      {{"b", "a"}, "a", {"b"}, "b"},
      {{"a"}, "x", {}, ""},
      {{"a"}, "x", {"y"}, ""},
      // More names than the TLS library takes at once: every one is served.
      {ten, "p10", {}, "p10"},
      {ten, "p9", {"p1"}, "p1"},
      {ten, "x", {"y"}, ""},
  };
  for (const auto& c : cases) {
    run([&](auto ex) -> Task<void> {
      auto p = make_pair(ex, c.served);
      ConnectOptions opts;
      opts.more_protocols = c.more;
      auto conn = co_await p.client->connect(p.server->id(), c.first, opts);
      if (c.picked.empty()) {
        CO_ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().text().starts_with("handshake failed: ")) << conn.error().text();
      } else {
        CO_ASSERT_TRUE(conn);
        EXPECT_EQ((*conn)->protocol(), c.picked);
      }
      co_await close_all(p);
    });
  }
}

// The first flight goes to every address; the connection then names only
// the one that answered as its way to the peer, with its round trip: a
// dialled address that never answered is no path of it.
TEST(Endpoint, FirstFlightTriesEveryAddressAndTheAnsweringOneIsSelected) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    CountingSocket dead("127.0.0.4");
    auto other = must(Endpoint::bind(ex, SecretKey::generate(), {}, loopback_options()));
    ConnectOptions opts;
    opts.addresses = {dead.addr, p.server->local_addr()};
    auto conn = must(co_await other->connect(p.server->id(), proto_a, opts));
    EXPECT_GT(dead.take(), 0) << "the first flight skipped an address";
    auto paths = conn->paths();
    CO_ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].selected);
    EXPECT_EQ(paths[0].remote, p.server->local_addr().text());
    EXPECT_GT(paths[0].rtt.count(), 0);
    Bytes data(5000, 9);
    auto incoming = must(co_await p.server->accept());
    boost::asio::co_spawn(ex, [incoming]() -> Task<void> {
      auto s = must(co_await incoming->accept_bi_stream());
      auto got = co_await read_to_end(*s.recv);
      must(co_await write_all(*s.send, got));
      must(co_await s.send->finish());
      (void)co_await s.send->stopped();
    }, boost::asio::detached);
    auto echoed = co_await round_trip(*conn, data);
    EXPECT_EQ(echoed, data);
    co_await other->close();
    co_await close_all(p);
  });
}

// The path the connection settles on, waited for up to two seconds.
Task<std::optional<PathInfo>> path_chosen(const Connection& conn) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& path : conn.paths())
      if (path.selected) co_return path;
    co_await testing::sleep_ms(10);
  }
  co_return std::nullopt;
}

// The server is bound to every address and answers from the one its route
// to the client picks (127.0.0.1), not from 127.0.0.2, where the client
// dialled it: the connection settles on the address that answered, and
// sends nothing more to the other address it dialled. In machine packets
// and in the ordinary ones (where no relay gives the connection probes of
// its own).
TEST(Endpoint, AnswersFromAnAddressNotDialledSettleTheConnectionThere) {
  struct Case {
    const char* name;
    bool machine_packets;
  };
  for (const Case& c : {Case{"in machine packets", true}, Case{"in ordinary packets", false}}) {
    SCOPED_TRACE(c.name);
    run([&c](auto ex) -> Task<void> {
      EndpointOptions everywhere;
      everywhere.bind = SocketAddr::any_v6(0);
      auto server = must(Endpoint::bind(ex, SecretKey::generate(), {proto_a}, everywhere));
      boost::asio::co_spawn(ex, echo_server(server), boost::asio::detached);
      auto client = must(Endpoint::bind(ex, SecretKey::generate(), {}, loopback_options()));
      if (!c.machine_packets) client->core()->machine_packet_bytes = 0;
      CountingSocket elsewhere("127.0.0.3");
      const auto port = std::to_string(server->local_addr().port());
      ConnectOptions opts;
      opts.addresses = {must(SocketAddr::parse("127.0.0.2:" + port)), elsewhere.addr};
      auto conn = must(co_await client->connect(server->id(), proto_a, opts));
      const std::optional<PathInfo> chosen = co_await path_chosen(*conn);
      EXPECT_TRUE(chosen.has_value()) << "no path chosen";
      if (chosen) {
        EXPECT_EQ(chosen->kind, PathKind::direct);
        EXPECT_EQ(chosen->remote, "127.0.0.1:" + port);
      }
      (void)elsewhere.take();
      Bytes data(4 << 20);
      std::iota(data.begin(), data.end(), std::uint8_t{0});
      EXPECT_EQ(co_await round_trip(*conn, data), data);
      EXPECT_EQ(elsewhere.take(), 0) << "packets went on to an address that never answered";
      co_await client->close();
      co_await server->close();
    });
  }
}

// A NAT in front of the server that rewrites the source of its answers:
// the client dials `dialled`, the server's answers reach it from
// `answering`, and what the client sends to either goes on to the server
// from one address of the NAT's. Of the sized pings sent to `answering`
// (probes larger than the least size) the first `lose` are lost.
class RewritingNat {
 public:
  RewritingNat(const SocketAddr& server, int lose) : server_(server), lose_(lose) {
    thread_ = std::thread([this] { forward(); });
  }
  ~RewritingNat() {
    stop_ = true;
    thread_.join();
  }
  const SocketAddr& dialled() const { return dialled_.addr; }
  const SocketAddr& answering() const { return answering_.addr; }
  // The datagrams of the client that reached each address since the last call.
  int take_dialled() { return to_dialled_.exchange(0); }
  int take_answering() { return to_answering_.exchange(0); }

 private:
  void forward() {
    std::uint8_t buf[65536];
    sockaddr_storage client{};
    socklen_t client_len = 0;
    while (!stop_) {
      pollfd fds[] = {{dialled_.fd, POLLIN, 0}, {answering_.fd, POLLIN, 0}, {upstream_.fd, POLLIN, 0}};
      if (::poll(fds, 3, 20) <= 0) continue;
      for (const CountingSocket* in : {&dialled_, &answering_}) {
        for (;;) {
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          const auto n = ::recvfrom(in->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          client = from;
          client_len = len;
          ++(in == &dialled_ ? to_dialled_ : to_answering_);
          const std::span<const std::uint8_t> packet(buf, static_cast<std::size_t>(n));
          if (in == &answering_ && probe::is_probe(packet) && packet.size() > least_path_bytes && lose_ > 0) {
            --lose_;
            continue;
          }
          (void)::sendto(upstream_.fd, buf, packet.size(), 0, server_.sa(), server_.len());
        }
      }
      for (;;) {
        const auto n = ::recv(upstream_.fd, buf, sizeof buf, 0);
        if (n < 0) break;
        if (client_len > 0)
          (void)::sendto(answering_.fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                         client_len);
      }
    }
  }

  SocketAddr server_;
  int lose_;
  CountingSocket dialled_{"127.0.0.2"}, answering_{"127.0.0.3"}, upstream_{"127.0.0.1"};
  std::atomic<int> to_dialled_{0}, to_answering_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A datagram that only carries traffic for the library's probes of the path.
const Bytes filler(100, 1);

// Sends fillers for the library's probes to go with until the largest
// datagram the connection sends is larger than `above`, for at most
// `limit`; gives the largest then.
Task<std::size_t> largest_datagram_within(Connection& conn, std::size_t above, std::chrono::milliseconds limit) {
  std::size_t largest = 0;
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(20)) {
    largest = conn.max_datagram_size().value_or(0);
    if (largest > above) break;
    (void)conn.send_datagram(filler);
    co_await testing::sleep_ms(20);
  }
  co_return largest;
}

// Behind a NAT that answers from another address than the one dialled, and
// with no relay: the connection settles on the answering address and sends
// nothing more to the dialled one. There it starts at the least size, and
// its sized pings prove the larger one: at once, or on a later round when
// the first round is lost. A path that loses every round keeps the least
// size and carries a stream whole.
TEST(Endpoint, AConnectionThatSettledOnAnAddressNotDialledLearnsThatPathsSize) {
  struct Case {
    const char* name;
    int lost_sized_pings;
    bool larger;
  };
  for (const Case& c : {Case{"every sized ping arrives", 0, true},
                        Case{"the first round is lost", static_cast<int>(path_sizes.size()) + 1, true},
                        Case{"every round is lost", 1000, false}}) {
    SCOPED_TRACE(c.name);
    run([&c](auto ex) -> Task<void> {
      auto server = must(Endpoint::bind(ex, SecretKey::generate(), {proto_a}, loopback_options()));
      boost::asio::co_spawn(ex, echo_server(server), boost::asio::detached);
      auto client = must(Endpoint::bind(ex, SecretKey::generate(), {}, loopback_options()));
      client->core()->machine_packet_bytes = 0;
      RewritingNat nat(server->local_addr(), c.lost_sized_pings);
      ConnectOptions opts;
      opts.addresses = {nat.dialled()};
      auto conn = must(co_await client->connect(server->id(), proto_a, opts));
      const std::optional<PathInfo> chosen = co_await path_chosen(*conn);
      CO_ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(chosen->remote, nat.answering().text());

      const auto limit = c.larger ? std::chrono::milliseconds(10'000) : std::chrono::milliseconds(2'000);
      const std::size_t largest = co_await largest_datagram_within(*conn, 1280, limit);
      EXPECT_EQ(largest > 1280, c.larger) << largest;
      (void)nat.take_dialled();
      (void)nat.take_answering();
      Bytes data(4 << 20);
      std::iota(data.begin(), data.end(), std::uint8_t{0});
      EXPECT_EQ(co_await round_trip(*conn, data), data);
      EXPECT_EQ(nat.take_dialled(), 0) << "packets went on to the address dialled";
      EXPECT_GT(nat.take_answering(), 1000);
      co_await client->close();
      co_await server->close();
    });
  }
}

TEST(Endpoint, WrongEndpointIdIsRefused) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto other = SecretKey::generate().public_key();
    ConnectOptions opts;
    opts.addresses = {p.server->local_addr()};
    auto conn = co_await p.client->connect(other, proto_a, opts);
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "handshake failed: the peer is " + endpoint_id_text(p.server->id()) +
                                       ", not the endpoint dialled");
    co_await close_all(p);
  });
}

TEST(Endpoint, NoKnownAddressFails) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto other = SecretKey::generate().public_key();
    auto conn = co_await p.client->connect(other, proto_a);
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "no address known for " + endpoint_id_text(other));
    co_await close_all(p);
  });
}

TEST(Endpoint, KeyingMaterialIsEqualOnBothEnds) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    const Bytes ctx(p.client->id().begin(), p.client->id().end());
    auto a = must(conn->export_keying_material(32, "EXPORTER-quorvel-test", ctx));
    auto b = must(incoming->export_keying_material(32, "EXPORTER-quorvel-test", ctx));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, must(conn->export_keying_material(32, "EXPORTER-quorvel-other", ctx)));
    EXPECT_NE(a, must(conn->export_keying_material(32, "EXPORTER-quorvel-test", {})));

    // Another connection between the same two endpoints exports other bytes.
    auto conn2 = must(co_await p.client->connect(p.server->id(), proto_a));
    EXPECT_NE(a, must(conn2->export_keying_material(32, "EXPORTER-quorvel-test", ctx)));
    co_await close_all(p);
  });
}

// What both ends say the handshake settled on is what the endpoint offers
// first: the X25519 group and an AES-GCM cipher.
TEST(Endpoint, BothEndsNameTheGroupAndCipherTheHandshakeSettledOn) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    const auto client = conn->tls_parameters();
    const auto server = incoming->tls_parameters();
    CO_ASSERT_TRUE(client && server);
    EXPECT_EQ(*client, *server);
    EXPECT_EQ(client->group, "X25519");
    EXPECT_TRUE(client->cipher == "AES-128-GCM" || client->cipher == "AES-256-GCM") << client->cipher;
    co_await close_all(p);
  });
}

TEST(Endpoint, CloseCodesAndReasonsArrive) {
  struct Case {
    bool server_closes;
    std::uint64_t code;
    std::string reason;
  };
  const Case cases[] = {{true, 403, "unauthorized"}, {false, 0, "done"}, {true, 4033, "no post-quantum proof"},
                        {false, 429, "too many connections"}};
  for (const auto& c : cases) {
    run([&](auto ex) -> Task<void> {
      auto p = make_pair(ex);
      auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
      auto incoming = must(co_await p.server->accept());
      auto& closer = c.server_closes ? incoming : conn;
      auto& other = c.server_closes ? conn : incoming;
      closer->close(c.code, c.reason);
      CloseReason seen = co_await other->closed();
      const CloseReason expected{CloseReason::Kind::application, c.code, c.reason};
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(seen.text(), "closed by peer: " + c.reason + " (code " + std::to_string(c.code) + ")");
      CloseReason own = co_await closer->closed();
      const CloseReason local{CloseReason::Kind::local, c.code, c.reason};
      EXPECT_EQ(own, local);
      // Operations after the close report it.
      auto s = co_await other->open_bi_stream();
      CO_ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), seen.text());
      co_await close_all(p);
    });
  }
}

// Which way a connection goes, read while it carries a copy (as the
// benchmarks read it), leaves it open.
TEST(Endpoint, ReadingWhichWayAConnectionGoesLeavesItOpen) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    boost::asio::co_spawn(ex, echo_streams(incoming), boost::asio::detached);
    const auto used = co_await bench::path_used(*p.client, p.server->id());
    EXPECT_TRUE(used.direct) << used.text;
    auto s = co_await conn->open_bi_stream();
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    if (s) {
      const Bytes data(1000, 7);
      auto sent = co_await write_all(*s->send, data);
      EXPECT_TRUE(sent.has_value());
      (void)co_await s->send->finish();
      EXPECT_EQ(co_await read_to_end(*s->recv), data);
    }
    EXPECT_FALSE(conn->close_reason());
    co_await close_all(p);
  });
}

TEST(Endpoint, VanishedPeerIsNoticedByIdleTimeout) {
  run([](auto ex) -> Task<void> {
    auto client_opts = loopback_options();
    client_opts.connection.idle_timeout = std::chrono::milliseconds(300);
    auto p = make_pair(ex, {proto_a}, loopback_options(), client_opts);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    // The server's socket goes away without a word, as a machine that lost power.
    auto vanish = [core = p.server->core()]() -> Task<void> {
      core->socket.close();
      co_return;
    };
    co_await boost::asio::co_spawn(p.server->core()->strand, std::move(vanish), boost::asio::use_awaitable);
    auto reason = co_await conn->closed();
    EXPECT_EQ(reason.kind, CloseReason::Kind::timed_out);
    EXPECT_EQ(reason.text(), "timed out");
    co_await close_all(p);
  });
}

// Keep-alives hold an idle connection open whichever end asks for them: the
// client in its connect, or the server in its options for the connections
// it accepts (`accepted` in place of `connection` when set). Without them
// the idle limit ends it.
TEST(Endpoint, KeepAliveHoldsAnIdleConnectionOpen) {
  enum class Asks { client, server_connection, server_accepted, nobody };
  struct Case {
    const char* name;
    Asks asks;
  };
  for (const auto [name, asks] : {Case{"the client", Asks::client}, Case{"the server's connections", Asks::server_connection},
                                  Case{"the server's accepted ones", Asks::server_accepted},
                                  Case{"nobody", Asks::nobody}}) {
    SCOPED_TRACE(name);
    run([asks](auto ex) -> Task<void> {
      const auto every = std::chrono::milliseconds(100);
      auto opts = loopback_options();
      opts.connection.idle_timeout = std::chrono::milliseconds(400);
      auto server_opts = opts;
      if (asks == Asks::server_connection) server_opts.connection.keep_alive = every;
      if (asks == Asks::server_accepted) {
        server_opts.accepted = opts.connection;
        server_opts.accepted->keep_alive = every;
        server_opts.connection.keep_alive = std::chrono::milliseconds(0);
      }
      auto p = make_pair(ex, {proto_a}, server_opts, opts);
      ConnectOptions copts;
      copts.connection = opts.connection;
      if (asks == Asks::client) copts.connection->keep_alive = every;
      auto conn = must(co_await p.client->connect(p.server->id(), proto_a, copts));
      auto incoming = must(co_await p.server->accept());
      co_await testing::sleep_ms(1200);
      EXPECT_EQ(conn->close_reason().has_value(), asks == Asks::nobody);
      EXPECT_EQ(incoming->close_reason().has_value(), asks == Asks::nobody);
      co_await close_all(p);
    });
  }
}

TEST(Endpoint, ThousandStreamsOnOneConnection) {
  run([](auto ex) -> Task<void> {
    auto server_opts = loopback_options();
    server_opts.max_incoming_bidi_streams = 100;  // the client must wait for room, again and again
    auto p = make_pair(ex, {proto_a}, server_opts);
    boost::asio::co_spawn(ex, echo_server(p.server), boost::asio::detached);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    constexpr int streams = 1000;
    auto done = std::make_shared<std::atomic<int>>(0);
    auto good = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < streams; ++i) {
      boost::asio::co_spawn(ex, [conn, i, done, good]() -> Task<void> {
        Bytes data(1000 + i);
        std::iota(data.begin(), data.end(), static_cast<std::uint8_t>(i));
        auto back = co_await round_trip(*conn, data);
        if (back == data) ++*good;
        ++*done;
      }, boost::asio::detached);
    }
    while (*done < streams) co_await testing::sleep_ms(10);
    EXPECT_EQ(*good, streams);
    co_await close_all(p);
  });
}

// Answers that arrive whole, their streams closed before they are read (or
// never read at all): their bytes still give the connection's window back,
// or a long-lived connection would stop carrying after a few windows' worth.
TEST(Endpoint, StreamsReadOnlyAfterTheyClosedKeepTheConnectionsWindowOpen) {
  run([](auto ex) -> Task<void> {
    auto client_opts = loopback_options();
    client_opts.connection_window_bytes = 64 << 10;  // grows to 256 KiB at most
    auto p = make_pair(ex, {proto_a}, loopback_options(), client_opts);
    boost::asio::co_spawn(ex, echo_server(p.server), boost::asio::detached);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    // 64 answers of 32 KiB: eight times the largest window.
    for (int i = 0; i < 64; ++i) {
      Bytes data(32 << 10);
      std::iota(data.begin(), data.end(), static_cast<std::uint8_t>(i));
      auto s = must(co_await conn->open_bi_stream());
      must(co_await write_all(*s.send, data));
      must(co_await s.send->finish());
      const auto id = s.recv->id();
      auto closed = [&] {
        std::lock_guard lock(conn->core()->mu);
        return !conn->core()->streams.contains(id);
      };
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!closed() && std::chrono::steady_clock::now() < limit) co_await testing::sleep_ms(1);
      EXPECT_TRUE(closed()) << "stream " << i << " never closed: its answer no longer fits the window";
      if (!closed()) break;
      // Every third answer is dropped unread.
      if (i % 3 == 2) continue;
      auto back = co_await read_to_end(*s.recv);
      EXPECT_TRUE(back == data) << i;
    }
    co_await close_all(p);
  });
}

// Bytes that arrived on a stream and will never be read, because its reader
// stopped it or let it go, or its writer reset it: their room still goes
// back to the connection, or a connection whose streams end abruptly (a
// forwarded TCP connection that its server reset) stops carrying anything
// after a few windows' worth, its other streams with it.
TEST(Endpoint, UnreadBytesOfAStreamThatEndedAbruptlyKeepTheConnectionsWindowOpen) {
  enum class End { reader_stops, reader_lets_go, writer_resets };
  const std::pair<End, const char*> ends[] = {
      {End::reader_stops, "the reader stops"},
      {End::reader_lets_go, "the reader lets go"},
      {End::writer_resets, "the writer resets, the reader lets go"}};
  for (const auto& [end, name] : ends) {
    SCOPED_TRACE(name);
    run([end](auto ex) -> Task<void> {
      auto server_opts = loopback_options();
      server_opts.connection_window_bytes = 64 << 10;  // grows to 256 KiB at most
      auto p = make_pair(ex, {proto_a}, server_opts);
      auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
      auto incoming = must(co_await p.server->accept());
      const Bytes data(48 << 10, 3);
      auto arrived = [&](std::int64_t id, auto&& enough) {
        std::lock_guard lock(incoming->core()->mu);
        const auto it = incoming->core()->streams.find(id);
        return it != incoming->core()->streams.end() && enough(*it->second);
      };
      auto until = [&](auto&& done) -> Task<bool> {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < limit) co_await testing::sleep_ms(1);
        co_return done();
      };
      // Sixteen streams of 48 KiB left unread: three times the largest window.
      for (int i = 0; i < 16; ++i) {
        auto s = must(co_await conn->open_bi_stream());
        must(co_await write_all(*s.send, data));
        auto r = must(co_await incoming->accept_bi_stream());
        const auto id = r.recv->id();
        const bool full =
            co_await until([&] { return arrived(id, [&](const StreamCore& c) { return c.recv.size() == data.size(); }); });
        if (!full) {
          ADD_FAILURE() << "stream " << i << " never arrived whole: the connection's window is used up";
          co_await close_all(p);
          co_return;
        }
        if (end == End::reader_stops) must(r.recv->stop(5));
        if (end == End::reader_lets_go) r.recv.reset();
        if (end == End::writer_resets) {
          must(s.send->reset(5));
          co_await until([&] { return arrived(id, [](const StreamCore& c) { return c.reset_code.has_value(); }); });
          r.recv.reset();
        }
      }
      // A stream after them still carries.
      auto s = must(co_await conn->open_bi_stream());
      must(co_await write_all(*s.send, data));
      must(co_await s.send->finish());
      auto r = must(co_await incoming->accept_bi_stream());
      auto back = co_await with_timeout(std::chrono::seconds(20), read_to_end(*r.recv));
      EXPECT_TRUE(back && *back == data) << "the last stream did not arrive whole";
      co_await close_all(p);
    });
  }
}

// A connection with a stream window of its own: the peer sends that far
// ahead of the reader and no further, however long the reader waits (the
// endpoint's window would have grown), and every byte still arrives as the
// reader goes on.
TEST(Endpoint, AConnectionsOwnStreamWindowHoldsThePeerThatCloseToTheReader) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    boost::asio::co_spawn(ex, echo_server(p.server), boost::asio::detached);
    Bytes data(2 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (const std::optional<std::uint64_t> window : {std::optional<std::uint64_t>(64 << 10), std::optional<std::uint64_t>()}) {
      ConnectOptions options;
      options.stream_window_bytes = window;
      auto conn = must(co_await p.client->connect(p.server->id(), proto_a, options));
      auto s = must(co_await conn->open_bi_stream());
      must(co_await write_all(*s.send, data));
      must(co_await s.send->finish());
      co_await testing::sleep_ms(500);
      // What arrived while nothing was read, taken at once.
      Bytes first(8 << 20);
      const std::size_t waiting = must(co_await s.recv->read_some(first));
      if (window)
        EXPECT_LE(waiting, *window);
      else
        EXPECT_GT(waiting, 512u << 10) << "the endpoint's own window is large";
      first.resize(waiting);
      auto rest = co_await read_to_end(*s.recv);
      first.insert(first.end(), rest.begin(), rest.end());
      EXPECT_TRUE(first == data);
    }
    co_await close_all(p);
  });
}

TEST(Endpoint, LargeTransferKeepsEveryByte) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    boost::asio::co_spawn(ex, echo_server(p.server), boost::asio::detached);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    Bytes data(24 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    // The echo reads everything before it answers, so this also runs both
    // flow-control windows full.
    auto echoed = co_await round_trip(*conn, data);
    EXPECT_TRUE(echoed == data);
    co_await close_all(p);
  });
}

// A key update that either end starts: both directions go on carrying every
// byte under the next keys. Where the processor runs it, the Handshake and
// 1-RTT packets of both ends are our own AES-128-GCM's.
TEST(Endpoint, AKeyUpdateFromEitherEndKeepsBothDirectionsCarrying) {
  for (bool from_server : {false, true}) {
    SCOPED_TRACE(from_server ? "the server updates" : "the client updates");
    run([from_server](auto ex) -> Task<void> {
      // Packets under wrong keys are dropped unread: a short idle time-out
      // ends such a connection, and the round trip fails, soon.
      EndpointOptions opts = loopback_options();
      opts.connection.idle_timeout = std::chrono::seconds(5);
      auto p = make_pair(ex, {proto_a}, opts, opts);
      auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
      auto served = must(co_await p.server->accept());
      boost::asio::co_spawn(ex, echo_streams(served), boost::asio::detached);
      Bytes data(1 << 20);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
      // The first round trip confirms the handshake at both ends.
      auto before = co_await round_trip(*conn, data);
      EXPECT_TRUE(before == data);
      for (const auto& end : {conn, served}) {
        std::lock_guard lock(end->core()->mu);
        EXPECT_EQ(end->core()->quic->own_packet_protection(), aes_best_path() != AesPath::none);
      }
      {
        const auto& updater = from_server ? served : conn;
        std::lock_guard lock(updater->core()->mu);
        must(updater->core()->quic->update_keys(quic::now()));
      }
      for (int round = 0; round < 3; ++round) {
        auto after = co_await round_trip(*conn, data);
        EXPECT_TRUE(after == data) << "round " << round;
      }
      co_await close_all(p);
    });
  }
}

// Where the kernel does not coalesce received datagrams, a slot still holds
// the largest packet two endpoints of one machine send, and a datagram cut
// short by its slot is not handed on as if it were whole.
TEST(UdpSocket, WithoutCoalescingALargeDatagramArrivesWholeAndACutOneNotAtAll) {
  run([](auto ex) -> Task<void> {
    UdpSocket sock(ex, SocketAddr::loopback_v4(0), 32'000, false);
    must(sock.open());
    UdpSocket sender(ex, SocketAddr::loopback_v4(0));
    must(sender.open());
    Bytes whole(32'000), cut(40'000, 7);
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 31 >> 3);
    const Transmit sends[] = {{cut.data(), cut.size(), 0, sock.local()}, {whole.data(), whole.size(), 0, sock.local()}};
    CO_ASSERT_EQ(must(sender.send(sends)), 2u);
    // Loopback queues both before send() returns: one read takes them.
    Received received;
    co_await sock.readable();
    must(sock.receive(received));
    const auto& got = received.datagrams;
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::equal(got[0].data.begin(), got[0].data.end(), whole.begin(), whole.end()));
    EXPECT_EQ(got[0].from, sender.local());
    sock.close();
    sender.close();
  });
}

// A batch's packets stay where they were received for as long as someone
// holds them: the socket receives into another buffer meanwhile, into its
// own when every shared one is held (their number is bounded), and into a
// shared one again once it is let go.
TEST(UdpSocket, AReceiveBufferIsReceivedIntoAgainOnlyOnceNobodyHoldsIt) {
  run([](auto ex) -> Task<void> {
    UdpSocket sock(ex, SocketAddr::loopback_v4(0));
    must(sock.open());
    UdpSocket sender(ex, SocketAddr::loopback_v4(0));
    must(sender.open());
    auto receive_one = [&](std::uint8_t fill) -> Task<Received> {
      Bytes sent(1000, fill);
      const Transmit t{sent.data(), sent.size(), 0, sock.local()};
      EXPECT_EQ(must(sender.send({&t, 1})), 1u);
      co_await sock.readable();
      Received r;
      must(sock.receive(r));
      EXPECT_EQ(r.datagrams.size(), 1u);
      co_return r;
    };
    auto whole = [](const Received& r, std::uint8_t fill) {
      return r.datagrams.size() == 1 && r.datagrams[0].data.size() == 1000 &&
             std::all_of(r.datagrams[0].data.begin(), r.datagrams[0].data.end(),
                         [&](std::uint8_t b) { return b == fill; });
    };
    const std::size_t shared = UdpSocket::shared_receive_buffers;
    std::vector<Received> held;
    for (std::size_t i = 0; i < shared; ++i) {
      auto receiving = receive_one(static_cast<std::uint8_t>(i));
      held.push_back(co_await std::move(receiving));
      EXPECT_TRUE(held.back().holder) << i;
    }
    // Every shared buffer is held: the next batch is the socket's own.
    auto beyond = receive_one(0xee);
    Received own = co_await std::move(beyond);
    EXPECT_FALSE(own.holder);
    EXPECT_TRUE(whole(own, 0xee));
    // One let go is received into again; the others' packets are untouched.
    const std::uint8_t* freed = held[1].datagrams[0].data.data();
    held[1] = Received{};
    auto again = receive_one(0x77);
    held[1] = co_await std::move(again);
    EXPECT_TRUE(held[1].holder);
    EXPECT_EQ(held[1].datagrams[0].data.data(), freed);
    for (std::size_t i = 0; i < shared; ++i)
      EXPECT_TRUE(whole(held[i], i == 1 ? 0x77 : static_cast<std::uint8_t>(i))) << i;
    sock.close();
    sender.close();
  });
}

// The bytes the kernel holds for the UDP socket on 127.0.0.1:`port` and the
// datagrams it dropped there for want of room.
std::pair<std::uint64_t, std::uint64_t> loopback_udp_queue(std::uint16_t port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, field, last;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != want) continue;
    while (fields >> field) last = field;
    return {std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16), std::stoull(last)};
  }
  return {0, 0};
}

// A burst that comes while the reader is away waits for it in the socket's
// buffer, several MiB of it: past the system's cap on the buffer a program
// asks for (net.core.rmem_max, 208 KiB unless raised), which a program run
// as root lifts.
TEST(UdpSocket, ABurstOfSomeMegabytesWaitsWholeForItsReader) {
  if (geteuid() != 0) GTEST_SKIP() << "only root lifts the system's cap";
  run([](auto ex) -> Task<void> {
    UdpSocket sock(ex, SocketAddr::loopback_v4(0));
    must(sock.open());
    UdpSocket sender(ex, SocketAddr::loopback_v4(0));
    must(sender.open());
    constexpr std::size_t burst = 5000;
    // Sent a round at a time, each landing in the socket before the next
    // goes: the kernel's queue of packets on their way through loopback
    // (1,000 a processor) must not be what drops them on a busy machine.
    constexpr std::size_t round = 250;
    Bytes packet(1400, 1);
    const std::vector<Transmit> sends(round, Transmit{packet.data(), packet.size(), 0, sock.local()});
    std::uint64_t dropped = 0;
    for (std::size_t sent = 0; sent < burst && dropped == 0; sent += round) {
      CO_ASSERT_EQ(must(sender.send(sends)), round);
      for (int i = 0; i < 5000; ++i) {
        const auto [queued, drops] = loopback_udp_queue(sock.local().port());
        dropped = drops;
        if (drops > 0 || queued >= (sent + round) * packet.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(dropped, 0u);
    std::size_t got = 0;
    for (Received batch; must(sock.receive(batch)) || !batch.datagrams.empty();) got += batch.datagrams.size();
    EXPECT_EQ(got, burst);
    sock.close();
    sender.close();
  });
}

// One buffer sent on several streams without a copy each: every peer reads
// it whole between bytes of the stream's own (small ones gather next to
// it), also when a small send buffer takes it a stretch at a time, and the
// streams let go of it once the peer has acknowledged everything.
TEST(Endpoint, ABufferSharedByStreamsArrivesWholeOnEachAndIsLetGoOnceAcknowledged) {
  run([](auto ex) -> Task<void> {
    auto client_opts = loopback_options();
    client_opts.send_buffer_bytes = 64 * 1024;
    auto p = make_pair(ex, {proto_a}, loopback_options(), client_opts);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    constexpr int streams = 3;
    // The peer reads as the bytes come, so that flow control lets the writes go on.
    auto received = std::make_shared<std::vector<Bytes>>();
    boost::asio::co_spawn(ex, [incoming, received]() -> Task<void> {
      for (int i = 0; i < streams; ++i) {
        auto r = co_await incoming->accept_uni();
        if (!r) co_return;
        received->push_back(co_await read_to_end(**r));
      }
    }, boost::asio::detached);
    auto shared = std::make_shared<Bytes>(300'000);
    for (std::size_t i = 0; i < shared->size(); ++i) (*shared)[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const std::shared_ptr<const Bytes> held = shared;
    std::vector<std::unique_ptr<QuicSendStream>> sends;
    std::vector<Bytes> expected;
    for (int i = 0; i < streams; ++i) {
      auto s = must(co_await conn->open_uni());
      const Bytes head(5 + i, static_cast<std::uint8_t>(0xA0 + i)), tail(7, static_cast<std::uint8_t>(0xB0 + i));
      must(co_await write_all(*s, head));
      for (std::size_t at = 0; at < held->size();) {
        auto took = co_await s->write_shared(held, at);
        CO_ASSERT_TRUE(took && *took > 0);
        at += *took;
      }
      must(co_await write_all(*s, tail));
      must(co_await s->finish());
      Bytes whole = head;
      whole.insert(whole.end(), held->begin(), held->end());
      whole.insert(whole.end(), tail.begin(), tail.end());
      expected.push_back(std::move(whole));
      sends.push_back(std::move(s));
    }
    while (received->size() < streams) co_await testing::sleep_ms(10);
    std::sort(expected.begin(), expected.end());
    std::sort(received->begin(), received->end());
    EXPECT_TRUE(*received == expected);
    for (auto& s : sends) {
      auto stop = must(co_await s->stopped());
      EXPECT_EQ(stop, std::nullopt);
    }
    EXPECT_EQ(held.use_count(), 2);  // `shared` and `held` only
    co_await close_all(p);
  });
}

// Taking what a stream received, whole or a bounded stretch at a time, and
// after ordinary reads or not, gives every byte once and in order, however
// the bytes come (at once or a piece between takes), then the end (nothing
// taken) or the peer's reset.
TEST(Endpoint, TakingWhatAStreamReceivedGivesEveryByteOnceInOrderThenItsEnd) {
  struct Case {
    const char* name;
    std::size_t pieces;      // the writer's, each taken before the next is written
    std::size_t read_first;  // bytes of an ordinary read before the takes
    std::size_t max;
    bool reset;
  };
  const Case cases[] = {
      {"whole takes", 1, 0, 4 << 20, false},
      {"whole takes of pieces", 7, 0, 4 << 20, false},
      {"after a read of one byte", 3, 1, 4 << 20, false},
      {"stretches of 1000 bytes", 3, 0, 1000, false},
      {"the peer's reset after the bytes", 3, 0, 4 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](auto ex) -> Task<void> {
      auto p = make_pair(ex);
      auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
      auto incoming = must(co_await p.server->accept());
      Bytes data(700'000);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
      auto send = must(co_await conn->open_uni());
      std::unique_ptr<QuicRecvStream> recv;
      Bytes got(c.read_first);
      std::vector<std::uint8_t> out;
      const std::size_t piece = data.size() / c.pieces + 1;
      std::uint64_t received = incoming->stats().bytes_received;
      for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t end = std::min(data.size(), at + piece);
        must(co_await write_all(*send, std::span<const std::uint8_t>(data).subspan(at, end - at)));
        if (!recv) {
          recv = must(co_await incoming->accept_uni());
          if (c.read_first > 0) must(co_await read_exact(*recv, got));
        }
        // Most of the piece is there before the takes begin (a take then
        // finds bytes at once, without waiting first).
        for (int i = 0; i < 5000 && incoming->stats().bytes_received < received + (end - at); ++i)
          co_await testing::sleep_ms(1);
        received = incoming->stats().bytes_received;
        while (got.size() < end) {
          auto n = co_await recv->read_taking(out, c.max);
          if (!n) ADD_FAILURE() << n.error().text();
          CO_ASSERT_TRUE(n.has_value());
          CO_ASSERT_TRUE(*n > 0);
          EXPECT_LE(*n, c.max);
          CO_ASSERT_EQ(out.size(), *n);
          got.insert(got.end(), out.begin(), out.end());
        }
      }
      EXPECT_TRUE(got == data);
      if (c.reset) {
        must(send->reset(7));
      } else {
        must(co_await send->finish());
      }
      auto last = co_await recv->read_taking(out, c.max);
      if (c.reset) {
        CO_ASSERT_FALSE(last.has_value());
        EXPECT_EQ(last.error().text(), "stream reset by peer (code 7)");
      } else {
        if (!last) ADD_FAILURE() << last.error().text();
        CO_ASSERT_TRUE(last.has_value());
        EXPECT_EQ(*last, 0u);
      }
      EXPECT_TRUE(out.empty());
      co_await close_all(p);
    });
  }
}

// Each connection runs on its own strand: while one connection's work is
// held up (here by a handler that blocks one of the two threads), the
// endpoint still receives, and its other connections answer.
TEST(Endpoint, AHeldUpConnectionHoldsUpNeitherTheOthersNorReceiving) {
  run([](auto ex) -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto p = make_pair(ex);
    auto a = must(co_await p.client->connect(p.server->id(), proto_a));
    auto a_in = must(co_await p.server->accept());
    auto b = must(co_await p.client->connect(p.server->id(), proto_a));
    auto b_in = must(co_await p.server->accept());
    boost::asio::co_spawn(ex, echo_streams(a_in), boost::asio::detached);
    boost::asio::co_spawn(ex, echo_streams(b_in), boost::asio::detached);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(a_in->core()->strand, [released, holding] {
      holding->store(true);
      released.wait();
    });
    for (int i = 0; i < 1000 && !holding->load(); ++i) co_await testing::sleep_ms(10);
    EXPECT_TRUE(holding->load());

    // A's bytes reach the server while its connection is held, and wait.
    const Bytes for_a(256 * 1024, 'a');
    auto a_done = std::make_shared<std::atomic<bool>>(false);
    auto a_echo = std::make_shared<Bytes>();
    boost::asio::co_spawn(ex, [a, for_a, a_done, a_echo]() -> Task<void> {
      *a_echo = co_await round_trip(*a, for_a);
      a_done->store(true);
    }, boost::asio::detached);

    const Bytes for_b{'b', 'y', 'p', 'a', 's', 's'};
    auto b_echo = co_await (round_trip(*b, for_b) || testing::sleep_ms(20'000));
    const bool a_waited = !a_done->load();
    release.set_value();
    CO_ASSERT_EQ(b_echo.index(), 0u);
    EXPECT_EQ(std::get<0>(b_echo), for_b);
    EXPECT_TRUE(a_waited);

    for (int i = 0; i < 2000 && !a_done->load(); ++i) co_await testing::sleep_ms(10);
    CO_ASSERT_TRUE(a_done->load());
    EXPECT_TRUE(*a_echo == for_a);
    co_await close_all(p);
  });
}

// Holds `strand` (one thread of its executor) until `released`: its work
// waits meanwhile.
Task<void> hold_strand(const Strand& strand, std::shared_future<void> released) {
  auto holding = std::make_shared<std::atomic<bool>>(false);
  boost::asio::post(strand, [released, holding] {
    holding->store(true);
    released.wait();
  });
  for (int i = 0; i < 2000 && !holding->load(); ++i) co_await testing::sleep_ms(10);
  EXPECT_TRUE(holding->load());
}

Bytes numbered_datagram(int conn, int n) {
  Bytes d(900);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(conn * 89 + n * 7 + i);
  return d;
}

// One received batch holds packets of several connections, which read them
// where they were received: each gets its own whole, also the one that is
// held up while the socket receives many more batches into its other
// buffers (and into its own once the held one keeps every shared buffer),
// and the others go on receiving meanwhile.
TEST(Endpoint, ABatchSpreadOverConnectionsReachesEachWholeWhileOneOfThemIsHeldUp) {
  // The server on threads of its own, as two of them are held. It outlives
  // the run: a handler of the run's threads may still hold one of its
  // strands as the body ends.
  struct Served {
    boost::asio::io_context io{3};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    Served() {
      for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Served() {
      io.stop();
      for (auto& t : threads) t.join();
    }
  } served;
  run([&served](auto ex) -> Task<void> {
    Pair p;
    p.server = must(Endpoint::bind(served.io.get_executor(), SecretKey::generate(), {proto_a}, loopback_options()));
    p.client = must(Endpoint::bind(ex, SecretKey::generate(), {}, loopback_options()));
    p.client->add_addresses(p.server->id(), {p.server->local_addr()});
    std::vector<std::shared_ptr<Connection>> out, in;
    for (int c = 0; c < 3; ++c) {
      out.push_back(must(co_await p.client->connect(p.server->id(), proto_a)));
      in.push_back(must(co_await p.server->accept()));
    }
    auto read_expecting = [](Connection& conn, int c, int n) -> Task<void> {
      auto reading = conn.read_datagram();
      auto got = must(co_await with_timeout(std::chrono::seconds(20), std::move(reading)));
      EXPECT_TRUE(got == numbered_datagram(c, n)) << "connection " << c << " datagram " << n;
    };

    std::promise<void> let_held, let_endpoint;
    const std::shared_future<void> held_released = let_held.get_future().share();
    const std::shared_future<void> endpoint_released = let_endpoint.get_future().share();
    co_await hold_strand(in[0]->core()->strand, held_released);
    co_await hold_strand(p.server->core()->strand, endpoint_released);
    // What the three send while the endpoint is held waits in its socket,
    // for one receive: on loopback a datagram is there once it was sent.
    constexpr int first = 4;
    std::vector<std::uint64_t> sent_before;
    for (const auto& c : out) sent_before.push_back(c->stats().bytes_sent);
    for (int c = 0; c < 3; ++c)
      for (int n = 0; n < first; ++n) must(out[c]->send_datagram(numbered_datagram(c, n)));
    auto all_sent = [&] {
      for (int c = 0; c < 3; ++c)
        if (out[c]->stats().bytes_sent < sent_before[c] + first * 900) return false;
      return true;
    };
    for (int i = 0; i < 2000 && !all_sent(); ++i) co_await testing::sleep_ms(10);
    EXPECT_TRUE(all_sent());
    let_endpoint.set_value();
    for (int c = 1; c < 3; ++c)
      for (int n = 0; n < first; ++n) co_await read_expecting(*in[c], c, n);

    // A datagram for the held connection in each of the next batches, so
    // that it holds more buffers than the socket shares.
    const int rounds = static_cast<int>(UdpSocket::shared_receive_buffers) + 2;
    for (int r = 0; r < rounds; ++r) {
      auto& arriving = in[0]->core()->arriving_bytes;
      const std::size_t before = arriving.load();
      must(out[0]->send_datagram(numbered_datagram(0, first + r)));
      for (int i = 0; i < 2000 && arriving.load() <= before; ++i) co_await testing::sleep_ms(10);
      for (int c = 1; c < 3; ++c) {
        must(out[c]->send_datagram(numbered_datagram(c, first + r)));
        co_await read_expecting(*in[c], c, first + r);
      }
    }
    let_held.set_value();
    for (int n = 0; n < first + rounds; ++n) co_await read_expecting(*in[0], 0, n);
    co_await close_all(p);
  });
}

// A held-up connection's arrivals stop at their bound, where its packets
// are dropped as by a full socket; the others' packets still come through,
// and once it reads what waited, its count is back to nothing and it
// carries on.
TEST(Endpoint, AHeldUpConnectionsArrivalsStopAtTheirBound) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto a = must(co_await p.client->connect(p.server->id(), proto_a));
    auto a_in = must(co_await p.server->accept());
    auto b = must(co_await p.client->connect(p.server->id(), proto_a));
    auto b_in = must(co_await p.server->accept());
    boost::asio::co_spawn(ex, echo_streams(b_in), boost::asio::detached);
    quic::Cid cid;
    {
      std::lock_guard lock(a_in->core()->mu);
      cid = a_in->core()->cids.front();
    }
    std::promise<void> let_held;
    const std::shared_future<void> held_released = let_held.get_future().share();
    co_await hold_strand(a_in->core()->strand, held_released);

    // Packets to the held connection's id that no key opens, past its bound.
    UdpSocket sender(ex, SocketAddr::loopback_v4(0));
    must(sender.open());
    Bytes junk(1200, 0x5c);
    junk[0] = 0x40;
    std::copy(cid.data.begin(), cid.data.begin() + cid.len, junk.begin() + 1);
    std::vector<Transmit> sends(64, Transmit{junk.data(), junk.size(), 0, p.server->local_addr()});
    auto& arriving = a_in->core()->arriving_bytes;
    std::size_t most = 0;
    // Sent a few at a time, and each time the receive loop has its turn.
    for (int i = 0; i < 4000 && most + junk.size() < max_arriving_bytes; ++i) {
      must(sender.send(sends));
      co_await testing::sleep_ms(1);
      most = std::max(most, arriving.load());
    }
    for (int i = 0; i < 100; ++i) {
      must(sender.send(sends));
      co_await testing::sleep_ms(1);
      most = std::max(most, arriving.load());
    }
    EXPECT_GE(most + junk.size(), max_arriving_bytes);
    EXPECT_LE(most, max_arriving_bytes + junk.size());

    const Bytes for_b{'b', 'y'};
    auto b_echo = co_await round_trip(*b, for_b);
    EXPECT_EQ(b_echo, for_b);
    let_held.set_value();
    for (int i = 0; i < 2000 && arriving.load() > 0; ++i) co_await testing::sleep_ms(10);
    EXPECT_EQ(arriving.load(), 0u);
    const Bytes for_a{'a', 'y'};
    boost::asio::co_spawn(ex, echo_streams(a_in), boost::asio::detached);
    auto a_echo = co_await round_trip(*a, for_a);
    EXPECT_EQ(a_echo, for_a);
    sender.close();
    co_await close_all(p);
  });
}

Task<void> round_trip_into(Connection& c, const Bytes& data, Bytes& out) { out = co_await round_trip(c, data); }

Task<void> read_into(RecvStream& recv, std::optional<Result<std::size_t>>& out) {
  std::vector<std::uint8_t> buf(16);
  out = co_await recv.read_some(buf);
}

// Work started on a connection's own strand reads and writes its streams in
// place: both ends here run there, the bytes all arrive, and a read that
// waits in place still ends when its task is cancelled.
TEST(Endpoint, TasksOnTheConnectionStrandMoveEveryByteAndCanBeCancelled) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    boost::asio::co_spawn(
        ex,
        [server = p.server]() -> Task<void> {
          auto conn = co_await server->accept();
          if (!conn) co_return;
          co_await on_connection_strand(**conn, echo_streams(*conn));
        },
        boost::asio::detached);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    Bytes data(8 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
    Bytes echoed;
    co_await on_connection_strand(*conn, round_trip_into(*conn, data, echoed));
    EXPECT_TRUE(echoed == data);

    auto s = must(co_await conn->open_bi_stream());
    const Bytes one(1, 7);
    must(co_await write_all(*s.send, one));
    std::optional<Result<std::size_t>> read;
    auto waited =
        co_await with_timeout(std::chrono::milliseconds(200), on_connection_strand(*conn, read_into(*s.recv, read)));
    EXPECT_FALSE(waited);
    // The echo answers only at the stream's end, so the read had nothing to
    // return: it was cancelled where it waited.
    EXPECT_FALSE(read && *read);
    co_await close_all(p);
  });
}

Task<void> write_and_send_now(Connection& conn, SendStream& send, const Bytes& data, std::uint64_t& sent_by_then) {
  const auto before = conn.stats().packets_sent;
  must(co_await write_all(send, data));
  send_now(conn);
  sent_by_then = conn.stats().packets_sent - before;
}

// A write from a task on the connection's strand is sent by a flush queued
// behind the strand's other work; send_now() sends it before the task goes
// on (a keystroke, its echo). From another executor it sends soon. Either
// way the peer gets the bytes once.
TEST(Endpoint, SendNowOnTheStrandSendsBeforeTheTaskGoesOn) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    boost::asio::co_spawn(ex, echo_server(p.server), boost::asio::detached);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    for (const bool on_strand : {true, false}) {
      auto s = must(co_await conn->open_bi_stream());
      const Bytes key{'k'};
      if (on_strand) {
        std::uint64_t sent_by_then = 0;
        auto writing = write_and_send_now(*conn, *s.send, key, sent_by_then);
        co_await on_connection_strand(*conn, std::move(writing));
        EXPECT_GE(sent_by_then, 1u);
      } else {
        must(co_await write_all(*s.send, key));
        send_now(*conn);
      }
      must(co_await s.send->finish());
      const Bytes echoed = co_await read_to_end(*s.recv);
      EXPECT_EQ(echoed, key) << (on_strand ? "on the strand" : "from another executor");
    }
    co_await close_all(p);
  });
}

// A caller cancelled from the strand before the work it handed there took
// its first step (a forward whose other direction failed, from a handler on
// the connection's strand) gets "cancelled" back; the cancellation must not
// escape the strand's handler as an exception, which ends the process.
TEST(OnStrand, ACallerCancelledBeforeTheWorkStartsGetsCancelled) {
  boost::asio::io_context io;
  const Strand strand = boost::asio::make_strand(boost::asio::any_io_executor(io.get_executor()));
  boost::asio::cancellation_signal cancel;
  std::optional<Result<int>> got;
  bool body_ran = false;
  auto caller = [&]() -> Task<void> {
    // Queued on the strand ahead of the work that on_strand hands it.
    boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    got = co_await on_strand<int>(strand, [&]() -> Task<Result<int>> {
      body_ran = true;
      co_return 1;
    });
  };
  boost::asio::co_spawn(io, caller(), boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  EXPECT_NO_THROW(io.run());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(body_ran);
}

TEST(Endpoint, UniStreamsResetStopAndStopped) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());

    // Everything read: stopped() says so without a code.
    auto s1 = must(co_await conn->open_uni());
    Bytes data(100'000, 7);
    must(co_await write_all(*s1, data));
    must(co_await s1->finish());
    auto r1 = must(co_await incoming->accept_uni());
    auto got1 = co_await read_to_end(*r1);
    EXPECT_EQ(got1, data);
    auto stop1 = must(co_await s1->stopped());
    EXPECT_EQ(stop1, std::nullopt);

    // A reset reaches the reader with its code.
    auto s2 = must(co_await conn->open_uni());
    must(co_await write_all(*s2, Bytes(10, 1)));
    auto r2 = must(co_await incoming->accept_uni());
    must(s2->reset(9));
    std::uint8_t buf[64];
    Result<std::size_t> got = 0;
    do got = co_await r2->read_some(buf);
    while (got && *got > 0);
    CO_ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "stream reset by peer (code 9)");

    // A reader that stops: the writer learns the code.
    auto s3 = must(co_await conn->open_uni());
    must(co_await write_all(*s3, Bytes(10, 1)));
    auto r3 = must(co_await incoming->accept_uni());
    must(r3->stop(77));
    auto stop3 = must(co_await s3->stopped());
    EXPECT_EQ(stop3, std::optional<std::uint64_t>(77));
    auto w = co_await s3->write_some(Bytes(10, 1));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "stream stopped by peer (code 77)");
    co_await close_all(p);
  });
}

TEST(Endpoint, DatagramsUpToTheCurrentMaximum) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    auto max = conn->max_datagram_size();
    CO_ASSERT_TRUE(max);
    EXPECT_GE(*max, 1100u);
    Bytes big(*max, 3);
    // Datagrams may be lost; on loopback they are not, but keep sending
    // until one arrives rather than count on it.
    boost::asio::co_spawn(ex, [conn, big]() -> Task<void> {
      for (int i = 0; i < 50 && !conn->close_reason(); ++i) {
        (void)conn->send_datagram(big);
        co_await testing::sleep_ms(20);
      }
    }, boost::asio::detached);
    auto got = must(co_await incoming->read_datagram());
    EXPECT_EQ(got, big);
    // The maximum grows while the path's MTU is probed: one byte over the
    // maximum of the moment is refused, unless an acknowledged probe grew
    // it in between (the connection's strand may run on the other thread).
    for (;;) {
      const auto now_max = conn->max_datagram_size();
      CO_ASSERT_TRUE(now_max);
      if (!conn->send_datagram(Bytes(*now_max + 1, 3))) break;
      const auto later = conn->max_datagram_size();
      CO_ASSERT_TRUE(later && *later > *now_max);
    }
    co_await close_all(p);
  });
}

// The path's MTU is probed: on loopback the largest datagram grows past the
// least size of a path, so that a private link's 1,280-byte packet goes in
// one datagram instead of two halves (it stayed at 1,160 bytes while the
// library had no room to write its probes in).
TEST(Endpoint, TheLargestDatagramGrowsWithTheProbedPath) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    std::size_t largest = 0;
    for (int i = 0; i < 500 && largest <= 1280; ++i) {
      (void)conn->send_datagram(Bytes(100, 1));
      co_await testing::sleep_ms(20);
      largest = conn->max_datagram_size().value_or(0);
    }
    EXPECT_GT(largest, 1280u);
    EXPECT_GT(conn->stats().max_udp_payload, 1280u);
    co_await close_all(p);
  });
}

// Datagrams handed over at the largest size of the moment, when the path
// under the connection then turns out smaller (it moved), can never go: they
// are dropped and counted, and those behind them in line go on, as does a
// stream. The hand-over and the smaller path run in one turn on the
// connection's strand, so that the write the hand-over asks for comes only
// after both.
TEST(Endpoint, DatagramsThatNoLongerFitThePathAreDroppedAndTheLineGoesOn) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    const std::size_t max = conn->max_datagram_size().value_or(0);
    CO_ASSERT_TRUE(max > 1000);
    constexpr int rounds = 5;
    auto hand_over = [conn, max]() -> Task<void> {
      for (int i = 0; i < rounds; ++i) {
        must(send_owned_datagram(*conn, {}, Bytes(max, 0xbb)));
        must(send_owned_datagram(*conn, {}, Bytes(100, static_cast<std::uint8_t>(i))));
      }
      {
        std::lock_guard lock(conn->core()->mu);
        conn->core()->quic->limit_path(least_path_bytes);
      }
      co_return;
    };
    auto handing = hand_over();
    co_await on_connection_strand(*conn, std::move(handing));
    for (int i = 0; i < rounds; ++i) {
      auto reading = incoming->read_datagram();
      auto got = must(co_await with_timeout(std::chrono::seconds(20), std::move(reading)));
      CO_ASSERT_EQ(got, Bytes(100, static_cast<std::uint8_t>(i)));
    }
    EXPECT_EQ(conn->stats().datagrams_too_large, std::uint64_t{rounds});
    EXPECT_LT(conn->max_datagram_size().value_or(0), least_path_bytes);
    auto bi = must(co_await conn->open_bi());
    must(co_await write_all(*bi.send, Bytes(100'000, 5)));
    must(co_await bi.send->finish());
    auto back = must(co_await incoming->accept_bi());
    const Bytes arrived = co_await read_to_end(*back.recv);
    EXPECT_EQ(arrived, Bytes(100'000, 5));
    co_await close_all(p);
  });
}

// A burst larger than the congestion window: the datagrams the window holds
// back wait for acknowledgements instead of being thrown away, so on a
// lossless path every one arrives, in order. The larger bursts are one and
// two of those the tunnel's pipe hands a private link at once (two when a
// late turn let them wait in the pipe); their receiver keeps room for all,
// so that only the sender's bound is tried.
TEST(Endpoint, ABurstOfDatagramsBeyondTheCongestionWindowArrivesWhole) {
  struct Case {
    int burst;
    std::size_t received_queue;
  };
  for (const Case c : {Case{200, EndpointOptions{}.datagram_queue}, Case{1000, 2048}, Case{2000, 4096}}) {
    SCOPED_TRACE(c.burst);
    run([c](auto ex) -> Task<void> {
      auto server_opts = loopback_options();
      server_opts.datagram_queue = c.received_queue;
      auto p = make_pair(ex, {proto_a}, server_opts);
      auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
      auto incoming = must(co_await p.server->accept());
      auto max = conn->max_datagram_size();
      CO_ASSERT_TRUE(max);
      for (int i = 0; i < c.burst; ++i) {
        Bytes d(*max, static_cast<std::uint8_t>(i));
        must(conn->send_datagram(d));
      }
      for (int i = 0; i < c.burst; ++i) {
        auto got = must(co_await with_timeout(std::chrono::seconds(20), incoming->read_datagram()));
        CO_ASSERT_EQ(got.size(), *max);
        CO_ASSERT_EQ(got[0], static_cast<std::uint8_t>(i));
      }
      co_await close_all(p);
    });
  }
}

// A long batch of arrivals goes on to the connection's reader in pieces: a
// reader on a thread of its own has the first datagrams of a burst while the
// connection is still reading the batch, not only once the batch is done.
TEST(Endpoint, AReaderHasTheFirstDatagramsOfALongBatchBeforeItsEnd) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    boost::asio::io_context reading;
    auto first = std::make_shared<std::promise<std::size_t>>();
    std::shared_future<std::size_t> first_read = first->get_future().share();
    boost::asio::co_spawn(reading, [incoming, first]() -> Task<void> {
      std::vector<std::vector<std::uint8_t>> got;
      auto read = co_await read_datagrams(*incoming, got);
      first->set_value(read ? got.size() : 0);
    }, boost::asio::detached);
    std::thread reader([&] { reading.run(); });
    auto core = incoming->core();
    for (int i = 0; i < 2000 && core->datagrams_ready.waiting() == 0; ++i) co_await testing::sleep_ms(10);
    CO_ASSERT_EQ(core->datagrams_ready.waiting(), 1u);

    // One batch of 64 datagrams on the connection's strand, as a receive
    // round of a burst is read; it stays open until the reader had some (at
    // most 20 seconds, for the failure).
    struct Seen {
      std::atomic<bool> done{false};
      std::optional<std::size_t> before_end;
    };
    auto seen = std::make_shared<Seen>();
    boost::asio::post(core->strand, [core, first_read, seen] {
      core->reading_arrivals = true;
      for (std::uint8_t i = 0; i < 64; ++i) core->on_datagram(Bytes(100, i));
      if (first_read.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
        seen->before_end = first_read.get();
      core->on_arrivals(Arrivals{core, {}, {}});
      seen->done = true;
    });
    for (int i = 0; i < 3000 && !seen->done.load(); ++i) co_await testing::sleep_ms(10);
    reader.join();
    CO_ASSERT_TRUE(seen->done.load());
    CO_ASSERT_TRUE(seen->before_end.has_value());
    EXPECT_GE(*seen->before_end, 16u);
    co_await close_all(p);
  });
}

// A datagram handed over as a header and a buffer of the sender's arrives
// as the one datagram of both, in order with the others (an empty one as
// well); the header counts
// towards the largest datagram, and a header over its bound is refused.
TEST(Endpoint, ADatagramOfAHeaderAndABodyArrivesAsOne) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    auto max = conn->max_datagram_size();
    CO_ASSERT_TRUE(max);
    struct Case {
      std::size_t head;
      std::size_t body;
    };
    std::vector<Case> cases;
    for (std::size_t head = 0; head <= max_datagram_head; ++head) {
      cases.push_back({head, 1});
      cases.push_back({head, 1280 - head});
      cases.push_back({head, *max - head});
    }
    cases.push_back({max_datagram_head, 0});
    // An empty one is a datagram too, and holds none of the others back.
    cases.push_back({0, 0});
    std::vector<Bytes> sent;
    for (int round = 0; round < 20; ++round) {
      for (const Case c : cases) {
        Bytes head(c.head), body(c.body);
        for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(0xa0 + i);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(sent.size() + i);
        Bytes whole = head;
        whole.insert(whole.end(), body.begin(), body.end());
        must(send_owned_datagram(*conn, head, std::move(body)));
        sent.push_back(std::move(whole));
      }
    }
    EXPECT_FALSE(send_owned_datagram(*conn, Bytes(2), Bytes(*max - 1)));
    EXPECT_FALSE(send_owned_datagram(*conn, Bytes(max_datagram_head + 1), Bytes(10)));
    for (const auto& want : sent) {
      auto reading = incoming->read_datagram();
      auto got = must(co_await with_timeout(std::chrono::seconds(20), std::move(reading)));
      CO_ASSERT_EQ(got, want);
    }
    co_await close_all(p);
  });
}

// A sender on a thread of its own (a private link's packet work) hands
// datagrams over in bursts (DatagramBurst), many times round the
// connection's ring: they arrive whole and in order, and the buffers the
// connection sent go back to that thread's kept ones, for it to reuse
// instead of making new ones. This sender makes a new buffer for each
// datagram and takes none of its kept ones, so that what it keeps counts
// only what came back.
TEST(Endpoint, DatagramsHandedOverFromAnotherThreadArriveInOrderAndTheirBuffersComeBack) {
  run([](auto ex) -> Task<void> {
    auto server_opts = loopback_options();
    server_opts.datagram_queue = 4096;
    auto p = make_pair(ex, {proto_a}, server_opts);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    auto max = conn->max_datagram_size();
    CO_ASSERT_TRUE(max);
    constexpr int bursts = 6, burst = 400;
    std::atomic<int> arrived{0};
    std::size_t kept_after = 0;
    const std::uint8_t head[1] = {0x5a};
    std::thread sender([&] {
      for (int b = 0; b < bursts; ++b) {
        DatagramBurst held;
        for (int i = 0; i < burst; ++i) {
          const int n = b * burst + i;
          Bytes body;
          body.reserve(recycled_buffer_bytes);
          body.assign(1200 - (n % 3), static_cast<std::uint8_t>(n));
          body[1] = static_cast<std::uint8_t>(n >> 8);
          EXPECT_TRUE(held.hold(*conn, head, std::move(body)));
        }
        held.release();
        while (arrived.load() < (b + 1) * burst) std::this_thread::yield();
      }
      // Every one was sent: the next hand-over takes the last of them back
      // into this thread's kept ones.
      EXPECT_TRUE(send_owned_datagram(*conn, head, Bytes(10)));
      kept_after = kept_recycled_buffers();
    });
    for (int n = 0; n < bursts * burst; ++n) {
      auto reading = incoming->read_datagram();
      auto got = must(co_await with_timeout(std::chrono::seconds(20), std::move(reading)));
      CO_ASSERT_EQ(got.size(), 1201u - (n % 3));
      EXPECT_EQ(got[0], 0x5a);
      EXPECT_EQ(got[1], static_cast<std::uint8_t>(n));
      EXPECT_EQ(got[2], static_cast<std::uint8_t>(n >> 8));
      ++arrived;
    }
    sender.join();
    EXPECT_GE(kept_after, static_cast<std::size_t>(burst));
    co_await close_all(p);
  });
}

// Answers on the server's connection: datagrams handed over in bursts of 1
// to 8 from threads of their own, each numbered in the order of its thread,
// a burst whenever fewer than `ahead` of all wait for the client's reader,
// for as long as `handing` says. Each burst is written by its thread itself
// when the connection is free at that moment, else by the connection's
// strand, or by another thread that writes what was handed so far.
struct Answerers {
  static constexpr std::size_t most = 2;
  std::atomic<int> handed{0};
  std::atomic<int> arrived{0};
  std::atomic<bool> handing{true};
  std::vector<std::thread> threads;

  void start(std::shared_ptr<Connection> conn, std::size_t count, int ahead) {
    for (std::size_t t = 0; t < count; ++t) {
      threads.emplace_back([this, conn, ahead, t] {
        std::uint32_t n = 0;
        for (int b = 0; handing; ++b) {
          if (handed - arrived > ahead) {
            std::this_thread::yield();
            continue;
          }
          DatagramBurst burst;
          for (int i = 0; i < 1 + b % 8; ++i) {
            Bytes d(40 + b % 100);
            d[0] = static_cast<std::uint8_t>(t);
            std::memcpy(d.data() + 1, &n, sizeof n);
            if (!burst.hold(*conn, {}, std::move(d))) continue;
            ++n;
            ++handed;
          }
          burst.release();
        }
      });
    }
  }
  void stop() {
    handing = false;
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// Whether d is the next answer of its thread (counted in next).
bool next_answer(const Bytes& d, std::array<std::uint32_t, Answerers::most>& next) {
  std::uint32_t n = 0;
  if (d.size() < 1 + sizeof n || d[0] >= next.size()) return false;
  std::memcpy(&n, d.data() + 1, sizeof n);
  return n == next[d[0]]++;
}

// The client keeps the server's connection reading a flow of datagrams (a
// thread of its own, as fast as its line takes them) while two threads hand
// the server's answers over: every answer arrives, once, in the order of its
// thread, whoever wrote it, and the answering threads wrote some themselves.
TEST(Endpoint, AnswersHandedOverWhileTheConnectionReadsAFlowArriveAllInOrderOnce) {
  run([](auto ex) -> Task<void> {
    auto opts = loopback_options();
    opts.datagram_queue = 4096;
    auto p = make_pair(ex, {proto_a}, opts, opts);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    std::atomic<bool> flowing{true};
    std::thread flow([&] {
      for (std::uint8_t n = 0; flowing; ++n) {
        if (conn->datagram_send_room() < 1200) {
          std::this_thread::yield();
          continue;
        }
        (void)send_owned_datagram(*conn, Bytes(1200, n));
      }
    });
    Answerers answers;
    answers.start(incoming, 2, 512);
    constexpr int wanted = 8000;
    std::array<std::uint32_t, Answerers::most> next{};
    int got_in_order = 0;
    for (; got_in_order < wanted; ++got_in_order) {
      auto reading = conn->read_datagram();
      auto got = co_await with_timeout(std::chrono::seconds(20), std::move(reading));
      if (!got || !next_answer(*got, next)) break;
      ++answers.arrived;
    }
    answers.stop();
    flowing = false;
    flow.join();
    EXPECT_EQ(got_in_order, wanted);
    const auto core = incoming->core();
    EXPECT_GT(core->sender_writes.load(), 0u);
    const std::uint64_t received = [&] {
      std::lock_guard lock(core->mu);
      return core->packets_received;
    }();
    EXPECT_GT(received, std::uint64_t{wanted});
    co_await close_all(p);
  });
}

// The server closes its connection while answers go on being handed over:
// what the client got came in order and once, the close follows it, and
// nothing of the connection is written once it is closed, however much the
// answering thread tries to hand over afterwards.
TEST(Endpoint, AnswersHandedOverAsTheConnectionClosesAreNotWrittenAfterIt) {
  run([](auto ex) -> Task<void> {
    auto opts = loopback_options();
    opts.datagram_queue = 4096;
    auto p = make_pair(ex, {proto_a}, opts, opts);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    Answerers answers;
    answers.start(incoming, 1, 256);
    std::array<std::uint32_t, Answerers::most> next{};
    bool in_order = true;
    for (int i = 0; i < 1000 && in_order; ++i) {
      auto reading = conn->read_datagram();
      auto got = co_await with_timeout(std::chrono::seconds(20), std::move(reading));
      in_order = got && next_answer(*got, next);
      ++answers.arrived;
    }
    incoming->close(7, "enough");
    auto closing = incoming->closed();
    (void)co_await with_timeout(std::chrono::seconds(20), std::move(closing));
    const auto core = incoming->core();
    auto written = [&] {
      std::lock_guard lock(core->mu);
      return core->packets_sent;
    };
    const std::uint64_t at_close = written();
    const int handed_at_close = answers.handed;
    // What was handed before the close and sent is read on in order, then
    // the client's reads end with the server's close.
    while (in_order) {
      auto reading = conn->read_datagram();
      auto got = co_await with_timeout(std::chrono::seconds(20), std::move(reading));
      if (!got) break;
      in_order = next_answer(*got, next);
      ++answers.arrived;
    }
    answers.stop();
    EXPECT_TRUE(in_order) << next[0];
    EXPECT_LE(next[0], static_cast<std::uint32_t>(handed_at_close));
    auto reason = conn->close_reason();
    CO_ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, 7u);
    EXPECT_EQ(written(), at_close);
    EXPECT_EQ(answers.handed.load(), handed_at_close);
    co_await close_all(p);
  });
}

// What a sender may hand over without a drop: the line's free places, each
// of the largest datagram's size. Datagrams handed over hold places until a
// write takes them; a closed connection has none. Asked on the connection's
// strand, so that no write comes between the hand-over and the question.
TEST(Endpoint, TheDatagramSendRoomCountsWhatWaitsAndIsNoneOnceClosed) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    must(conn->send_datagram(Bytes(10, 1)));
    auto first = incoming->read_datagram();
    (void)must(co_await with_timeout(std::chrono::seconds(20), std::move(first)));
    constexpr std::size_t held = 16;
    std::size_t max = 0, empty_line = 0, with_held = 0, after_write = 0, closed = 0;
    auto hand_over = [&]() -> Task<void> {
      max = conn->max_datagram_size().value_or(0);
      empty_line = conn->datagram_send_room();
      for (std::size_t i = 0; i < held; ++i)
        must(send_owned_datagram(*conn, {}, Bytes(100, static_cast<std::uint8_t>(i))));
      with_held = conn->datagram_send_room();
      co_return;
    };
    auto handing = hand_over();
    co_await on_connection_strand(*conn, std::move(handing));
    for (std::size_t i = 0; i < held; ++i) {
      auto reading = incoming->read_datagram();
      auto got = must(co_await with_timeout(std::chrono::seconds(20), std::move(reading)));
      CO_ASSERT_EQ(got, Bytes(100, static_cast<std::uint8_t>(i)));
    }
    auto ask = [&](std::size_t& room) -> Task<void> {
      room = conn->datagram_send_room();
      co_return;
    };
    auto asking = ask(after_write);
    co_await on_connection_strand(*conn, std::move(asking));
    conn->close(0, "done");
    (void)co_await conn->closed();
    closed = conn->datagram_send_room();
    CO_ASSERT_TRUE(max > 0);
    EXPECT_GT(empty_line, held * max);
    EXPECT_EQ(empty_line % max, 0u);
    EXPECT_EQ(with_held, empty_line - held * max);
    EXPECT_EQ(after_write, empty_line);
    EXPECT_EQ(closed, 0u);
    co_await close_all(p);
  });
}

// A sender that hands over more than the line holds between two writes
// moves what it handed into the line itself: the room is then none, until a
// write takes some.
TEST(Endpoint, TheDatagramSendRoomIsNoneOnceASenderFilledTheLineBetweenWrites) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    must(conn->send_datagram(Bytes(10, 1)));
    auto first = incoming->read_datagram();
    (void)must(co_await with_timeout(std::chrono::seconds(20), std::move(first)));
    std::size_t empty_line = 0, filled = 0;
    auto fill = [&]() -> Task<void> {
      const std::size_t max = conn->max_datagram_size().value_or(0);
      empty_line = conn->datagram_send_room();
      if (max == 0) co_return;
      const std::size_t places = empty_line / max;
      for (std::size_t i = 0; i <= places; ++i) must(send_owned_datagram(*conn, {}, Bytes(100, 2)));
      filled = conn->datagram_send_room();
    };
    auto filling = fill();
    co_await on_connection_strand(*conn, std::move(filling));
    CO_ASSERT_TRUE(empty_line > 0);
    EXPECT_EQ(filled, 0u);
    co_await close_all(p);
  });
}

// Bursts handed over whole (DatagramBurst) into a line with room for less
// than both: the line takes them in order, across the bursts, until its
// bound; there the oldest go, as many as it was over, and the newest are
// sent in order. The room counts each burst once it is released. Handed
// over on the connection's strand, so that no write comes between.
TEST(Endpoint, BurstsIntoANearlyFullLineKeepTheNewestInOrder) {
  run([](auto ex) -> Task<void> {
    auto server_opts = loopback_options();
    server_opts.datagram_queue = 4096;
    auto p = make_pair(ex, {proto_a}, server_opts);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    must(conn->send_datagram(Bytes(10, 1)));
    auto first = incoming->read_datagram();
    (void)must(co_await with_timeout(std::chrono::seconds(20), std::move(first)));
    constexpr std::size_t over = 100, left_after_first = 50;
    const std::uint8_t head[1] = {0x5a};
    std::size_t max = 0, places = 0, held_room = 0, after_first = 0, after_second = 0;
    auto hand_over = [&]() -> Task<void> {
      max = conn->max_datagram_size().value_or(0);
      if (max == 0) co_return;
      places = conn->datagram_send_room() / max;
      std::size_t n = 0;
      auto hold = [&](DatagramBurst& burst) {
        Bytes body(100, 0);
        body[0] = static_cast<std::uint8_t>(n);
        body[1] = static_cast<std::uint8_t>(n >> 8);
        ++n;
        must(burst.hold(*conn, head, std::move(body)));
      };
      DatagramBurst burst;
      for (std::size_t i = 0; i < places - left_after_first; ++i) hold(burst);
      held_room = conn->datagram_send_room();
      burst.release();
      after_first = conn->datagram_send_room();
      for (std::size_t i = 0; i < left_after_first + over; ++i) hold(burst);
      burst.release();
      after_second = conn->datagram_send_room();
    };
    auto handing = hand_over();
    co_await on_connection_strand(*conn, std::move(handing));
    CO_ASSERT_TRUE(places > left_after_first);
    EXPECT_EQ(held_room, places * max);
    EXPECT_EQ(after_first, left_after_first * max);
    EXPECT_EQ(after_second, 0u);
    for (std::size_t i = 0; i < places; ++i) {
      auto reading = incoming->read_datagram();
      auto got = must(co_await with_timeout(std::chrono::seconds(20), std::move(reading)));
      const std::size_t n = over + i;
      CO_ASSERT_EQ(got.size(), 101u);
      CO_ASSERT_EQ(got[0], 0x5a);
      CO_ASSERT_EQ(got[1] | (got[2] << 8), static_cast<int>(n));
    }
    // Nothing of the dropped ones follows.
    must(conn->send_datagram(Bytes(10, 7)));
    auto last = incoming->read_datagram();
    EXPECT_EQ(must(co_await with_timeout(std::chrono::seconds(20), std::move(last))), Bytes(10, 7));
    co_await close_all(p);
  });
}

// A connection that ends while a sender on another thread is in the middle
// of a burst: the sender's next datagrams are refused with the
// connection's error, its release does nothing harmful, and the reader
// ends.
TEST(Endpoint, AConnectionThatEndsMidBurstRefusesTheRest) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    std::atomic<bool> started{false};
    std::string refused;
    std::thread sender([&] {
      DatagramBurst burst;
      // Bounded, so that a connection that never refuses fails the test
      // instead of hanging it.
      for (std::size_t n = 0; n < 5'000'000; ++n) {
        auto held = burst.hold(*conn, {}, Bytes(1000, static_cast<std::uint8_t>(n)));
        if (n % 50 == 49) burst.release();
        if (n == 100) started = true;
        if (!held) {
          refused = held.error().text();
          break;
        }
      }
      burst.release();
    });
    while (!started.load()) co_await testing::sleep_ms(1);
    conn->close(0, "gone");
    for (;;) {
      auto reading = incoming->read_datagram();
      auto got = co_await with_timeout(std::chrono::seconds(20), std::move(reading));
      if (!got) break;
    }
    sender.join();
    EXPECT_NE(refused.find("closed locally"), std::string::npos) << refused;
    EXPECT_FALSE(conn->send_datagram(Bytes(10)));
    co_await close_all(p);
  });
}

TEST(Endpoint, ClosingTheEndpointEndsConnectionsAndAccept) {
  run([](auto ex) -> Task<void> {
    auto p = make_pair(ex);
    auto conn = must(co_await p.client->connect(p.server->id(), proto_a));
    auto incoming = must(co_await p.server->accept());
    co_await p.server->close();
    EXPECT_TRUE(p.server->is_closed());
    auto reason = co_await conn->closed();
    const CloseReason expected{CloseReason::Kind::application, 0, "endpoint closed"};
    EXPECT_EQ(reason, expected);
    auto more = co_await p.server->accept();
    CO_ASSERT_FALSE(more);
    EXPECT_EQ(more.error().text(), "endpoint closed");
    co_await p.client->close();
  });
}

TEST(Endpoint, BindFailureNamesTheAddress) {
  run([](auto ex) -> Task<void> {
    auto first = must(Endpoint::bind(ex, SecretKey::generate(), {proto_a}, loopback_options()));
    auto opts = loopback_options();
    opts.bind = first->local_addr();
    auto second = Endpoint::bind(ex, SecretKey::generate(), {proto_a}, opts);
    CO_ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "binding " + opts.bind.text() + ": Address already in use");
    co_await first->close();
  });
}

// Bound to every address, the endpoint offers its interfaces' addresses
// but loopback's, which would lead a peer to itself (the machine's other
// interfaces are tried in namespaces, relay_path_test.cpp). Bound to
// loopback, that is all it has.
TEST(Endpoint, OwnAddressesCarryTheBoundPortAndLoopbackOnlyWhenBoundThere) {
  run([](auto ex) -> Task<void> {
    EndpointOptions opts;  // every address, both families
    auto ep = must(Endpoint::bind(ex, SecretKey::generate(), {}, opts));
    auto own = ep->own_addresses();
    EXPECT_GE(own.version, 1u);
    for (const auto& a : own.addresses) {
      EXPECT_EQ(a.port(), ep->local_addr().port());
      const auto ip = a.ip();
      EXPECT_FALSE(ip.is_v4() ? ip.v4_octets()[0] == 127 : a.text().starts_with("[::1]")) << a.text();
    }
    auto on_loopback = must(Endpoint::bind(ex, SecretKey::generate(), {}, loopback_options()));
    EXPECT_EQ(on_loopback->own_addresses().addresses, std::vector<SocketAddr>{on_loopback->local_addr()});
    co_await ep->close();
    co_await on_loopback->close();
  });
}

}  // namespace
}  // namespace quorvel::p2p
