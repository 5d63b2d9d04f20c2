// The halves of live connections between real endpoints on loopback: how a
// connection's half and paths are read, tracking and its watcher, reporting
// switched by the writers' wishes, reports asked again by party, and the
// report rate.

#include "mesh/halves.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/tests/temp_dir.hpp"
#include "base/timeout.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/connection_half.hpp"
#include "control/world/world.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh {
namespace {

using p2p::testing::must;

// Bounds waits on the real clock, so that a connection or a half that does not come fails the test
// instead of hanging it. It is no time under test.
constexpr auto hang_guard = std::chrono::seconds(30);

// The watchers sleep on after a body: it runs with the test world's run,
// which ends with the body.
using quorvel::testing::run;

// Dials the peer's local address directly, so the two endpoints need no lookup to find each other.
// The protocol name has to be one that bind_endpoint offers.
Task<std::shared_ptr<p2p::Connection>> connect(p2p::Endpoint& from, p2p::Endpoint& to) {
  p2p::ConnectOptions options;
  options.addresses = {to.local_addr()};
  auto connecting = from.connect(to.id(), "test/1", options);
  auto conn = co_await with_timeout(real_clock(), hang_guard, std::move(connecting));
  co_return must(std::move(conn));
}

// Accepts every connection and keeps it until the endpoint closes.
Task<void> accept_all(std::shared_ptr<p2p::Endpoint> ep,
                      std::shared_ptr<std::vector<std::shared_ptr<p2p::Connection>>> kept) {
  // A failed accept is the way out of the loop. The endpoint and the list are shared pointers
  // taken by value, because the tests start this coroutine detached and it must not depend on
  // their locals.
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) co_return;
    kept->push_back(std::move(*conn));
  }
}

std::shared_ptr<p2p::Endpoint> bind_endpoint(boost::asio::any_io_executor ex) {
  return must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {"test/1"}, p2p::testing::loopback_options()));
}

// Only the sampling interval is shortened. The other settings keep their defaults, so the limit of
// thirty halves in sixty seconds also holds for the tests that use these settings.
HalvesSettings quick() {
  HalvesSettings s;
  s.sampling = std::chrono::milliseconds(50);
  return s;
}

// The next half the registry gives, within the guard.
Task<std::optional<proto::Half>> next_half(HalvesRegistry& registry) {
  // Picking a half does not wait for one, so this polls. The 10 ms sleep between two tries gives
  // the executor back to the watchers that record the halves.
  const auto until = real_clock().steady_now() + hang_guard;
  while (real_clock().steady_now() < until) {
    if (auto half = registry.pick_due_half(real_clock().steady_now())) co_return half;
    co_await p2p::testing::sleep_ms(10);
  }
  co_return std::nullopt;
}

// Takes and drops the halves that are due now. A half held back by the rate limit is not due and
// would stay in the registry.
Task<void> drain(HalvesRegistry& registry) {
  while (registry.pick_due_half(real_clock().steady_now())) {
  }
  co_return;
}

