// Hosts behind a machine against `quorveld run` as a process: the machine
// in a namespace of its own with a veth into a second namespace, its LAN
// (10.77.1.0/24), which an admin approved as the machine's subnet with one
// port for one computer. A local port of that computer leads to an echo
// server on the LAN host; every other host, address or port is refused with
// the machine's words. Needs root.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/packets/tests/gateway_rig.hpp"
#include "daemon/run/tests/echo_server.hpp"
#include "daemon/run/tests/port_rules.hpp"
#include "daemon/run/behind.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/names/behind.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/next_version.hpp"

namespace quorvel::daemon::testing {
namespace {

using boost::asio::ip::tcp;
constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);
const std::string lan_host = "10.77.1.2";

#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for network namespaces"

// The forward's outcome for a host and port, once the machine has the rules.
Task<std::string> forward_to(const WorldDevice& peer, const proto::EndpointId& machine, const std::string& host,
                             std::uint16_t port) {
  auto opened = co_await mesh::open_forward_connection(peer.endpoint, machine, port, host);
  if (opened) (*opened)->close(0, "done");
  co_return forward_outcome(opened);
}

// Sends `text` through the local port and reads the greeting and the echo.
Task<std::string> echo_through(const p2p::SocketAddr& local, const std::string& text) {
  tcp::socket socket(co_await boost::asio::this_coro::executor);
  auto [refused] = co_await socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), local.port()),
                                                 no_throw);
  if (refused) co_return "connecting: " + refused.message();
  auto [failed, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(text), no_throw);
  if (failed) co_return "writing: " + failed.message();
  std::string got(text.size() + 2, '\0');
  auto reading = [](tcp::socket& s, std::string& into) -> Task<std::size_t> {
    auto [error, n] = co_await boost::asio::async_read(s, boost::asio::buffer(into), no_throw);
    co_return n;
  };
  auto read = co_await with_timeout(test_guard, reading(socket, got));
  if (!read) co_return "the forwarded connection stalled";
  got.resize(*read);
  co_return got;
}

// The system's look-up stood in by one that answers from a table once the
// test opens its gate, counting the names it was asked.
struct Names {
  std::map<std::string, Result<std::vector<proto::IpAddr>>> table;
  Semaphore gate{0};
  std::atomic<int> asked{0};
};

Task<Result<std::vector<proto::IpAddr>>> answer_from(std::shared_ptr<Names> names, std::string name) {
  ++names->asked;
  auto passed = co_await names->gate.acquire();
  if (!passed) co_return fail("closed");
  auto it = names->table.find(name);
  if (it == names->table.end()) co_return fail("Name or service not known");
  co_return it->second;
}

std::vector<proto::IpAddr> ips(std::initializer_list<const char*> texts) {
  std::vector<proto::IpAddr> out;
  for (const char* t : texts) out.push_back(*proto::IpAddr::parse(t));
  return out;
}

std::string outcome(const Result<std::vector<proto::IpAddr>>& r) {
  if (!r) return r.error().text();
  std::string out;
  for (const auto& ip : r.value()) out += (out.empty() ? "" : " ") + ip.to_string();
  return out;
}

