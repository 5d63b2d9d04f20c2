// Port forwarding against `quorveld run` as a process: a local port of a
// peer's computer leads to a TCP server on the machine, each connection on
// a stream of its own, on the ports the network's rules name and no others.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "control/store/rules.hpp"
#include "daemon/run/tests/echo_server.hpp"
#include "daemon/run/tests/port_rules.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/halves.hpp"
#include "mesh/peer_proof.hpp"
#include "mesh/port_forward.hpp"
#include "proto/forward.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon::testing {
namespace {

using boost::asio::ip::tcp;
using p2p::testing::run;
using quorvel::testing::Office;
using quorvel::testing::office;
constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

Task<std::string> read_all_of(tcp::socket& socket, std::size_t n) {
  std::string out(n, '\0');
  auto [error, got] = co_await boost::asio::async_read(socket, boost::asio::buffer(out), no_throw);
  out.resize(got);
  co_return out;
}

// Exactly `n` bytes from the socket, or what came before it ended; a
// failure of the test when nothing ends within the guard.
Task<std::string> read_n(tcp::socket& socket, std::size_t n) {
  auto read = co_await with_timeout(test_guard, read_all_of(socket, n));
  if (!read) throw std::runtime_error("the forwarded connection stalled");
  co_return std::move(*read);
}

Task<tcp::socket> connect_local(const p2p::SocketAddr& at) {
  tcp::socket socket(co_await boost::asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(
      tcp::endpoint(boost::asio::ip::address_v4::loopback(), at.port()), no_throw);
  if (error) throw std::runtime_error("connecting to the forward: " + error.message());
  co_return socket;
}

// Carol's forward to `port` of nas on a local port the system chooses: her
// rule stored first, then the machine served, online and letting her in.
// Nothing when a step failed, which the failure already said.
struct Forwarding {
  ServedMachine machine;
  mesh::ForwardHandle forward;
};
Task<std::optional<Forwarding>> forwarding_to(World& world, Office& o, std::uint16_t port) {
  {
    auto locked = world.server().lock_store();
    if (!store::store_add_port_rule(locked, world.network, carol_to_nas(port))) {
      ADD_FAILURE() << "the rule for port " << port << " was not stored";
      co_return std::nullopt;
    }
  }
  auto machine = co_await serve_machine(world, std::move(o.nas));
  const bool online = co_await until_online(world, machine);
  if (!online) {
    ADD_FAILURE() << "the machine never came online\n" << machine.err();
    co_return std::nullopt;
  }
  const std::string allowed = co_await until_allowed(o.carol, machine.id(), port);
  if (allowed != "allowed") {
    ADD_FAILURE() << allowed << "\n" << machine.err();
    co_return std::nullopt;
  }
  auto forward = co_await mesh::listen_local_port(o.carol.endpoint, machine.id(), std::nullopt, port, 0);
  if (!forward) {
    ADD_FAILURE() << forward.error().text();
    co_return std::nullopt;
  }
  co_return Forwarding{std::move(machine), std::move(*forward)};
}

TEST(PortForward, ALocalPortLeadsToTheMachinesPortOnlyWhileARuleNamesIt) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    EchoServer web(ex);
    std::uint64_t rule_id = 0;
    {
      auto locked = world.server().lock_store();
      auto added = store::store_add_port_rule(locked, world.network, carol_to_nas(web.port()));
      CO_ASSERT_TRUE(added.has_value());
      rule_id = added->id;
    }
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    const std::string allowed = co_await until_allowed(o.carol, machine.id(), web.port());
    EXPECT_EQ(allowed, "allowed") << machine.err();
    CO_ASSERT_EQ(allowed, "allowed");

    // Two connections through one local port, each its own conversation.
    auto forward = co_await mesh::listen_local_port(o.carol.endpoint, machine.id(), std::nullopt, web.port(), 0);
    if (!forward) ADD_FAILURE() << forward.error().text();
    CO_ASSERT_TRUE(forward.has_value());
    EXPECT_NE(forward->local().port(), web.port());
    auto first = co_await connect_local(forward->local());
    const std::string hello1 = co_await read_n(first, 2);
    auto second = co_await connect_local(forward->local());
    const std::string hello2 = co_await read_n(second, 2);
    EXPECT_NE(hello1, hello2);
    std::string big(300'000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    co_await boost::asio::async_write(first, boost::asio::buffer(big), boost::asio::use_awaitable);
    co_await boost::asio::async_write(second, boost::asio::buffer(std::string("ping")), boost::asio::use_awaitable);
    EXPECT_EQ(co_await read_n(second, 4), "ping");
    EXPECT_EQ(co_await read_n(first, big.size()), big);
    EXPECT_EQ(web.taken->load(), 2);
    // The connection map shows this computer's half of the forwarding
    // connection, which both conversations share (the connection of the
    // rule check above is closed, and no longer a live one).
    const auto halves = mesh::halves_registry(*o.carol.endpoint, ex)->local_connection_halves();
    const auto to_machine = std::count_if(halves.begin(), halves.end(), [&](const proto::Half& h) {
      const auto* device = std::get_if<proto::other_end::Device>(&h.other);
      return device && device->id == machine.id();
    });
    EXPECT_EQ(to_machine, 1) << halves.size();
    EXPECT_TRUE(machine.has_record("\"PortOpen\"", fmt::format("\"port\":{},\"outcome\":{{\"Ok\":\"\"}}", web.port())))
        << machine.audit_lines().size();

    // A port no rule names is refused in words, and recorded.
    const std::uint16_t other = web.port() == 65535 ? 65534 : web.port() + 1;
    auto refused = co_await mesh::open_forward_connection(o.carol.endpoint, machine.id(), other, std::nullopt);
    EXPECT_EQ(
        forward_outcome(refused),
        fmt::format("refusal: you may not use port {} of this machine; an admin can allow it with a rule", other));
    EXPECT_TRUE(machine.has_record(
        "\"PortOpen\"", fmt::format("\"port\":{},\"outcome\":{{\"Refused\":\"no rule allows it\"}}", other)));

    // The rule goes while the forward runs: the machine closes its side and
    // the forward tells why.
    {
      auto locked = world.server().lock_store();
      CO_ASSERT_TRUE(store::store_remove_port_rule(locked, world.network, rule_id).has_value());
    }
    server::announce_change(world.server(), world.network);
    auto reader = forward->status().reader();
    const bool revoked =
        co_await eventually([&] { return machine.has_record("\"PortClose\"", "\"reason\":\"revoked\""); });
    EXPECT_TRUE(revoked) << machine.err();
    CO_ASSERT_TRUE(revoked);
    EXPECT_TRUE(machine.has_record("\"PortClose\"", "\"connections\":2"));
    EXPECT_NE(machine.err().find("port no longer allowed; disconnecting"), std::string::npos);
    EXPECT_EQ(co_await read_n(first, 1), "") << "the forwarded connection ends with the machine's side";
    auto third = co_await connect_local(forward->local());
    EXPECT_EQ(co_await read_n(third, 1), "");
    CO_ASSERT_TRUE(co_await eventually([&] { return reader.get().error.has_value(); }));
    EXPECT_EQ(reader.get().error->text,
              fmt::format("you may not use port {} of this machine; an admin can allow it with a rule", web.port()));
    forward->stop();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// The rules reach this computer and the machine each on their own: a
// forward woken by the news of a new rule before the machine has it hears
// no once more, and asks again until the machine lets it in.
TEST(PortForward, AForwardWokenBeforeTheMachineHasTheNewRuleOpensOnceTheMachineHasIt) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    EchoServer web(ex);
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    // The machine lets carol in, and no rule names the port yet.
    auto admitted = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(admitted != nullptr);
    admitted->close(0, "done");
    auto forward = co_await mesh::listen_local_port(o.carol.endpoint, machine.id(), std::nullopt, web.port(), 0);
    if (!forward) ADD_FAILURE() << forward.error().text();
    CO_ASSERT_TRUE(forward.has_value());
    auto reader = forward->status().reader();
    // How often the machine said no.
    const auto refusals = [&] {
      const std::string log = machine.err();
      std::size_t n = 0;
      for (auto at = log.find("allowed=false"); at != std::string::npos; at = log.find("allowed=false", at + 1)) ++n;
      return n;
    };
    const bool refused = co_await eventually([&] { return reader.get().error && refusals() == 1; });
    EXPECT_TRUE(refused) << machine.err();
    CO_ASSERT_TRUE(refused);
    EXPECT_EQ(reader.get().error->kind, mesh::ForwardError::Kind::refusal);

    // The rule is stored, and the machine is told of it only once the wake
    // has asked.
    {
      auto locked = world.server().lock_store();
      CO_ASSERT_TRUE(store::store_add_port_rule(locked, world.network, carol_to_nas(web.port())).has_value());
    }
    forward->wake();
    const bool asked = co_await eventually([&] { return refusals() == 2; });
    EXPECT_TRUE(asked) << machine.err();
    CO_ASSERT_TRUE(asked);
    server::announce_change(world.server(), world.network);
    const bool opened = co_await eventually([&] {
      const auto now = reader.get();
      return now.reached && !now.error;
    });
    EXPECT_TRUE(opened) << machine.err();
    CO_ASSERT_TRUE(opened);
    auto through = co_await connect_local(forward->local());
    const std::string hello = co_await read_n(through, 2);
    EXPECT_EQ(hello.size(), 2u) << "the machine's server greets through the forward";
    forward->stop();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// Writes a block and reads its echo through one forwarded connection until
// the connection ends, counting what came back.
Task<void> keep_echoing(tcp::socket& socket, std::atomic<std::uint64_t>& echoed, std::atomic<int>& ended) {
  const std::string block(16 * 1024, 'q');
  std::string back(block.size(), '\0');
  for (;;) {
    auto [write_error, wrote] = co_await boost::asio::async_write(socket, boost::asio::buffer(block), no_throw);
    if (write_error) break;
    auto [read_error, got] = co_await boost::asio::async_read(socket, boost::asio::buffer(back), no_throw);
    if (read_error) break;
    echoed += got;
  }
  ++ended;
}

// Connections that end while bytes move both ways: one reset by its program
// leaves the others moving, and stopping the forward ends every other one;
// this computer's side lives on and a new forward reaches the port again.
TEST(PortForward, ConnectionsResetOrStoppedWhileMovingDataEndAndTheForwardLivesOn) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    EchoServer web(ex);
    auto forwarding = co_await forwarding_to(world, o, web.port());
    CO_ASSERT_TRUE(forwarding.has_value());
    auto& machine = forwarding->machine;
    auto* forward = &forwarding->forward;

    constexpr std::size_t count = 6;  // greetings "1:" to "6:"
    const auto strand = boost::asio::make_strand(ex);
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    std::array<std::atomic<std::uint64_t>, count> echoed{};
    std::atomic<int> ended{0};
    for (std::size_t i = 0; i < count; ++i) {
      auto socket = co_await connect_local(forward->local());
      const std::string greeting = co_await read_n(socket, 2);
      const auto seen = forward->status().reader().get();
      EXPECT_EQ(greeting.size(), 2u) << "connection " << i << " open=" << seen.open << " carried=" << seen.carried
                                     << " error=" << (seen.error ? seen.error->text : "none") << "\n"
                                     << machine.err();
      CO_ASSERT_EQ(greeting.size(), 2u);
      sockets.push_back(std::make_unique<tcp::socket>(strand, tcp::v4(), socket.release()));
      boost::asio::co_spawn(strand, keep_echoing(*sockets.back(), echoed[i], ended), boost::asio::detached);
    }
    const auto all_past = [&](std::size_t from, std::uint64_t bytes) {
      for (std::size_t i = from; i < count; ++i)
        if (echoed[i] < bytes) return false;
      return true;
    };
    const bool moving = co_await eventually([&] { return all_past(0, 256 * 1024); });
    CO_ASSERT_TRUE(moving);

    boost::asio::post(strand, [&] {
      boost::system::error_code ignored;
      sockets[0]->set_option(tcp::socket::linger(true, 0), ignored);
      sockets[0]->close(ignored);
    });
    const bool reset_ended = co_await eventually([&] { return ended == 1; });
    EXPECT_TRUE(reset_ended);
    std::uint64_t most = 0;
    for (std::size_t i = 1; i < count; ++i) most = std::max<std::uint64_t>(most, echoed[i]);
    const bool others_moved = co_await eventually([&] { return all_past(1, most + 256 * 1024); });
    EXPECT_TRUE(others_moved) << "the others stopped moving";

    forward->stop();
    const bool all_ended = co_await eventually([&] { return ended == static_cast<int>(count); });
    EXPECT_TRUE(all_ended) << ended.load() << " of " << count << " ended";
    CO_ASSERT_TRUE(all_ended);

    auto again = co_await mesh::listen_local_port(o.carol.endpoint, machine.id(), std::nullopt, web.port(), 0);
    CO_ASSERT_TRUE(again.has_value());
    auto socket = co_await connect_local(again->local());
    const std::string greeting = co_await read_n(socket, 2);
    EXPECT_EQ(greeting, "7:");
    co_await boost::asio::async_write(socket, boost::asio::buffer(std::string("ping")), boost::asio::use_awaitable);
    const std::string pong = co_await read_n(socket, 4);
    EXPECT_EQ(pong, "ping");
    again->stop();
    const int status = co_await machine.stop();
    EXPECT_EQ(status, 0);
    co_await world.stop();
  });
}