TEST(ConnectionPaths, WhatTheKernelSaysOfAnInterfaceTellsOtherVpnsAndThisSystemsTunnel) {
  using L = proto::LeavesBy;
  // "none" means that the kernel was asked and reported nothing special. This differs from
  // "unread" below, where read stays false and the interface name has to decide more.
  InterfaceSignals none;
  none.read = true;
  InterfaceSignals tun = none, tunnel_link = none, point_to_point = none;
  tun.tun_or_tap = true;
  tunnel_link.tunnel_link = true;
  point_to_point.point_to_point = true;
  const InterfaceSignals unread{};
  struct Case {
    std::string name;
    InterfaceSignals signals;
    L way;
  };
  // The system's own tunnel name wins over the tun signal: quorvel0 and office carry the same
  // signals and give different answers. The name corpvpn counts even after a read with no signal,
  // while wg0 then counts as plain network and is taken for a VPN only when unread.
  const std::vector<Case> cases = {
      {"eth0", none, L::Network},
      {"quorvel0", tun, L::QuorvelExit},  // this system's own tunnel, a tun device itself
      {"office", tun, L::ProbablyOtherVpn},
      {"office", tunnel_link, L::ProbablyOtherVpn},
      {"office", point_to_point, L::ProbablyOtherVpn},
      {"corpvpn", none, L::ProbablyOtherVpn},
      // A name alone counts only where the kernel could not be asked.
      {"wg0", none, L::Network},
      {"wg0", unread, L::ProbablyOtherVpn},
      {"tap3", unread, L::ProbablyOtherVpn},
      {"ppp0", unread, L::ProbablyOtherVpn},
      {"ipsec0", unread, L::ProbablyOtherVpn},
      {"vti1", unread, L::ProbablyOtherVpn},
      {"wlp3s0", unread, L::Network},
  };
  for (const auto& c : cases) EXPECT_EQ(interface_leaves_by(c.name, c.signals), c.way) << c.name;
}

TEST(ConnectionPaths, InterfaceSignalsAreReadFromTheClassFolder) {
  quorvel::testing::TempDir sys;
  auto put = [&](const std::string& name, const std::string& file, const std::string& text) {
    std::filesystem::create_directories(sys.path() / name);
    std::ofstream(sys.path() / name / file) << text;
  };
  put("eth0", "flags", "0x1003\n");
  put("eth0", "uevent", "INTERFACE=eth0\nIFINDEX=2\n");
  put("office", "tun_flags", "0x1002\n");
  put("office", "flags", "0x1091\n");
  put("wg7", "uevent", "DEVTYPE=wireguard\nINTERFACE=wg7\n");
  put("wg7", "flags", "0x90\n");

  const auto eth = interface_signals("eth0", sys.path());
  EXPECT_TRUE(eth.read);
  EXPECT_FALSE(eth.tun_or_tap || eth.tunnel_link || eth.point_to_point);
  const auto office = interface_signals("office", sys.path());
  EXPECT_TRUE(office.tun_or_tap);
  EXPECT_TRUE(office.point_to_point);
  EXPECT_TRUE(interface_signals("wg7", sys.path()).tunnel_link);
  // A missing interface folder leaves read false rather than failing, which sends
  // interface_leaves_by to its rules for names alone.
  EXPECT_FALSE(interface_signals("gone", sys.path()).read);
  EXPECT_FALSE(interface_signals("../eth0", sys.path()).read);
  // The loopback of this computer is none of them.
  EXPECT_EQ(interface_leaves_by("lo"), proto::LeavesBy::Network);
}

TEST(ConnectionPaths, ALiveConnectionsHalfNamesItsDirectPathAndTheLoopback) {
  run([](auto ex) -> Task<void> {
    auto server = bind_endpoint(ex), client = bind_endpoint(ex);
    auto kept = std::make_shared<std::vector<std::shared_ptr<p2p::Connection>>>();
    boost::asio::co_spawn(ex, accept_all(server, kept), boost::asio::detached);
    auto conn = co_await connect(*client, *server);

    // The dial used one loopback address, so exactly one path is expected, and its description is
    // the address that was dialled.
    auto paths = connection_paths_now(*conn);
    CO_ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].description, server->local_addr().text());
    EXPECT_TRUE(paths[0].facts.selected);
    EXPECT_FALSE(paths[0].facts.relay);
    EXPECT_EQ(paths[0].interface, std::optional<std::string>("lo"));

    const proto::OtherEnd other = proto::other_end::Device{server->id()};
    // The connection number, the other end and the way to the internet are the caller's and come
    // back unchanged; the rest is read from the live connection. That is why the two LeavesBy
    // fields differ here: the path itself runs over lo and gives Network, while the internet field
    // repeats the argument.
    const proto::Half open = half_of_connection(7, other, *conn, proto::LeavesBy::ProbablyOtherVpn);
    EXPECT_EQ(open.connection, 7u);
    EXPECT_EQ(open.other, other);
    EXPECT_TRUE(std::holds_alternative<proto::way::Direct>(open.way));
    EXPECT_TRUE(open.direct_open);
    EXPECT_TRUE(open.rtt_ms.has_value());
    EXPECT_EQ(open.way_leaves_by, proto::LeavesBy::Network);
    EXPECT_EQ(open.internet_leaves_by, proto::LeavesBy::ProbablyOtherVpn);
    EXPECT_EQ(open.state, proto::HalfState::Open);
    // The test sends nothing of its own, so traffic from setting up the connection is enough to
    // make these counters nonzero.
    EXPECT_GT(open.traffic.tx_bytes, 0u);
    EXPECT_GT(open.traffic.rx_packets, 0u);

    conn->close(0, "done");
    (void)co_await conn->closed();
    // The half can still be read after the close has been awaited, and its state comes from the
    // connection at the time of the call.
    EXPECT_EQ(half_of_connection(7, other, *conn, std::nullopt).state, proto::HalfState::Closed);
    co_await client->close();
    co_await server->close();
  });
}