TEST(HostsBehind, NamesAreLookedUpOnceAndOnlyTheRulesAddressesComeBack) {
  p2p::testing::run([](boost::asio::any_io_executor ex) -> Task<void> {
    // Alice is an admin's device with a subnet rule, Carol a member's with the
    // same rule, Dave an admin's without one, Bob a member's without one.
    proto::EndpointId alice{}, bob{}, carol{}, dave{};
    alice[0] = 1;
    bob[0] = 2;
    carol[0] = 3;
    dave[0] = 4;
    auto trust = std::make_shared<Trust>(std::set<proto::EndpointId>{});
    const auto lan = *proto::Subnet::parse("10.77.1.0/24");
    const auto rule = std::make_shared<const BehindGrant>(
        BehindGrant{{lan}, {{*proto::Subnet::parse("10.77.1.0/28"), {{80, 80}}}}});
    trust->set_signed(SignedAccess{});
    trust->set_behind({{alice, rule}, {carol, rule}});
    trust->set_approved(ApprovedSubnets{{lan}, {alice, dave}});
    auto names = std::make_shared<Names>();
    std::vector<proto::IpAddr> many;
    for (int i = 1; i <= 20; ++i) many.push_back(*proto::IpAddr::parse(fmt::format("10.77.1.{}", i)));
    many.insert(many.begin() + 2, many[0]);
    names->table["many.lan"] = many;
    names->table["mixed.lan"] = ips({"127.0.0.1", "169.254.1.1", "10.77.2.1", "10.77.1.5", "10.77.1.99"});
    Agent agent;
    agent.trust = trust;
    Forwarder forwarder;
    forwarder.trust = trust;
    const Hosts hosts =
        new_hosts(agent, forwarder, [names](std::string name) { return answer_from(names, std::move(name)); });
    names->gate.add_permits(100);

    struct Case {
      proto::EndpointId peer;
      std::string host;
      BehindKind kind;
      std::string out;
    };
    const std::string first16 =
        "10.77.1.1 10.77.1.2 10.77.1.3 10.77.1.4 10.77.1.5 10.77.1.6 10.77.1.7 10.77.1.8 10.77.1.9 10.77.1.10 "
        "10.77.1.11 10.77.1.12 10.77.1.13 10.77.1.14 10.77.1.15 10.77.1.16";
    const Case cases[] = {
        // At most 16, once each, in the look-up's order.
        {alice, "many.lan", std::nullopt, first16},
        // Loopback, link-local and what lies outside the approved subnet never
        // come back; a port needs a rule for the address too.
        {alice, "mixed.lan", std::nullopt, "10.77.1.5 10.77.1.99"},
        {alice, "mixed.lan", 80, "10.77.1.5"},
        {alice, "mixed.lan", 81,
         "no rule lets you use port 81 of mixed.lan behind this machine; an admin can allow its address"},
        {alice, "10.77.1.99", 80,
         "no rule lets you use port 80 of 10.77.1.99 behind this machine; an admin can allow its address"},
        {alice, "printer.lan", std::nullopt, "this machine does not find printer.lan: Name or service not known"},
        // A device that is not an admin's learns nothing of the names there
        // but the addresses its subnet rules cover.
        {bob, "printer.lan", std::nullopt,
         "no rule lets you use printer.lan behind this machine; an admin can allow its address"},
        {bob, "many.lan", 80,
         "no rule lets you use port 80 of many.lan behind this machine; an admin can allow its address"},
        {carol, "mixed.lan", std::nullopt, "10.77.1.5"},
        {carol, "mixed.lan", 80, "10.77.1.5"},
        {carol, "printer.lan", std::nullopt,
         "no rule lets you use printer.lan behind this machine; an admin can allow its address"},
        // An admin's device looks names up in the approved subnets without a
        // subnet rule, but reaches no port of them.
        {dave, "mixed.lan", std::nullopt, "10.77.1.5 10.77.1.99"},
        {dave, "mixed.lan", 80,
         "no rule lets you use port 80 of mixed.lan behind this machine; an admin can allow its address"},
    };
    for (const auto& c : cases) {
      auto resolved = co_await resolve_behind_host(hosts, c.peer, c.host, c.kind);
      EXPECT_EQ(outcome(resolved), c.out) << c.host;
    }
    // Answers are kept (many.lan and mixed.lan were looked up once each),
    // failures are not (printer.lan three times).
    EXPECT_EQ(names->asked.load(), 5);

    // Four look-ups of one device at once, and a fifth is refused.
    names->table["a.lan"] = names->table["b.lan"] = names->table["c.lan"] = names->table["d.lan"] = ips({"10.77.1.7"});
    auto waiting = std::make_shared<Names>();
    const Hosts slow =
        new_hosts(agent, forwarder, [waiting](std::string name) { return answer_from(waiting, std::move(name)); });
    waiting->table = names->table;
    // The run has two threads: the answers are gathered under a lock.
    struct Done {
      std::mutex mutex;
      std::vector<std::string> outcomes;
      std::size_t size() {
        std::lock_guard lock(mutex);
        return outcomes.size();
      }
    } done;
    for (const char* name : {"a.lan", "b.lan", "c.lan", "d.lan"})
      boost::asio::co_spawn(
          ex,
          [](const Hosts& hosts, proto::EndpointId peer, std::string name, Done& done) -> Task<void> {
            const std::string got = outcome(co_await resolve_behind_host(hosts, peer, name, std::nullopt));
            std::lock_guard lock(done.mutex);
            done.outcomes.push_back(got);
          }(slow, alice, name, done),
          boost::asio::detached);
    const bool four = co_await eventually([&] { return waiting->asked.load() == 4; });
    CO_ASSERT_TRUE(four);
    auto fifth = co_await resolve_behind_host(slow, alice, "e.lan", std::nullopt);
    EXPECT_EQ(outcome(fifth), "this device looks up too many names at once; try again");
    waiting->gate.add_permits(4);
    const bool ended = co_await eventually([&] { return done.size() == 4; });
    CO_ASSERT_TRUE(ended);
    for (const auto& d : done.outcomes) EXPECT_EQ(d, "10.77.1.7");
    // Their places are free again.
    waiting->gate.add_permits(1);
    auto again = co_await resolve_behind_host(slow, alice, "e.lan", std::nullopt);
    EXPECT_EQ(outcome(again), "this machine does not find e.lan: Name or service not known");
  });
}

