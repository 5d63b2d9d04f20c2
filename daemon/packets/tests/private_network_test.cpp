// Two machines of the test world, each with its own `quorvel-net run` in a
// network namespace of its own and its own `quorveld run`, joined through
// the world's control server. The daemons reach each other over the
// world's endpoints on loopback; their tunnels live in the namespaces, so
// a ping from one namespace to the other's private address travels the
// whole road: tunnel, pipe, packet path, quorvel/ip/1, packet path, pipe,
// tunnel. Needs root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "daemon/packets/tests/private_world.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/network_map_cache.hpp"
#include "mesh/trust/device_checks.hpp"
#include "mesh/rules/next_version.hpp"
#include "net/tests/helper_world.hpp"
#include "p2p/proof.hpp"

namespace quorvel::daemon::testing {
namespace {

using net::testing::HelperWorld;
using quorvel::testing::JoinAs;
using quorvel::testing::run;

#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for network namespaces and the tunnel device"

// A TCP connection from a namespace: 0 when it connected, else the errno.
int tcp_connect(p2p::testing::NsThread& ns, const std::string& address, std::uint16_t port) {
  return ns.call([&] {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int rc = 0;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
  });
}

// A listening socket in a namespace, on every address.
int tcp_listen(p2p::testing::NsThread& ns, std::uint16_t port) {
  return ns.call([&] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0, on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// Sends `bytes` bytes of a pattern over TCP from one namespace to `listener`
// in the other; the offset of the first byte that did not arrive as sent,
// or `bytes` when all did (in order, none missing or more).
std::size_t carried_intact(p2p::testing::NsThread& from, int listener, const std::string& address,
                           std::uint16_t port, std::size_t bytes) {
  auto pattern = [](std::size_t i) { return static_cast<char>((i * 2654435761u) >> 24); };
  std::string received;
  std::thread reader([&] {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 30'000) != 1) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  from.call([&] {
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_in a{};
    sockaddr_in6 a6{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    const bool parsed = v6 ? ::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1
                           : ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int connected = v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                             : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (parsed && connected == 0) {
      std::string data(bytes, '\0');
      for (std::size_t i = 0; i < bytes; ++i) data[i] = pattern(i);
      for (std::size_t at = 0; at < bytes;) {
        const ssize_t n = ::write(fd, data.data() + at, bytes - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });
  reader.join();
  std::size_t at = 0;
  while (at < received.size() && at < bytes && received[at] == pattern(at)) ++at;
  return at == bytes && received.size() == bytes ? bytes : at;
}

// One echo request, answered within a limit long enough for a new link.
bool first_ping_answered(const HelperWorld& from, const std::string& to) {
  return from.in_ns("ping -c 1 -W 30 " + to).find(" 0% packet loss") != std::string::npos;
}

TEST(PrivateNetwork, MachinesPingEachOtherAndOnlyGrantedPortsGetThrough) {
  NEEDS_ROOT();
  struct {
    HelperWorld a{std::string("ipa")};
    HelperWorld b{std::string("ipb")};
  } helpers;
  ASSERT_TRUE(helpers.a.start()) << helpers.a.log();
  ASSERT_TRUE(helpers.b.start()) << helpers.b.log();
  p2p::testing::NsThread in_a(helpers.a.ns());
  p2p::testing::NsThread in_b(helpers.b.ns());
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    world.add_person("alice@example.com", proto::Role::Admin, "Alice");
    const std::string email = "alice@example.com", laptop = "alice-laptop", nas_name = "nas", box_name = "box";
    auto alice = co_await world.join_app(email, laptop);
    auto nas = co_await serve_on(world, nas_name, helpers.a);
    auto box = co_await serve_on(world, box_name, helpers.b);
    proto::Ports ssh_only{{{22, 22}}};
    const proto::TrustRequest propose =
        machine_rule_version(world, alice, nas.device.name, box.device.name, ssh_only, laptop);
    auto asked = co_await mesh::ask_trust(alice.client, propose);
    EXPECT_TRUE(asked && std::holds_alternative<proto::trust_answer::Done>(*asked));

    std::string box_v4, box_v6, nas_v4;
    const bool up = co_await eventually([&] {
      nas_v4 = tunnel_address(helpers.a, "-4");
      box_v4 = tunnel_address(helpers.b, "-4");
      box_v6 = tunnel_address(helpers.b, "-6");
      return !nas_v4.empty() && !box_v4.empty() && !box_v6.empty();
    });
    EXPECT_TRUE(up) << nas.err() << box.err() << helpers.a.log() << helpers.b.log();
    // The tunnels have their addresses from the map alone; until a machine
    // holds the rule between the two it has no way to the other and lets
    // an echo request go unanswered, so the pings wait for both to hold it.
    auto applied = [](const ServedMachine& m, int version) {
      return m.err().find("rules of the network checked and applied version=" + std::to_string(version)) !=
             std::string::npos;
    };
    const bool ruled = co_await eventually([&] { return applied(nas, 1) && applied(box, 1); });
    EXPECT_TRUE(ruled) << nas.err() << box.err();
    // Addresses stand before quorvel-net has routed the network into the
    // tunnel; a machine's packet path is whole once its name server answers.
    const bool routed =
        co_await eventually([&] { return answers_names(helpers.a, nas_v4) && answers_names(helpers.b, box_v4); });
    EXPECT_TRUE(routed) << helpers.a.log() << helpers.b.log();

    // Each machine sends on a link it opens itself, so the first packet of
    // each direction waits for a link of its own: it waits while the link
    // is made and is delivered once it stands, together with its answer,
    // which leaves just after the link's proofs. One ping each, given
    // plenty of time: a lost first packet fails here.
    EXPECT_TRUE(first_ping_answered(helpers.a, box_v4)) << nas.err() << box.err();
    EXPECT_TRUE(first_ping_answered(helpers.b, nas_v4)) << nas.err() << box.err();
    EXPECT_TRUE(pings(helpers.a, box_v6)) << helpers.a.in_ns("ping -c 1 -W 2 " + box_v6) << nas.err() << box.err();

    // nas's map follows the signed rules: it lists the client that has ports
    // on it, not box, which only machine rules relate to it; box's map lists
    // neither. The packets between the machines follow the machine rules.
    auto names_in = [&](const ServedMachine& m) {
      std::vector<std::string> names;
      if (auto kept = mesh::read_network_map(m.device.state, world.control_id()))
        for (const auto& peer : kept->peers) names.push_back(peer.name);
      return names;
    };
    const bool nas_map = co_await eventually([&] { return names_in(nas) == std::vector<std::string>{laptop}; });
    EXPECT_TRUE(nas_map) << ::testing::PrintToString(names_in(nas));
    EXPECT_EQ(names_in(box), std::vector<std::string>{});

    // Port 22 is granted and reaches box's listener; port 80 is not: its
    // connection attempt is reset on this side, with a listener there.
    const int ssh = tcp_listen(in_b, 22);
    const int web = tcp_listen(in_b, 80);
    EXPECT_GE(ssh, 0);
    EXPECT_GE(web, 0);
    // A stream's segments reach box's TCP whole and in order (the tunnel
    // takes runs of them as one packet).
    constexpr std::size_t stream_bytes = 4 << 20;
    EXPECT_EQ(carried_intact(in_a, ssh, box_v4, 22, stream_bytes), stream_bytes);
    EXPECT_EQ(carried_intact(in_a, ssh, box_v6, 22, stream_bytes), stream_bytes);
    EXPECT_EQ(tcp_connect(in_a, box_v4, 22), 0);
    EXPECT_EQ(tcp_connect(in_a, box_v6, 22), 0);
    EXPECT_EQ(tcp_connect(in_a, box_v4, 80), ECONNREFUSED);
    ::close(ssh);
    ::close(web);
    // box audits the first conversation to its port 22, and nothing of the
    // refused port 80, which never left nas.
    const bool audited = co_await eventually([&] { return box.has_record("\"NetworkUse\"", "\"port\":22"); });
    EXPECT_TRUE(audited) << ::testing::PrintToString(box.audit_lines());
    EXPECT_FALSE(box.has_record("\"NetworkUse\"", "\"port\":80"));

    // An admin removes box: both sides end their links within 2 s, and
    // nothing gets through any more.
    auto alice_keeper = world.keeper(alice);
    auto synced = co_await mesh::sync_signed_rules(alice.client, *alice_keeper);
    auto held = synced ? *synced : nullptr;
    EXPECT_TRUE(held) << (synced ? std::string() : synced.error().text());
    const proto::TrustRequest remove = removal_version(held, alice, box.device.name);
    auto removed = co_await mesh::ask_trust(alice.client, remove);
    EXPECT_TRUE(removed && std::holds_alternative<proto::trust_answer::Done>(*removed));
    const auto removed_at = std::chrono::steady_clock::now();
    const bool cut = co_await eventually(
        [&] { return nas.err().find("disconnected from another machine") != std::string::npos; },
        std::chrono::seconds(10));
    EXPECT_TRUE(cut) << nas.err();
    EXPECT_LT(std::chrono::steady_clock::now() - removed_at, std::chrono::seconds(2));
    // The link may have ended from box's side first; nas keeps nothing for
    // box once it holds the version without it. That version changes no
    // person's access there, so nas logs no applied rules for it: Alice's
    // device asks nas which version it holds.
    auto nas_holds = [&]() -> Task<std::uint64_t> {
      auto conn = co_await alice.endpoint->connect(nas.id(), std::string(mesh::trust_protocol_name));
      if (!conn) co_return 0;
      std::uint64_t newest = 0;
      if (co_await p2p::exchange_pq_proof(alice.endpoint->secret_key(), *conn, std::nullopt)) {
        auto state = co_await mesh::trust::ask_on_connection(**conn, proto::trust_request::Versions{std::nullopt});
        const auto* versions = state ? std::get_if<proto::trust_answer::State>(&*state) : nullptr;
        if (versions && !versions->state.headers.empty()) newest = versions->state.headers.back().header.number;
      }
      (*conn)->close(0, "done");
      co_return newest;
    };
    bool nas_knows = false;
    for (int i = 0; i < 100 && !nas_knows; ++i) {
      nas_knows = co_await nas_holds() == 2;
      if (!nas_knows) co_await p2p::testing::sleep_ms(100);
    }
    EXPECT_TRUE(nas_knows) << nas.err();
    EXPECT_FALSE(pings(helpers.a, box_v6)) << nas.err() << box.err();

    // A stopped daemon leaves its helper nothing: no tunnel, route or rule.
    const int box_status = co_await box.stop();
    EXPECT_EQ(box_status, 0) << box.err();
    const bool clean = co_await eventually([&] {
      return helpers.b.in_ns("ip link show quorvel0").find("does not exist") != std::string::npos &&
             helpers.b.in_ns("nft list table inet quorvel").find("No such file") != std::string::npos;
    });
    EXPECT_TRUE(clean) << helpers.b.in_ns("ip addr") << helpers.b.in_ns("nft list ruleset");
    const int nas_status = co_await nas.stop();
    EXPECT_EQ(nas_status, 0) << nas.err();
    co_await world.stop();
  });
}

// Without quorvel-net a machine can carry nothing to its own ports: the
// links of machines that may reach only those end with 503 "no network
// service", and a new one is refused alike.
TEST(PrivateNetwork, LinksForTheOwnPortsEndWhileQuorvelNetIsAway) {
  NEEDS_ROOT();
  struct {
    HelperWorld a{std::string("nsa")};
    HelperWorld b{std::string("nsb")};
  } helpers;
  ASSERT_TRUE(helpers.a.start()) << helpers.a.log();
  ASSERT_TRUE(helpers.b.start()) << helpers.b.log();
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    world.add_person("alice@example.com", proto::Role::Admin, "Alice");
    auto alice = co_await world.join_app("alice@example.com", "alice-laptop");
    auto nas = co_await serve_on(world, "nas", helpers.a);
    auto box = co_await serve_on(world, "box", helpers.b);
    const proto::TrustRequest propose =
        machine_rule_version(world, alice, nas.device.name, box.device.name, proto::Ports{{{22, 22}}});
    auto asked = co_await mesh::ask_trust(alice.client, propose);
    EXPECT_TRUE(asked && std::holds_alternative<proto::trust_answer::Done>(*asked));
    std::string box_v4;
    const bool pinged = co_await eventually([&] {
      box_v4 = tunnel_address(helpers.b, "-4");
      return !box_v4.empty() && pings(helpers.a, box_v4);
    });
    EXPECT_TRUE(pinged) << nas.err() << box.err();

    const std::string refused = "closed by peer: no network service (code 503)";
    EXPECT_EQ(helpers.b.stop(), 0);
    const bool ended = co_await eventually([&] { return nas.err().find(refused) != std::string::npos; });
    EXPECT_TRUE(ended) << nas.err() << box.err();
    // The next packet makes nas connect again; box takes the link only to
    // close it the same way.
    const std::size_t said = nas.err().size();
    EXPECT_FALSE(pings(helpers.a, box_v4));
    const bool again = co_await eventually([&] { return nas.err().find(refused, said) != std::string::npos; });
    EXPECT_TRUE(again) << nas.err() << box.err();

    const int box_end = co_await box.stop();
    EXPECT_EQ(box_end, 0) << box.err();
    const int nas_end = co_await nas.stop();
    EXPECT_EQ(nas_end, 0) << nas.err();
    co_await world.stop();
  });
}

// quorveld restarts as its unit restarts it; the other machine's pings get
// through again within a few seconds of the new start, and the ping that
// goes on meanwhile loses only what falls in that gap.
TEST(PrivateNetwork, RestartedDaemonCarriesTrafficAgainWithinSeconds) {
  NEEDS_ROOT();
  struct {
    HelperWorld a{std::string("rsa")};
    HelperWorld b{std::string("rsb")};
  } helpers;
  ASSERT_TRUE(helpers.a.start()) << helpers.a.log();
  ASSERT_TRUE(helpers.b.start()) << helpers.b.log();
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    world.add_person("alice@example.com", proto::Role::Admin, "Alice");
    auto alice = co_await world.join_app("alice@example.com", "alice-laptop");
    auto nas = co_await serve_on(world, "nas", helpers.a);
    auto box = co_await serve_on(world, "box", helpers.b);
    const proto::TrustRequest propose =
        machine_rule_version(world, alice, nas.device.name, box.device.name, proto::Ports{{{22, 22}}});
    auto asked = co_await mesh::ask_trust(alice.client, propose);
    EXPECT_TRUE(asked && std::holds_alternative<proto::trust_answer::Done>(*asked));
    std::string box_v4;
    const bool pinged = co_await eventually([&] {
      box_v4 = tunnel_address(helpers.b, "-4");
      return !box_v4.empty() && pings(helpers.a, box_v4);
    });
    EXPECT_TRUE(pinged) << nas.err() << box.err();

    const int status = co_await box.stop();
    EXPECT_EQ(status, 0) << box.err();
    box.start_again({"--net-pipe", helpers.b.pipe().string()});
    const auto started = std::chrono::steady_clock::now();
    const bool again = co_await eventually([&] { return pings(helpers.a, box_v4); });
    const auto gap = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(again) << nas.err() << box.err();
    // The stopped daemon's close reaches nas (through the relay when the
    // link went that way), so the next ping dials the new one at once.
    EXPECT_LT(gap, std::chrono::seconds(5)) << nas.err() << box.err();
    std::printf("private network back %lld ms after quorveld started again\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));

    const int box_end = co_await box.stop();
    EXPECT_EQ(box_end, 0) << box.err();
    const int nas_end = co_await nas.stop();
    EXPECT_EQ(nas_end, 0) << nas.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