TEST(HalvesRegistry, AConnectionIsTrackedOnceAndReportedClosedWhenItEnds) {
  run([](auto ex) -> Task<void> {
    auto server = bind_endpoint(ex), client = bind_endpoint(ex);
    auto kept = std::make_shared<std::vector<std::shared_ptr<p2p::Connection>>>();
    boost::asio::co_spawn(ex, accept_all(server, kept), boost::asio::detached);
    auto registry = std::make_shared<HalvesRegistry>(ex, quick());
    const auto writer = registry->new_writer();
    // True because this wish switches reporting on. It is set before the connection is tracked,
    // since record() keeps nothing while reporting is off.
    EXPECT_TRUE(registry->set_wish(writer, true));

    auto conn = co_await connect(*client, *server);
    const auto id = track_connection_as(*registry, conn, proto::other_end::Device{server->id()});
    // Tracking the same connection again gives the same id and adds no second entry. The party
    // named first stays: the half picked below still names the device, not Control.
    EXPECT_EQ(track_connection_as(*registry, conn, proto::other_end::Control{}), id);
    // Integers below 2^53 are exact in a double, so the id survives a reader that stores numbers
    // that way.
    EXPECT_LT(id, std::uint64_t{1} << 53);
    EXPECT_EQ(registry->tracked(), 1u);

    auto first = co_await next_half(*registry);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->connection, id);
    EXPECT_EQ(first->other, proto::OtherEnd(proto::other_end::Device{server->id()}));
    EXPECT_EQ(first->state, proto::HalfState::Open);
    // The server's end names the connection alike.
    CO_ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(connection_map_hash(*kept->front()), id);

    // Tracking keeps nothing open: dropping the last handle closes it, and
    // the watcher reports it closed and leaves.
    conn.reset();
    std::optional<proto::Half> closed;
    // With sampling every 50 ms, halves that are still open may be picked first, so the loop skips
    // them until the closed one comes. The guard in next_half starts anew on each turn.
    while (!closed || closed->state != proto::HalfState::Closed) {
      closed = co_await next_half(*registry);
      CO_ASSERT_TRUE(closed);
    }
    EXPECT_EQ(closed->connection, id);
    // The closed half can be picked before the watcher has removed its entry, so the count is
    // polled down to zero rather than checked at once.
    const auto until = real_clock().steady_now() + hang_guard;
    while (registry->tracked() != 0 && real_clock().steady_now() < until) co_await p2p::testing::sleep_ms(10);
    EXPECT_EQ(registry->tracked(), 0u);

    registry->remove_wish(writer);
    co_await client->close();
    co_await server->close();
  });
}