// Rules that change while connections open (another port's rule comes and
// goes, over and over): the machine sees each change while it waits for the
// next stream, and a stream that arrives with a change is carried like any
// other, each connection greeted.
TEST(PortForward, ConnectionsOpenedWhileTheRulesKeepChangingAreAllCarried) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    EchoServer web(ex);
    auto forwarding = co_await forwarding_to(world, o, web.port());
    CO_ASSERT_TRUE(forwarding.has_value());
    auto& machine = forwarding->machine;
    auto* forward = &forwarding->forward;

    const std::uint16_t other = web.port() == 65535 ? 65534 : web.port() + 1;
    auto churning = std::make_shared<std::atomic<bool>>(true);
    auto churn_ended = std::make_shared<std::atomic<bool>>(false);
    auto churn = [&world, other, churning, churn_ended]() -> Task<void> {
      std::optional<std::uint64_t> rule;
      while (*churning) {
        {
          auto locked = world.server().lock_store();
          if (rule) {
            (void)store::store_remove_port_rule(locked, world.network, *rule);
            rule.reset();
          } else if (auto added = store::store_add_port_rule(locked, world.network, carol_to_nas(other))) {
            rule = added->id;
          }
        }
        server::announce_change(world.server(), world.network);
        co_await sleep_ms(2);
      }
      *churn_ended = true;
    };
    boost::asio::co_spawn(ex, churn(), boost::asio::detached);

    constexpr int count = 60;
    int greeted = 0;
    for (int i = 0; i < count; ++i) {
      auto socket = co_await connect_local(forward->local());
      const std::string greeting = co_await read_n(socket, 2);
      if (greeting.empty()) {
        const auto seen = forward->status().reader().get();
        ADD_FAILURE() << "connection " << i << " ended ungreeted; carried=" << seen.carried
                      << " error=" << (seen.error ? seen.error->text : "none") << "\n"
                      << machine.err();
        break;
      }
      ++greeted;
    }
    *churning = false;
    EXPECT_EQ(greeted, count);
    CO_ASSERT_TRUE(co_await eventually([&] { return churn_ended->load(); }));
    forward->stop();
    const int status = co_await machine.stop();
    EXPECT_EQ(status, 0);
    co_await world.stop();
  });
}

