// A machine of the test world that an admin approved to offer a subnet:
// `quorveld run` in a namespace of its own, with a veth into a host
// namespace that holds the subnet, and its own `quorvel-net run`. A
// computer of the world opens its quorvel/ip/1 link to it and carries the
// kernel's own TCP and UDP from a tun device in a third namespace over that
// link, so every conversation crosses the daemon's forwarder: admission by
// the rules, the destination check, a connection from the machine to the
// host, and the user-space TCP endpoint that plays the host. Needs root.

#include "daemon/packets/tests/gateway_rig.hpp"

namespace quorvel::daemon::testing {
namespace {

using quorvel::testing::run;

#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for network namespaces and tun devices"

TEST(Forwarding, AComputerReachesAnApprovedSubnetOnlyOnTheRulesPorts) {
  NEEDS_ROOT();
  Rig rig;
  ASSERT_TRUE(rig.helper.start()) << rig.helper.log();
  p2p::testing::NsThread in_lan(rig.lan);
  p2p::testing::NsThread in_computer(rig.computer);
  ASSERT_TRUE(rig.listen(serve_upper(in_lan, allowed_port, rig.servers)));
  ASSERT_TRUE(rig.listen(serve_upper(in_lan, other_port, rig.servers)));
  ASSERT_TRUE(rig.listen(serve_udp_upper(in_lan, allowed_port, rig.servers)));

  p2p::testing::InNamespace in_router(rig.router);
  ASSERT_TRUE(in_router.entered());
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    auto gateway = co_await open_gateway(world, rig, false, "fd77:1::/64");
    if (!gateway.conn) co_return;
    const ServedMachine& machine = gateway.machine;

    // The rule's port: a whole conversation, both halves closed in turn.
    std::string text(300000, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string expected = text;
    for (auto& c : expected) c = static_cast<char>(std::toupper(c));
    const auto allowed = co_await run_blocking([&] { return ask_over_tcp(in_computer, allowed_port, text); });
    EXPECT_EQ(allowed.first, 0) << machine.err();
    EXPECT_EQ(allowed.second.size(), expected.size());
    EXPECT_TRUE(allowed.second == expected);
    // Another port of the same host: refused at once with a reset.
    const auto refused = co_await run_blocking([&] { return ask_over_tcp(in_computer, other_port, "hi"); });
    EXPECT_EQ(refused.first, -ECONNREFUSED);
    // UDP to the rule's port: the datagram and its answer.
    const std::string echoed = co_await run_blocking([&] { return ask_over_udp(in_computer, allowed_port, "ping"); });
    EXPECT_EQ(echoed, "PING") << machine.err();

    const bool audited = co_await eventually([&] {
      return machine.has_record("\"SubnetUse\"", "8080") && machine.has_record("\"SubnetUse\"", "9090");
    });
    EXPECT_TRUE(audited) << ::testing::PrintToString(machine.audit_lines());
    EXPECT_TRUE(machine.has_record("\"SubnetUse\"", "no rule allows it"));

    // The link ends: the destination's use ends with what it carried.
    gateway.conn->close(0, "done");
    const bool ended = co_await eventually([&] {
      return machine.has_record("\"SubnetEnd\"", "\"received\":300000,\"sent\":300000") &&
             machine.has_record("\"SubnetEnd\"", "\"udp\":true,\"conversations\":1,\"received\":4,\"sent\":4");
    });
    EXPECT_TRUE(ended) << ::testing::PrintToString(machine.audit_lines());
    const int status = co_await gateway.machine.stop();
    EXPECT_EQ(status, 0) << machine.err();
    co_await world.stop();
  });
}

// The forwarder needs no quorvel-net: while it is away, a computer with a
// subnet behind the machine keeps its link and its conversations, and a new
// link of it is taken as well.
TEST(Forwarding, TheSubnetIsStillServedWhileQuorvelNetIsAway) {
  NEEDS_ROOT();
  Rig rig;
  ASSERT_TRUE(rig.helper.start()) << rig.helper.log();
  p2p::testing::NsThread in_lan(rig.lan);
  p2p::testing::NsThread in_computer(rig.computer);
  ASSERT_TRUE(rig.listen(serve_udp_upper(in_lan, allowed_port, rig.servers)));

  p2p::testing::InNamespace in_router(rig.router);
  ASSERT_TRUE(in_router.entered());
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    auto gateway = co_await open_gateway(world, rig, false, "fd77:1::/64");
    if (!gateway.conn) co_return;
    const ServedMachine& machine = gateway.machine;
    const std::string first = co_await run_blocking([&] { return ask_over_udp(in_computer, allowed_port, "one"); });
    EXPECT_EQ(first, "ONE") << machine.err();

    const std::size_t said = machine.err().size();
    EXPECT_EQ(rig.helper.stop(), 0);
    // The machine notices: its link to quorvel-net logs why it is down.
    const bool noticed =
        co_await eventually([&] { return machine.err().find("private network: ", said) != std::string::npos; });
    EXPECT_TRUE(noticed) << machine.err();
    co_await sleep_ms(500);
    EXPECT_FALSE(gateway.conn->close_reason()) << gateway.conn->close_reason()->text();
    const std::string second = co_await run_blocking([&] { return ask_over_udp(in_computer, allowed_port, "two"); });
    EXPECT_EQ(second, "TWO") << machine.err();

    // A new link of the computer is taken too.
    auto dialled = co_await gateway.admin.endpoint->connect(machine.device.id(), "quorvel/ip/1");
    EXPECT_TRUE(dialled) << (dialled ? std::string() : dialled.error().text());
    if (dialled) {
      auto proved = co_await mesh::prove_connection(gateway.admin.endpoint, *dialled);
      EXPECT_TRUE(proved) << (proved ? std::string() : proved.error().text());
      co_await sleep_ms(1000);
      EXPECT_FALSE((*dialled)->close_reason()) << (*dialled)->close_reason()->text();
      (*dialled)->close(0, "done");
    }
    gateway.conn->close(0, "done");
    const int status = co_await gateway.machine.stop();
    EXPECT_EQ(status, 0) << machine.err();
    co_await world.stop();
  });
}