TEST(HalvesRegistry, ReportsAskedAgainNameOneParty) {
  run([](auto ex) -> Task<void> {
    auto a = bind_endpoint(ex), b = bind_endpoint(ex), client = bind_endpoint(ex);
    auto kept = std::make_shared<std::vector<std::shared_ptr<p2p::Connection>>>();
    boost::asio::co_spawn(ex, accept_all(a, kept), boost::asio::detached);
    boost::asio::co_spawn(ex, accept_all(b, kept), boost::asio::detached);
    auto registry = std::make_shared<HalvesRegistry>(ex, quick());
    registry->set_wish(registry->new_writer(), true);

    auto to_a = co_await connect(*client, *a);
    auto to_b = co_await connect(*client, *b);
    // This second connection to b is tracked as Control. It shares its remote endpoint with to_b,
    // so a match on the remote id instead of the tracked party would confuse the two.
    auto to_control = co_await connect(*client, *b);
    const proto::OtherEnd device_a = proto::other_end::Device{a->id()};
    const proto::OtherEnd device_b = proto::other_end::Device{b->id()};
    const auto id_a = track_connection_as(*registry, to_a, device_a);
    const auto id_b = track_connection_as(*registry, to_b, device_b);
    const auto id_control = track_connection_as(*registry, to_control, proto::other_end::Control{});
    // Waits until each of the three connections has had its first report, so that none of these is
    // taken later for an answer to report_again. A set is used because one connection may report
    // more than once meanwhile.
    std::set<std::uint64_t> firsts;
    while (firsts.size() < 3) {
      auto half = co_await next_half(*registry);
      CO_ASSERT_TRUE(half);
      firsts.insert(half->connection);
    }

    struct Ask {
      std::optional<proto::OtherEnd> other;
      std::set<std::uint64_t> again;
    };
    // Naming a party selects its connections alone; nullopt selects those of all parties.
    const std::vector<Ask> asks = {
        {device_a, {id_a}},
        {proto::OtherEnd{proto::other_end::Control{}}, {id_control}},
        {std::nullopt, {id_a, id_b, id_control}},
    };
    for (const auto& ask : asks) {
      // Halves left from earlier are taken out first. For device_a the loop below ends at the
      // first half it gets, so a leftover of another connection would make the sets differ.
      co_await drain(*registry);
      registry->report_again(ask.other);
      std::set<std::uint64_t> got;
      while (got.size() < ask.again.size()) {
        auto half = co_await next_half(*registry);
        CO_ASSERT_TRUE(half);
        got.insert(half->connection);
      }
      EXPECT_EQ(got, ask.again);
    }
    co_await client->close();
    co_await a->close();
    co_await b->close();
  });
}

TEST(HalvesRegistry, ReportingIsOnWhileSomeWriterWishesItAndStartsAfreshEachTime) {
  boost::asio::io_context io;  // never run: the refresh tasks stay unstarted
  auto registry = std::make_shared<HalvesRegistry>(io.get_executor());
  const auto a = registry->new_writer(), b = registry->new_writer(), c = registry->new_writer();
  struct Step {
    const char* what;
    std::function<bool()> act;
    bool switched;
    bool on;
  };
  // Both set_wish and remove_wish return whether reporting as a whole switched, not whether the
  // writer's own wish changed. With a and b on, turning a off returns false because b still wishes
  // it; dropping b then returns true.
  const std::vector<Step> steps = {
      {"a lone writer off", [&] { return registry->set_wish(c, false); }, false, false},
      {"first on", [&] { return registry->set_wish(a, true); }, true, true},
      {"second on", [&] { return registry->set_wish(b, true); }, false, true},
      {"same value again", [&] { return registry->set_wish(b, true); }, false, true},
      {"one of two off", [&] { return registry->set_wish(a, false); }, false, true},
      {"the other dropped", [&] { return registry->remove_wish(b); }, true, false},
      {"an absent one dropped", [&] { return registry->remove_wish(b); }, false, false},
  };
  proto::Half half;
  for (const auto& s : steps) {
    // Each step first records a half under a new key. Reporting is on before steps three to six,
    // so halves 3 to 6 are waiting when the sixth step drops the last wish and has to clear them.
    half.connection++;
    registry->record(half, 0);
    EXPECT_EQ(s.act(), s.switched) << s.what;
    EXPECT_EQ(registry->reporting(), s.on) << s.what;
  }
  // Reporting off left nothing behind, and nothing is recorded while off.
  registry->record(half, 0);
  // Switched on again to show that neither those halves nor the one recorded while off come back.
  registry->set_wish(a, true);
  EXPECT_EQ(registry->pending(), 0u);
}

