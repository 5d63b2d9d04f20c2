// The daemon's link to quorvel-net against a pipe served in the test: the
// introduction, the adapter settings, the /20 translation both ways, Ping
// and Pong, what is dropped while the link is not ready, and the packet
// taker answering on the reader's turn.

#include "mesh/ip/network_link.hpp"

#include <gtest/gtest.h>

#include "base/buffered_recv.hpp"
#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/timeout.hpp"
#include "ip/local_listener.hpp"
#include "ip/wire.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh::ip {
namespace {

namespace qip = quorvel::ip;
namespace cm = qip::caller_message;
namespace nm = qip::net_message;
using p2p::testing::run;

proto::Ipv4Addr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {{a, b, c, d}}; }

Packet udp(proto::Ipv4Addr from, proto::Ipv4Addr to) {
  return *qip::build_udp_packet({from.ip(), 5000}, {to.ip(), 53}, std::vector<std::uint8_t>{1, 2, 3});
}

Task<void> send_item(SendStream& send, const qip::NetItem& item) {
  std::vector<std::uint8_t> frame;
  EXPECT_TRUE(qip::write_wire_message(item, frame));
  EXPECT_TRUE(co_await write_all(send, frame));
}

// The link started against a pipe of the test, asked for 100.96.0.5 in
// 100.96.0.0/20, and the test's end of the link's connection.
struct LinkedPipe {
  quorvel::testing::TempDir dir;
  Watch<std::optional<AdapterSettings>> settings;
  Watch<std::vector<std::vector<std::uint8_t>>> authorities;
  Channel<Packet> packets_in{16};
  AdapterSettings wanted;
  Adapter adapter;
  std::unique_ptr<SendStream> send;
  std::unique_ptr<BufferedRecv> recv;

  // False when the pipe cannot be bound or the link does not call.
  Task<bool> start(TaskGroup& tasks, PacketTaker take_first = nullptr) {
    const auto pipe = dir.path() / "pipe";
    auto listener = co_await qip::bind_local_pipe(pipe, std::nullopt);
    if (!listener) co_return false;
    LinkInputs inputs{settings.reader(), authorities.reader()};
    inputs.take_first = std::move(take_first);
    adapter = start_network_link(tasks, pipe.string(), qip::CallerRole::Machine, inputs, packets_in);
    wanted.range_v4 = v4(100, 96, 0, 0);
    wanted.ipv4 = v4(100, 96, 0, 5);
    settings.set(wanted);
    auto caller = co_await listener->accept();
    if (!caller) co_return false;
    auto [to_link, from_link] = std::move(caller->socket).split();
    send = std::move(to_link);
    recv = std::make_unique<BufferedRecv>(std::move(from_link), 65536);
    co_return true;
  }

  Task<bool> ready() {
    co_return co_await with_timeout(std::chrono::seconds(30), [](Adapter a) -> Task<void> {
      while (!a.ready()) co_await real_clock().sleep(std::chrono::milliseconds(10));
    }(adapter));
  }
};

TEST(NetworkLink, IntroducesItselfAndTranslatesBetweenTheBlocks) {
  run([](auto) -> Task<void> {
    auto io = co_await this_io_context();
    TaskGroup tasks(*io);
    LinkedPipe link;
    CO_ASSERT_TRUE(co_await link.start(tasks));
    auto& send = link.send;
    auto& reader = link.recv;
    BufferedRecv& recv = *reader;
    const Adapter& adapter = link.adapter;
    const AdapterSettings& wanted = link.wanted;
    auto hello = co_await qip::read_wire_message<qip::CallerMessage>(recv);
    EXPECT_TRUE(hello && hello->as_message() && std::holds_alternative<cm::Introduce>(*hello->as_message()));
    co_await send_item(*send, qip::NetItem::message(nm::PipeVersion{3}));
    auto addresses = co_await qip::read_wire_message<qip::CallerMessage>(recv);
    const auto* use = addresses && addresses->as_message() ? std::get_if<cm::UseAddresses>(addresses->as_message())
                                                           : nullptr;
    EXPECT_TRUE(use && use->settings == wanted);

    // Before quorvel-net reports the adapter nothing goes to the tunnel.
    EXPECT_FALSE(deliver_to_tunnel(adapter, udp(v4(100, 96, 0, 9), v4(100, 96, 0, 5))));
    nm::AdapterState state;
    state.here = v4(10, 40, 0, 0);
    co_await send_item(*send, qip::NetItem::message(state));
    EXPECT_TRUE(co_await link.ready());

    co_await send_item(*send, qip::NetItem::raw(udp(v4(10, 40, 0, 5), v4(10, 40, 0, 9))));
    auto from_tunnel = co_await link.packets_in.recv();
    EXPECT_TRUE(from_tunnel);
    if (from_tunnel) {
      EXPECT_EQ(*from_tunnel, udp(v4(100, 96, 0, 5), v4(100, 96, 0, 9)));
    }

    EXPECT_TRUE(deliver_to_tunnel(adapter, udp(v4(100, 96, 0, 9), v4(100, 96, 0, 5))));
    auto to_tunnel = co_await qip::read_wire_message<qip::CallerMessage>(recv);
    EXPECT_TRUE(to_tunnel && to_tunnel->as_raw());
    if (to_tunnel && to_tunnel->as_raw()) {
      EXPECT_EQ(*to_tunnel->as_raw(), udp(v4(10, 40, 0, 9), v4(10, 40, 0, 5)));
    }

    co_await send_item(*send, qip::NetItem::message(nm::Ping{}));
    auto pong = co_await qip::read_wire_message<qip::CallerMessage>(recv);
    EXPECT_TRUE(pong && pong->as_message() && std::holds_alternative<cm::Pong>(*pong->as_message()));

    // quorvel-net goes away: the link says why and drops what it is given.
    send.reset();
    reader.reset();
    auto down = co_await with_timeout(std::chrono::seconds(30), [](Adapter a) -> Task<void> {
      while (!std::holds_alternative<LinkFailure>(a.state.get()))
        co_await real_clock().sleep(std::chrono::milliseconds(10));
    }(adapter));
    EXPECT_TRUE(down);
    EXPECT_FALSE(adapter.ready());
    tasks.close();
    co_await tasks.join();
  });
}