// Reads the socket to its end, `piece` bytes at a time.
Task<std::string> read_to_end_in(tcp::socket& socket, std::size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    auto [error, got] = co_await socket.async_read_some(boost::asio::buffer(buffer), no_throw);
    out.append(buffer.data(), got);
    if (error) co_return out;
  }
}

std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return out;
}

// A server on the machine's loopback that takes one connection and reads
// nothing until it is let go, then reads it to its end in pieces of 4 KiB
// and only then answers with bytes of its own and closes.
struct HeldReader {
  // A small receive buffer, so that the machine's writes to it are taken
  // in part.
  explicit HeldReader(boost::asio::any_io_executor ex) : acceptor(ex, tcp::v4()) {
    acceptor.set_option(tcp::socket::receive_buffer_size(4096));
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    boost::asio::co_spawn(ex, serve(state, acceptor), boost::asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  struct State {
    std::atomic<bool> let_go{false};
    std::atomic<bool> done{false};
    std::string got;
    std::string answer;
  };
  static Task<void> serve(std::shared_ptr<State> state, tcp::acceptor& acceptor) {
    auto [error, socket] = co_await acceptor.async_accept(no_throw);
    if (error) co_return;
    while (!state->let_go) co_await sleep_ms(10);
    state->got = co_await read_to_end_in(socket, 4096);
    (void)co_await boost::asio::async_write(socket, boost::asio::buffer(state->answer), no_throw);
    // Done before the close that ends the connection: the test checks it once
    // the end reaches its side, which can be before this thread runs again.
    state->done = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::shared_ptr<State> state = std::make_shared<State>();
  tcp::acceptor acceptor;
};

// Megabytes through one forwarded connection whose ends hold their reading
// or read slowly, behind small receive buffers, so that every buffer on the
// way fills and waits, both ways: the machine's server reads nothing until
// this computer's program has written everything and ended its sending,
// which must reach it; then it answers while that program reads a thousand
// bytes at a time, and its close ends the connection here. Nothing is lost
// or changed.
TEST(PortForward, BytesHeldUpBySlowReadersArriveWholeAndEachSidesEndPassesThrough) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    HeldReader server(ex);
    server.state->answer = pattern(8 << 20, 1);
    auto forwarding = co_await forwarding_to(world, o, server.port());
    CO_ASSERT_TRUE(forwarding.has_value());
    auto& machine = forwarding->machine;
    auto* forward = &forwarding->forward;

    tcp::socket socket(ex, tcp::v4());
    socket.set_option(tcp::socket::receive_buffer_size(4096));
    auto [connect_error] = co_await socket.async_connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), forward->local().port()), no_throw);
    CO_ASSERT_FALSE(connect_error);
    const std::string sent = pattern(2 << 20, 0);
    auto [write_error, wrote] = co_await boost::asio::async_write(socket, boost::asio::buffer(sent), no_throw);
    EXPECT_FALSE(write_error) << write_error.message();
    socket.shutdown(tcp::socket::shutdown_send);
    server.state->let_go = true;
    auto reading = read_to_end_in(socket, 1000);
    auto answered = co_await with_timeout(test_guard, std::move(reading));
    if (!answered) ADD_FAILURE() << "the forwarded connection stalled";
    CO_ASSERT_TRUE(answered.has_value());
    CO_ASSERT_TRUE(server.state->done);
    EXPECT_EQ(server.state->got.size(), sent.size());
    EXPECT_TRUE(server.state->got == sent) << "the server got other bytes than were sent";
    EXPECT_EQ(answered->size(), server.state->answer.size());
    EXPECT_TRUE(*answered == server.state->answer) << "the answer arrived changed";

    forward->stop();
    const int status = co_await machine.stop();
    EXPECT_EQ(status, 0);
    co_await world.stop();
  });
}