TEST(HalvesRegistry, AtMostThirtyHalvesLeaveInAnySixtySeconds) {
  boost::asio::io_context io;
  TestClock clock;
  // Default settings, because the rate limit itself is under test, and a test clock, so that the
  // sixty seconds pass without waiting.
  auto registry = std::make_shared<HalvesRegistry>(io.get_executor(), HalvesSettings{}, clock);
  registry->set_wish(registry->new_writer(), true);
  // No time is due while nothing waits, however empty the window is.
  EXPECT_FALSE(registry->next_due_time(clock.steady_now()));
  for (std::uint64_t i = 1; i <= 31; ++i) {
    proto::Half half;
    half.connection = i;
    registry->record(half, 0);
  }
  const SteadyTime start = clock.steady_now();
  for (std::uint64_t i = 1; i <= 30; ++i) {
    auto half = registry->pick_due_half(clock.steady_now());
    ASSERT_TRUE(half) << i;
    EXPECT_EQ(half->connection, i);  // oldest first
    // Only the first half leaves at the start; the other 29 leave at 10 s. The window is then
    // full, and its first slot frees at 60 s, well before the rest at 70 s.
    if (i == 1) clock.advance(std::chrono::seconds(10));
  }
  EXPECT_FALSE(registry->pick_due_half(clock.steady_now()));
  // The window frees a slot when the first send is 60 s old.
  EXPECT_EQ(registry->next_due_time(clock.steady_now()), start + std::chrono::seconds(60));
  // 10 s and 49 s make 59 s, one second short of the first slot. The next step reaches 60 s
  // exactly, which already counts as free.
  clock.advance(std::chrono::seconds(49));
  EXPECT_FALSE(registry->pick_due_half(clock.steady_now()));
  clock.advance(std::chrono::seconds(1));
  auto last = registry->pick_due_half(clock.steady_now());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->connection, 31u);
  // The thirty-first was the last one waiting, so there is no due time although the window is full
  // again.
  EXPECT_FALSE(registry->next_due_time(clock.steady_now()));
}

TEST(HalvesRegistry, OneRegistryAnEndpoint) {
  boost::asio::io_context io;
  const auto ex = io.get_executor();
  auto a = bind_endpoint(ex), b = bind_endpoint(ex);
  // Repeated calls for one endpoint must give the same registry, or connections tracked through
  // one would be absent from the halves read through the other.
  EXPECT_EQ(halves_registry(*a, ex), halves_registry(*a, ex));
  EXPECT_NE(halves_registry(*a, ex), halves_registry(*b, ex));
  EXPECT_TRUE(halves_registry(*b, ex)->local_connection_halves().empty());
}

// An app opened again in the same process binds its key anew, often on a
// run time of its own: the closed endpoint's registry, tied to the old
// executor, must not be handed to it.
TEST(HalvesRegistry, AnEndpointWithTheKeyOfAClosedOneGetsItsOwn) {
  boost::asio::io_context io;
  const auto ex = io.get_executor();
  const auto key = crypto::SecretKey::generate();
  auto first = must(p2p::Endpoint::bind(ex, key, {"test/1"}, p2p::testing::loopback_options()));
  const auto old = halves_registry(*first, ex);
  boost::asio::co_spawn(ex, first->close(), boost::asio::detached);
  // Runs the detached close to its end before the key is bound again. Without this the first
  // endpoint would still be open, and an open one hands its registry on to the next of its key.
  io.run();
  // A context whose run() ended for lack of work counts as stopped, and further runs return at
  // once until restart() is called.
  io.restart();
  auto again = must(p2p::Endpoint::bind(ex, key, {"test/1"}, p2p::testing::loopback_options()));
  const auto fresh = halves_registry(*again, ex);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(halves_registry(*again, ex), fresh) << "it keeps its own from then on";
}