TEST(HostsBehind, ALocalPortReachesAHostBehindTheMachineOnlyOnTheRulesPort) {
  NEEDS_ROOT();
  p2p::testing::Netns router("bhr");
  p2p::testing::Netns lan("bhh");
  p2p::testing::link(router, "lan0", "10.77.1.1/24", lan, "eth0", lan_host + "/24");
  p2p::testing::NsThread in_lan(lan);
  auto web = in_lan.call([&] { return std::make_unique<EchoServer>(in_lan.executor()); });
  auto other = in_lan.call([&] { return std::make_unique<EchoServer>(in_lan.executor()); });
  const std::uint16_t port = web->port();
  const std::uint16_t other_port = other->port();

  p2p::testing::InNamespace in_router(router);
  ASSERT_TRUE(in_router.entered());
  quorvel::testing::run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    world.add_person("alice@example.com", proto::Role::Admin, "Alice");
    world.add_person("bob@example.com", proto::Role::Member, "Bob");
    auto alice = co_await world.join_app("alice@example.com", "alice-laptop");
    auto bob = co_await world.join_app("bob@example.com", "bob-laptop");
    // The machine offers the network that the admin approves below.
    auto machine = co_await serve_machine(world, co_await world.join_machine("gateway"), [](const auto& state) {
      if (!offer_subnet(state, must(proto::Subnet::parse("10.77.1.0/24"))))
        throw std::runtime_error("could not offer the subnet");
    });
    const bool online = co_await until_online(world, machine);
    EXPECT_TRUE(online) << machine.err();
    CO_ASSERT_TRUE(online);
    const auto propose = subnet_version(world, alice, machine.device, "alice-laptop", false, port, "10.77.1.0/24");
    auto asked = co_await mesh::ask_trust(alice.client, propose);
    CO_ASSERT_TRUE(asked && std::holds_alternative<proto::trust_answer::Done>(*asked));

    // The rules reach the machine: then the host and the rule's port are accepted.
    std::string first;
    const auto until = std::chrono::steady_clock::now() + test_guard;
    while (std::chrono::steady_clock::now() < until) {
      first = co_await forward_to(alice, machine.id(), lan_host, port);
      if (first == "allowed") break;
      co_await sleep_ms(100);
    }
    EXPECT_EQ(first, "allowed") << machine.err();
    CO_ASSERT_EQ(first, "allowed");

    // Two connections through one local port, each its own TCP connection
    // from the machine to the host.
    auto forward = co_await mesh::listen_local_port(alice.endpoint, machine.id(), lan_host, port, 0);
    if (!forward) ADD_FAILURE() << forward.error().text();
    CO_ASSERT_TRUE(forward.has_value());
    const std::string hello = co_await echo_through(forward->local(), "hello");
    EXPECT_EQ(hello, "1:hello");
    const std::string again = co_await echo_through(forward->local(), "again");
    EXPECT_EQ(again, "2:again");
    EXPECT_EQ(forward->status().get().error, std::nullopt);
    forward->stop();

    // Everything else is refused with the machine's words.
    struct Case {
      std::string host;
      std::uint16_t port;
      std::string outcome;
    };
    const std::vector<Case> refusals = {
        {lan_host, other_port,
         fmt::format("refusal: no rule lets you use port {} of 10.77.1.2 behind this machine; an admin can allow its "
                     "address", other_port)},
        // The machine's own address on the LAN, its loopback, and a name that
        // resolves there: the addresses are checked after the look-up.
        {"10.77.1.1", port,
         fmt::format("refusal: no rule lets you use port {} of 10.77.1.1 behind this machine; an admin can allow its "
                     "address", port)},
        {"127.0.0.1", port,
         fmt::format("refusal: no rule lets you use port {} of 127.0.0.1 behind this machine; an admin can allow its "
                     "address", port)},
        {"LocalHost", port,
         fmt::format("refusal: no rule lets you use port {} of localhost behind this machine; an admin can allow its "
                     "address", port)},
        {"10.77.2.9", port,
         fmt::format("refusal: no rule lets you use port {} of 10.77.2.9 behind this machine; an admin can allow its "
                     "address", port)},
        {lan_host, 0, "refusal: port 0 is nobody's"},
        {"[10.77.1.2]", port, "refusal: [10.77.1.2] is neither a name nor an address"},
        {"10.1", port, "refusal: 10.1 is neither a name nor an address"},
        {"nas.office.quorvel", port,
         "refusal: nas.office.quorvel is a device of the network itself; use it directly, not behind a machine"},
    };
    for (const auto& c : refusals) {
      const std::string got = co_await forward_to(alice, machine.id(), c.host, c.port);
      EXPECT_EQ(got, c.outcome) << c.host << " " << c.port;
    }
    // A device the rules give nothing behind the machine is not admitted.
    const std::string bobs = co_await forward_to(bob, machine.id(), lan_host, port);
    EXPECT_EQ(bobs,
              fmt::format("refusal: you may not use port {} of this machine; an admin can allow it with a rule", port));

    // Names and addresses asked alone: what the rules let the device use.
    const mesh::names::Link link{mesh::RulesClient{.endpoint = alice.endpoint, .control_direct = {}, .name = {}}, {}};
    auto found = co_await mesh::names::ask_behind_machine(link, machine.id(), lan_host);
    if (!found) ADD_FAILURE() << found.error().text();
    CO_ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, std::vector<proto::IpAddr>{*proto::IpAddr::parse(lan_host)});
    auto loopback = co_await mesh::names::ask_behind_machine(link, machine.id(), "localhost");
    CO_ASSERT_FALSE(loopback.has_value());
    EXPECT_EQ(loopback.error().text(),
              "no rule lets you use localhost behind this machine; an admin can allow its address");

    const bool audited = co_await eventually([&] {
      return machine.has_record("\"SubnetUse\"", "as 10.77.1.2") &&
             machine.has_record("\"SubnetUse\"", "10.77.1.2: no rule allows it");
    });
    EXPECT_TRUE(audited) << ::testing::PrintToString(machine.audit_lines());

    // The rule goes while a connection runs: the machine ends it, and a new
    // one is refused. Alice's is an admin's device, which may still ask about
    // the approved subnet: the answer is the rules' refusal.
    auto kept = co_await mesh::listen_local_port(alice.endpoint, machine.id(), lan_host, port, 0);
    CO_ASSERT_TRUE(kept.has_value());
    tcp::socket running(ex);
    auto [refused] = co_await running.async_connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), kept->local().port()), no_throw);
    CO_ASSERT_FALSE(refused);
    std::string greeting(2, '\0');
    auto [unread, greeted] = co_await boost::asio::async_read(running, boost::asio::buffer(greeting), no_throw);
    EXPECT_EQ(greeting, "3:") << unread.message();
    auto keeper = world.keeper(alice);
    auto current = co_await mesh::sync_signed_rules(alice.client, *keeper);
    if (!current) ADD_FAILURE() << current.error().text();
    CO_ASSERT_TRUE(current.has_value());
    auto draft = mesh::rules::begin_draft(**current, alice.id(), mesh::rules::unix_now_ms());
    CO_ASSERT_TRUE(draft.has_value());
    draft->document.subnets.rules.clear();
    auto next = mesh::rules::make_next_version(std::move(*draft), current->get(), alice.endpoint->secret_key());
    CO_ASSERT_TRUE(next && *next);
    auto taken = co_await mesh::propose_rules(alice.client, *keeper, **current, **next);
    CO_ASSERT_TRUE(taken && *taken);
    auto ending = [](tcp::socket& s) -> Task<void> {
      std::array<char, 64> buffer{};
      for (;;) {
        auto [error, n] = co_await s.async_read_some(boost::asio::buffer(buffer), no_throw);
        if (error) co_return;
      }
    };
    auto ended = co_await with_timeout(test_guard, ending(running));
    EXPECT_TRUE(ended.has_value()) << "the running connection went on without its rule";
    std::string after;
    const auto give_up = std::chrono::steady_clock::now() + test_guard;
    const std::string no_longer = fmt::format(
        "refusal: no rule lets you use port {} of 10.77.1.2 behind this machine; an admin can allow its address", port);
    while (after != no_longer && std::chrono::steady_clock::now() < give_up) {
      after = co_await forward_to(alice, machine.id(), lan_host, port);
      if (after != no_longer) co_await sleep_ms(100);
    }
    EXPECT_EQ(after, no_longer);

    const int status = co_await machine.stop();
    EXPECT_EQ(status, 0) << machine.err();
    co_await world.stop();
  });
  in_lan.call([&] {
    web.reset();
    other.reset();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