// A server on the machine's loopback that resets each of the first
// `resets` connections once told to, without reading a byte of it (as
// iperf3's server ends the data connection of each run), and echoes four
// bytes of every later one.
struct ResettingServer {
  ResettingServer(boost::asio::any_io_executor ex, int resets) : acceptor(ex, tcp::v4()) {
    acceptor.set_option(tcp::socket::receive_buffer_size(4096));
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    boost::asio::co_spawn(ex, serve(state, acceptor, resets), boost::asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  struct State {
    std::atomic<int> reset_up_to{0};  // connections told to be reset
  };
  static Task<void> serve(std::shared_ptr<State> state, tcp::acceptor& acceptor, int resets) {
    for (int n = 1;; ++n) {
      auto [error, socket] = co_await acceptor.async_accept(no_throw);
      if (error) co_return;
      if (n > resets) {
        std::string four(4, '\0');
        auto [read_error, got] = co_await boost::asio::async_read(socket, boost::asio::buffer(four), no_throw);
        if (!read_error) (void)co_await boost::asio::async_write(socket, boost::asio::buffer(four), no_throw);
        continue;
      }
      while (state->reset_up_to < n) co_await sleep_ms(5);
      boost::system::error_code ignored;
      socket.set_option(tcp::socket::linger(true, 0), ignored);
      socket.close(ignored);
    }
  }

  std::shared_ptr<State> state = std::make_shared<State>();
  tcp::acceptor acceptor;
};

// Connections that the machine's server resets in the middle of a transfer,
// each while the machine holds a window's worth of its bytes unread, many
// windows in all: they all share the forward's connection to the machine,
// which still carries the next one.
TEST(PortForward, ConnectionsTheMachinesServerResetsMidTransferLeaveTheForwardCarrying) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    constexpr int resets = 40;
    ResettingServer server(ex, resets);
    auto forwarding = co_await forwarding_to(world, o, server.port());
    CO_ASSERT_TRUE(forwarding.has_value());
    auto& machine = forwarding->machine;
    auto* forward = &forwarding->forward;

    // More than the machine's socket towards its server takes: the rest
    // waits in the machine's window for the stream.
    const auto block = std::make_shared<const std::string>(8 << 20, 'r');
    for (int i = 1; i <= resets; ++i) {
      auto socket = std::make_shared<tcp::socket>(co_await connect_local(forward->local()));
      boost::asio::co_spawn(
          ex,
          [socket, block]() -> Task<void> {
            (void)co_await boost::asio::async_write(*socket, boost::asio::buffer(*block), no_throw);
          },
          boost::asio::detached);
      co_await sleep_ms(100);
      server.state->reset_up_to = i;
      auto ended = co_await with_timeout(test_guard, read_to_end_in(*socket, 4096));
      if (!ended) {
        ADD_FAILURE() << "connection " << i << " did not end with its reset\n" << machine.err();
        co_return;
      }
    }
    auto socket = co_await connect_local(forward->local());
    co_await boost::asio::async_write(socket, boost::asio::buffer(std::string("ping")), boost::asio::use_awaitable);
    const std::string pong = co_await read_n(socket, 4);
    EXPECT_EQ(pong, "ping") << machine.err();

    forward->stop();
    const int status = co_await machine.stop();
    EXPECT_EQ(status, 0);
    co_await world.stop();
  });
}