// A program that rebuilds its endpoint (the network's relays changed) lets
// the old one finish its work a while: the new one of the same key keeps
// the registry, and the old one's close ends none of the new one's
// connections, nor the registry that its later connections go to, also
// when a dial begun on the old one ends after the new one took over.
TEST(HalvesRegistry, AnEndpointThatReplacesARunningOneOfItsKeyKeepsItsConnectionsWhenTheOldOneCloses) {
  // old_dials adds a connection made and tracked through the old endpoint after the new one has
  // taken the registry. asked_again then has the new endpoint ask for the registry once more
  // before the old one closes.
  struct Case {
    const char* what;
    bool old_dials;
    bool asked_again;
  };
  const std::vector<Case> cases = {
      {"nothing more on the old one", false, false},
      {"a dial on the old one ends after the new one took the registry", true, false},
      {"the same, then the new one asks for its registry again", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&c](auto ex) -> Task<void> {
      auto server = bind_endpoint(ex);
      auto kept = std::make_shared<std::vector<std::shared_ptr<p2p::Connection>>>();
      boost::asio::co_spawn(ex, accept_all(server, kept), boost::asio::detached);
      const auto key = crypto::SecretKey::generate();
      auto old = must(p2p::Endpoint::bind(ex, key, {"test/1"}, p2p::testing::loopback_options()));
      const auto registry = halves_registry(*old, ex);
      auto fresh = must(p2p::Endpoint::bind(ex, key, {"test/1"}, p2p::testing::loopback_options()));
      // Asking through the new endpoint while the old one is still open is what hands the registry
      // over, so this has to come before old->close().
      EXPECT_EQ(halves_registry(*fresh, ex), registry) << "one registry an endpoint id";
      auto conn = co_await connect(*fresh, *server);
      track_connection(*fresh, ex, conn);
      std::shared_ptr<p2p::Connection> late;
      if (c.old_dials) {
        late = co_await connect(*old, *server);
        track_connection(*old, ex, late);
        // Tracking through the old endpoint still goes to the shared registry: one connection of
        // each endpoint makes two.
        EXPECT_EQ(registry->tracked(), 2u);
      }
      if (c.asked_again) EXPECT_EQ(halves_registry(*fresh, ex), registry);
      // The late handle is still held here, so its connection ends through the endpoint's close
      // and not through a dropped handle.
      co_await old->close();
      // The old one's connection is reported closed and leaves; the new
      // one's stays.
      const auto until = real_clock().steady_now() + hang_guard;
      while (registry->tracked() > 1 && real_clock().steady_now() < until) co_await p2p::testing::sleep_ms(10);
      // A count of one could be a moment on the way to zero. The extra 300 ms give a wrongly ended
      // connection time to leave the registry before the check.
      co_await p2p::testing::sleep_ms(300);
      EXPECT_EQ(registry->tracked(), 1u) << "the old endpoint's close ended the new one's connection";
      const auto halves = registry->local_connection_halves();
      CO_ASSERT_EQ(halves.size(), 1u);
      EXPECT_EQ(halves.front().state, proto::HalfState::Open);
      // The old endpoint's close must not drop the registry from the lookup either, or the new one
      // would get an empty registry from now on.
      EXPECT_EQ(halves_registry(*fresh, ex), registry) << "the new endpoint's later connections go elsewhere";
      late.reset();
      conn->close(0, "done");
      conn.reset();
      co_await fresh->close();
      co_await server->close();
    });
  }
}

}  // namespace
}  // namespace quorvel::mesh