TEST(Forwarding, AHostThatReadsSlowlyGetsEveryByteInOrder) {
  NEEDS_ROOT();
  Rig rig;
  ASSERT_TRUE(rig.helper.start()) << rig.helper.log();
  p2p::testing::NsThread in_lan(rig.lan);
  p2p::testing::NsThread in_computer(rig.computer);
  std::string got;
  ASSERT_TRUE(rig.listen(serve_slowly(in_lan, allowed_port, rig.servers, got)));

  p2p::testing::InNamespace in_router(rig.router);
  ASSERT_TRUE(in_router.entered());
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    auto gateway = co_await open_gateway(world, rig, false, "fd77:1::/64");
    if (!gateway.conn) co_return;
    // Far more than the host's socket takes: the forwarder's writes to it
    // fall short and wait, while bursts from the computer keep coming.
    std::string text(2 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + i / 4093);
    const auto answer = co_await run_blocking([&] { return ask_over_tcp(in_computer, allowed_port, text); });
    EXPECT_EQ(answer.first, 0) << gateway.machine.err();
    EXPECT_EQ(answer.second, std::to_string(text.size()));
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
    gateway.conn->close(0, "done");
    const int status = co_await gateway.machine.stop();
    EXPECT_EQ(status, 0) << gateway.machine.err();
    co_await world.stop();
  });
}

TEST(Forwarding, AnExitCarriesTheComputersInternetTrafficButNeverIntoItsOwnNetworks) {
  NEEDS_ROOT();
  Rig rig;
  ASSERT_TRUE(rig.helper.start()) << rig.helper.log();
  p2p::testing::NsThread in_lan(rig.lan);
  p2p::testing::NsThread in_isp(rig.isp);
  p2p::testing::NsThread in_internet(rig.internet);
  p2p::testing::NsThread in_computer(rig.computer);
  ASSERT_TRUE(rig.listen(serve_http(in_internet, 8000, rig.servers)));
  ASSERT_TRUE(rig.listen(serve_http(in_isp, 8000, rig.servers)));
  ASSERT_TRUE(rig.listen(serve_http(in_lan, 8000, rig.servers)));

  p2p::testing::InNamespace in_router(rig.router);
  ASSERT_TRUE(in_router.entered());
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    auto gateway = co_await open_gateway(world, rig, true, "default");
    if (!gateway.conn) co_return;
    const ServedMachine& machine = gateway.machine;
    auto curl = [&](const std::string& address) {
      return net::testing::command_output("ip netns exec " + rig.computer.name() + " curl -s -m 10 http://[" +
                                          address + "]:8000/");
    };
    const std::string page = co_await run_blocking([&] { return curl("2a0f:2::2"); });
    EXPECT_EQ(page, "hello from the internet") << machine.err();
    // The exit machine's own uplink network, and its LAN (not approved for
    // this computer's port 8000): neither answers.
    const std::string uplink = co_await run_blocking([&] { return curl("2a0f:1::2"); });
    EXPECT_EQ(uplink, "");
    const std::string lan = co_await run_blocking([&] { return curl(host_address); });
    EXPECT_EQ(lan, "");
    const bool audited = co_await eventually([&] {
      return machine.has_record("\"ExitUse\"", "\"Ok\"") &&
             machine.has_record("\"ExitUse\"", "it is in a network that the exit is in");
    });
    EXPECT_TRUE(audited) << ::testing::PrintToString(machine.audit_lines());

    gateway.conn->close(0, "done");
    const bool ended = co_await eventually([&] { return machine.has_record("\"ExitEnd\"", "\"conversations\":1"); });
    EXPECT_TRUE(ended) << ::testing::PrintToString(machine.audit_lines());
    const int status = co_await gateway.machine.stop();
    EXPECT_EQ(status, 0) << machine.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