// An asker that stops the stream of its question as soon as it has asked,
// before the machine's answer ends there, still has its connection carried:
// the forward's streams after it reach the machine's port.
TEST(PortForward, AQuestionWhoseStreamTheAskerStopsLeavesTheConnectionCarrying) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    EchoServer web(ex);
    auto forwarding = co_await forwarding_to(world, o, web.port());
    CO_ASSERT_TRUE(forwarding.has_value());
    auto& machine = forwarding->machine;
    for (int round = 0; round < 5; ++round) {
      auto conn = co_await o.carol.endpoint->connect(machine.id(), std::string(mesh::port_forward_protocol));
      CO_ASSERT_TRUE(conn.has_value());
      CO_ASSERT_TRUE(co_await mesh::prove_connection(o.carol.endpoint, *conn));
      auto question = co_await (*conn)->open_bi_stream();
      CO_ASSERT_TRUE(question.has_value());
      CO_ASSERT_TRUE(co_await proto::write_frame(*question->send, proto::encode_body(proto::PortRequest{web.port()})));
      CO_ASSERT_TRUE(co_await question->send->finish());
      CO_ASSERT_TRUE(question->recv->stop(0));
      auto carried = co_await (*conn)->open_bi_stream();
      CO_ASSERT_TRUE(carried.has_value());
      // The stream's opening byte (a TCP connection), then the bytes.
      const std::vector<std::uint8_t> ping{1, 'p', 'i', 'n', 'g'};
      CO_ASSERT_TRUE(co_await write_all(*carried->send, ping));
      // The echo server's greeting ("1:") and the echo.
      std::string got;
      std::array<std::uint8_t, 64> buffer{};
      while (!got.ends_with("ping")) {
        auto n = co_await with_timeout(test_guard, carried->recv->read_some(buffer));
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      EXPECT_EQ(got.substr(got.find(':') + 1), "ping") << "round " << round << ": " << got << "\n" << machine.err();
      (*conn)->close(0, "done");
    }
    EXPECT_EQ(machine.err().find("port request failed"), std::string::npos) << machine.err();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(PortForward, ADeviceWithoutAccessToTheMachineIsClosedWith403AndToldItMayNotUseThePort) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    auto stranger = world.device();

    EXPECT_EQ(co_await refusal_of(*stranger.endpoint, machine.id(), "quorvel/port/1"),
              "closed by peer: unauthorized (code 403)");
    auto opened = co_await mesh::open_forward_connection(stranger.endpoint, machine.id(), 22, std::nullopt);
    EXPECT_EQ(forward_outcome(opened),
              "refusal: you may not use port 22 of this machine; an admin can allow it with a rule");
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Rejected\"", hex(stranger.id())); }));
    EXPECT_FALSE(machine.has_record("\"PortOpen\""));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