// The taker sees packets in the network's block and its answers reach the
// pipe in this computer's block, in order; what it leaves goes to the
// packets channel.
TEST(NetworkLink, TakerAnswersOnTheReadersTurn) {
  run([](auto) -> Task<void> {
    auto io = co_await this_io_context();
    TaskGroup tasks(*io);
    // Answers what goes to port 53 with the same bytes, the addresses swapped.
    auto take = [](const Packet& packet, std::vector<Packet>& answers) {
      const auto summary = qip::summarize_packet(packet);
      const auto* flow = std::get_if<qip::FlowSummary>(&summary);
      if (!flow || flow->conversation.to.port != 53) return false;
      answers.push_back(*qip::build_udp_packet(flow->conversation.to, flow->conversation.from,
                                               std::vector<std::uint8_t>(packet.end() - 3, packet.end())));
      return true;
    };
    LinkedPipe link;
    CO_ASSERT_TRUE(co_await link.start(tasks, take));
    auto& send = link.send;
    BufferedRecv& recv = *link.recv;
    (void)co_await qip::read_wire_message<qip::CallerMessage>(recv);
    co_await send_item(*send, qip::NetItem::message(nm::PipeVersion{3}));
    (void)co_await qip::read_wire_message<qip::CallerMessage>(recv);
    nm::AdapterState state;
    state.here = v4(10, 40, 0, 0);
    co_await send_item(*send, qip::NetItem::message(state));
    EXPECT_TRUE(co_await link.ready());

    // Three questions and one other packet in one write.
    std::vector<std::uint8_t> frames;
    for (std::uint8_t host : {7, 8, 9}) {
      EXPECT_TRUE(qip::write_wire_message(qip::NetItem::raw(udp(v4(10, 40, 0, 5), v4(10, 40, 0, host))), frames));
    }
    Packet other = *qip::build_udp_packet({v4(10, 40, 0, 5).ip(), 5000}, {v4(10, 40, 0, 9).ip(), 80},
                                          std::vector<std::uint8_t>{4});
    EXPECT_TRUE(qip::write_wire_message(qip::NetItem::raw(other), frames));
    EXPECT_TRUE(co_await write_all(*send, frames));

    for (std::uint8_t host : {7, 8, 9}) {
      auto answer = co_await with_timeout(std::chrono::seconds(30), qip::read_wire_message<qip::CallerMessage>(recv));
      EXPECT_TRUE(answer && answer->as_raw());
      if (!answer || !answer->as_raw()) break;
      EXPECT_EQ(*answer->as_raw(), *qip::build_udp_packet({v4(10, 40, 0, host).ip(), 53}, {v4(10, 40, 0, 5).ip(), 5000},
                                                              std::vector<std::uint8_t>{1, 2, 3}));
    }
    auto left = co_await link.packets_in.recv();
    EXPECT_TRUE(left);
    if (left) {
      EXPECT_EQ(*left, *qip::build_udp_packet({v4(100, 96, 0, 5).ip(), 5000}, {v4(100, 96, 0, 9).ip(), 80},
                                              std::vector<std::uint8_t>{4}));
    }
    tasks.close();
    co_await tasks.join();
  });
}

}  // namespace
}  // namespace quorvel::mesh::ip
