// The daemon's link to quorvel-net against a pipe served in the test: the
// introduction, the adapter settings, the /20 translation both ways, Ping
// and Pong, what is dropped while the link is not ready, the packet taker
// answering on the reader's turn, what a taker held for the burst going on
// before the reader waits for the next read or, taken in pieces, after each
// piece (to the task it wakes, and with the thread's other work between),
// a burst handed on a batch a turn, a burst that waits in the pipe while
// quorvel-net's end is late to read, and bursts past the queue's room.

#include "mesh/ip/network_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fstream>
#include <numeric>
#include <thread>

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

long read_number(const char* path) {
  std::ifstream in(path);
  long n = 0;
  in >> n;
  return n;
}

Task<void> send_item(SendStream& send, const qip::NetItem& item) {
  std::vector<std::uint8_t> frame;
  EXPECT_TRUE(qip::write_wire_message(item, frame));
  EXPECT_TRUE(co_await write_all(send, frame));
}

// Runs `body` on an io_context of one thread, as a lane runs the engine
// and the links' readers (the harness's run() turns its io on two).
void run_on_one_thread(const std::function<Task<void>(boost::asio::any_io_executor)>& body) {
  boost::asio::io_context io(1);
  std::exception_ptr failure;
  p2p::testing::spawn_body(io, body, [&](std::exception_ptr e) {
    failure = e;
    if (e) io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// quorvel-net's side of the link's introduction: the caller's Introduce and
// its addresses read, version 3 and an adapter at 10.40.0.0 answered.
Task<void> answer_introduction(SendStream& send, BufferedRecv& recv) {
  (void)co_await qip::read_wire_message<qip::CallerMessage>(recv);
  co_await send_item(send, qip::NetItem::message(nm::PipeVersion{3}));
  (void)co_await qip::read_wire_message<qip::CallerMessage>(recv);
  nm::AdapterState state;
  state.here = v4(10, 40, 0, 0);
  co_await send_item(send, qip::NetItem::message(state));
}

// The link started against a pipe of the test, asked for 100.96.0.5 in
// 100.96.0.0/20, and the test's end of the link's connection.
struct LinkedPipe {
  quorvel::testing::TempDir dir;
  Watch<std::optional<AdapterSettings>> settings;
  Watch<std::vector<std::vector<std::uint8_t>>> authorities;
  // What the link's taker took, unless the test gives a taker of its own.
  Channel<Packet> taken{16};
  std::function<void()> taken_burst;
  bool taken_in_pieces = false;
  AdapterSettings wanted;
  Adapter adapter;
  std::unique_ptr<SendStream> send;
  std::unique_ptr<BufferedRecv> recv;

  // False when the pipe cannot be bound or the link does not call.
  Task<bool> start(TaskGroup& tasks, PacketTaker take_packet = nullptr) {
    const auto pipe = dir.path() / "pipe";
    auto listener = co_await qip::bind_local_pipe(pipe, std::nullopt);
    if (!listener) co_return false;
    LinkInputs inputs{settings.reader(), authorities.reader()};
    inputs.take_packet = std::move(take_packet);
    if (!inputs.take_packet) {
      inputs.take_packet = [into = taken](Packet packet, std::vector<Packet>&) mutable {
        (void)into.try_send(std::move(packet));
      };
    }
    inputs.taken_burst = taken_burst;
    inputs.taken_in_pieces = taken_in_pieces;
    adapter = start_network_link(tasks, pipe.string(), qip::CallerRole::Machine, inputs);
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

  // Started, introduced as quorvel-net answers, and ready: false when any
  // step is not.
  Task<bool> start_ready(TaskGroup& tasks, PacketTaker take_packet = nullptr) {
    const bool started = co_await start(tasks, std::move(take_packet));
    if (!started) co_return false;
    co_await answer_introduction(*send, *recv);
    co_return co_await ready();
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

    // Before quorvel-net reports the adapter a packet for the tunnel waits
    // for the report, and goes in the block that it names.
    EXPECT_FALSE(adapter.ready());
    EXPECT_TRUE(deliver_to_tunnel(adapter, udp(v4(100, 96, 0, 8), v4(100, 96, 0, 5))));
    nm::AdapterState state;
    state.here = v4(10, 40, 0, 0);
    co_await send_item(*send, qip::NetItem::message(state));
    EXPECT_TRUE(co_await link.ready());
    auto early = co_await qip::read_wire_message<qip::CallerMessage>(recv);
    EXPECT_TRUE(early && early->as_raw() && *early->as_raw() == udp(v4(10, 40, 0, 8), v4(10, 40, 0, 5)));

    co_await send_item(*send, qip::NetItem::raw(udp(v4(10, 40, 0, 5), v4(10, 40, 0, 9))));
    auto from_tunnel = co_await link.taken.recv();
    EXPECT_TRUE(from_tunnel);
    if (from_tunnel) {
      EXPECT_EQ(*from_tunnel, udp(v4(100, 96, 0, 5), v4(100, 96, 0, 9)));
    }
    // The tunnel's block moves: the next packet is taken from the new one.
    state.here = v4(10, 48, 0, 0);
    co_await send_item(*send, qip::NetItem::message(state));
    co_await send_item(*send, qip::NetItem::raw(udp(v4(10, 48, 0, 5), v4(10, 48, 0, 9))));
    auto from_moved = co_await link.taken.recv();
    EXPECT_TRUE(from_moved && *from_moved == udp(v4(100, 96, 0, 5), v4(100, 96, 0, 9)));
    // And back; a packet read after the message shows the reader took it.
    state.here = v4(10, 40, 0, 0);
    co_await send_item(*send, qip::NetItem::message(state));
    co_await send_item(*send, qip::NetItem::raw(udp(v4(10, 40, 0, 5), v4(10, 40, 0, 9))));
    auto from_again = co_await link.taken.recv();
    EXPECT_TRUE(from_again && *from_again == udp(v4(100, 96, 0, 5), v4(100, 96, 0, 9)));

    EXPECT_TRUE(deliver_to_tunnel(adapter, udp(v4(100, 96, 0, 9), v4(100, 96, 0, 5))));
    auto to_tunnel = co_await qip::read_wire_message<qip::CallerMessage>(recv);
    EXPECT_TRUE(to_tunnel && to_tunnel->as_raw());
    if (to_tunnel && to_tunnel->as_raw()) {
      EXPECT_EQ(*to_tunnel->as_raw(), udp(v4(10, 40, 0, 9), v4(10, 40, 0, 5)));
    }
    // A packet left in its link's datagram, after the kind byte, goes as
    // itself.
    Packet datagram = udp(v4(100, 96, 0, 7), v4(100, 96, 0, 5));
    datagram.insert(datagram.begin(), 0);
    TunnelBurst burst;
    burst.hold(qip::LinkPacket{std::move(datagram), 1});
    EXPECT_EQ(burst.release(adapter), 0u);
    auto in_place = co_await qip::read_wire_message<qip::CallerMessage>(recv);
    EXPECT_TRUE(in_place && in_place->as_raw());
    if (in_place && in_place->as_raw()) {
      EXPECT_EQ(*in_place->as_raw(), udp(v4(10, 40, 0, 7), v4(10, 40, 0, 5)));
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
// pipe in this computer's block, in order; what it does not answer it takes
// on (here to the test), in the network's block too.
TEST(NetworkLink, TakerAnswersOnTheReadersTurn) {
  run([](auto) -> Task<void> {
    auto io = co_await this_io_context();
    TaskGroup tasks(*io);
    LinkedPipe link;
    // Answers what goes to port 53 with the same bytes, the addresses swapped.
    auto take = [others = link.taken](Packet packet, std::vector<Packet>& answers) mutable {
      const auto summary = qip::summarize_packet(packet);
      const auto* flow = std::get_if<qip::FlowSummary>(&summary);
      if (!flow || flow->conversation.to.port != 53) {
        (void)others.try_send(std::move(packet));
        return;
      }
      answers.push_back(*qip::build_udp_packet(flow->conversation.to, flow->conversation.from,
                                               std::vector<std::uint8_t>(packet.end() - 3, packet.end())));
    };
    CO_ASSERT_TRUE(co_await link.start_ready(tasks, take));
    auto& send = link.send;
    BufferedRecv& recv = *link.recv;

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
    auto left = co_await link.taken.recv();
    EXPECT_TRUE(left);
    if (left) {
      EXPECT_EQ(*left, *qip::build_udp_packet({v4(100, 96, 0, 5).ip(), 5000}, {v4(100, 96, 0, 9).ip(), 80},
                                              std::vector<std::uint8_t>{4}));
    }
    tasks.close();
    co_await tasks.join();
  });
}

// A taker that holds what it takes for the burst (as the daemon's links hold
// their datagrams, and the network service's engine its packets) hands it
// on when it hears that the burst goes on, to a task that waits for it (a
// link's connection, the engine's loop). A long read of the pipe reaches
// that task whole, in order and in the network's block: all at once, when
// the reader has used the read up and before it waits for the next; or, for
// a taker that takes in pieces, a piece each time the task wakes, while the
// rest of the read still waits, so that the first packets go on before the
// last are read. On one thread, as the engine's lane: on two (the harness's
// run()), the task would take beside the reader rather than between its
// pieces.
class TakenBurstsOfALongRead : public ::testing::TestWithParam<bool> {};

TEST_P(TakenBurstsOfALongRead, ReachTheTaskTheyWakeWholeAndInOrder) {
  const bool in_pieces = GetParam();
  run_on_one_thread([in_pieces](auto) -> Task<void> {
    constexpr std::size_t pieces = 4;
    constexpr std::size_t sent = pieces * held_packets_limit;
    const auto numbered = [](std::size_t n, proto::Ipv4Addr from, proto::Ipv4Addr to) {
      return *qip::build_udp_packet({from.ip(), 5000}, {to.ip(), 80},
                                    std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)});
    };
    auto io = co_await this_io_context();
    TaskGroup tasks(*io);
    std::vector<Packet> held;
    Channel<Packet> handed(sent);
    std::size_t bursts = 0;
    LinkedPipe link;
    link.taken_in_pieces = in_pieces;
    link.taken_burst = [&held, &bursts, handed]() mutable {
      ++bursts;
      for (auto& packet : held) (void)handed.try_send(std::move(packet));
      held.clear();
    };
    auto take = [&held](Packet packet, std::vector<Packet>&) { held.push_back(std::move(packet)); };
    CO_ASSERT_TRUE(co_await link.start_ready(tasks, take));
    // What the task finds each time it wakes, and all it took in order. It
    // waits before the read comes, so that every hand-over wakes it.
    std::vector<std::size_t> takes;
    std::vector<Packet> got;
    auto taking = [](Channel<Packet> in, std::vector<std::size_t>& takes, std::vector<Packet>& got) -> Task<void> {
      while (got.size() < sent) {
        auto first = co_await in.recv();
        if (!first) co_return;
        got.push_back(std::move(*first));
        std::size_t n = 1;
        while (auto more = in.try_recv()) {
          got.push_back(std::move(*more));
          ++n;
        }
        takes.push_back(n);
      }
    }(handed, takes, got);
    tasks.spawn(std::move(taking), "woken task");
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    std::vector<std::uint8_t> frames;
    for (std::size_t n = 0; n < sent; ++n) {
      EXPECT_TRUE(qip::write_wire_message(qip::NetItem::raw(numbered(n, v4(10, 40, 0, 5), v4(10, 40, 0, 9))), frames));
    }
    // One write, which the reader takes in one read.
    EXPECT_TRUE(co_await write_all(*link.send, frames));
    auto all_taken = [](const std::vector<Packet>& got) -> Task<void> {
      while (got.size() < sent) co_await real_clock().sleep(std::chrono::milliseconds(1));
    }(got);
    EXPECT_TRUE(co_await with_timeout(std::chrono::seconds(30), std::move(all_taken)));
    const auto expected =
        in_pieces ? std::vector<std::size_t>(pieces, held_packets_limit) : std::vector<std::size_t>{sent};
    EXPECT_EQ(takes, expected);
    EXPECT_EQ(bursts, expected.size());
    EXPECT_EQ(got.size(), sent);
    for (std::size_t n = 0; n < std::min(got.size(), sent); ++n) {
      EXPECT_EQ(got[n], numbered(n, v4(100, 96, 0, 5), v4(100, 96, 0, 9))) << n;
    }
    tasks.close();
    co_await tasks.join();
  });
}

INSTANTIATE_TEST_SUITE_P(NetworkLink, TakenBurstsOfALongRead, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InPieces" : "WholeRead"; });

// A taker that routes on the reader's thread (the network service's engine,
// whose links' readers bring the answers on the same thread) takes a long
// read in order, hears that the burst goes on after every piece, and the
// thread's other work (here a task that counts its turns) runs between the
// pieces, not only once the whole read is taken.
TEST(NetworkLink, ATakerInPiecesLetsTheThreadsOtherWorkRunBetweenThem) {
  run_on_one_thread([](auto) -> Task<void> {
    constexpr std::size_t pieces = 4;
    constexpr std::size_t sent = pieces * held_packets_limit;
    auto io = co_await this_io_context();
    TaskGroup tasks(*io);
    std::vector<std::size_t> taken;
    // The packets taken and the other task's turns, at each end of a piece.
    std::vector<std::pair<std::size_t, std::size_t>> ends;
    std::size_t turns = 0;
    bool counting = true;
    LinkedPipe link;
    link.taken_in_pieces = true;
    link.taken_burst = [&] { ends.emplace_back(taken.size(), turns); };
    auto take = [&taken](Packet packet, std::vector<Packet>&) {
      const auto payload = qip::udp_payload(packet);
      taken.push_back(payload && payload->size() == 1 ? (*payload)[0] : 255);
    };
    CO_ASSERT_TRUE(co_await link.start_ready(tasks, take));
    tasks.spawn(
        [](std::size_t& turns, const bool& counting) -> Task<void> {
          auto executor = co_await boost::asio::this_coro::executor;
          while (counting) {
            ++turns;
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
          }
        }(turns, counting),
        "other work");
    std::vector<std::uint8_t> frames;
    for (std::size_t n = 0; n < sent; ++n) {
      auto packet = *qip::build_udp_packet({v4(10, 40, 0, 5).ip(), 5000}, {v4(10, 40, 0, 9).ip(), 80},
                                           std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)});
      EXPECT_TRUE(qip::write_wire_message(qip::NetItem::raw(packet), frames));
    }
    // One write, which the reader takes in one read.
    EXPECT_TRUE(co_await write_all(*link.send, frames));
    auto all_taken = [](const std::vector<std::size_t>& taken) -> Task<void> {
      while (taken.size() < sent) co_await real_clock().sleep(std::chrono::milliseconds(1));
    }(taken);
    EXPECT_TRUE(co_await with_timeout(std::chrono::seconds(30), std::move(all_taken)));
    counting = false;
    std::vector<std::size_t> in_order(sent);
    std::iota(in_order.begin(), in_order.end(), std::size_t{0});
    EXPECT_EQ(taken, in_order);
    CO_ASSERT_EQ(ends.size(), pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
      EXPECT_EQ(ends[i].first, (i + 1) * held_packets_limit) << i;
      if (i > 0) {
        EXPECT_GT(ends[i].second, ends[i - 1].second) << i;
      }
    }
    tasks.close();
    co_await tasks.join();
  });
}

// quorvel-net's end reads nothing for a while (its turn comes late on a busy
// computer) while the link hands on a burst of full-size packets twice as
// many as its queue holds, a batch a turn with the writer's turn between.
// The pipe keeps what the queue cannot, so every packet arrives, in order,
// once that end reads again. With the system's usual room in the pipe, the
// writer stopped at the full pipe and all past the queue was dropped. The
// link runs on one thread, as on a daemon's lane, so that the writer runs
// exactly when the burst gives the thread up (on two, the burst could go on
// while the writer waited for the other thread, and the queue filled).
TEST(NetworkLink, APipeThatIsNotReadForAWhileHoldsABurstOfFullPackets) {
  if (::geteuid() != 0 && read_number("/proc/sys/net/core/wmem_max") < qip::net_pipe_send_buffer_bytes)
    GTEST_SKIP() << "needs root, or net.core.wmem_max of 4 MiB, for the pipe's room";
  run_on_one_thread([](auto) -> Task<void> {
    constexpr std::size_t burst = 2 * outgoing_queue_capacity;
    auto io = co_await this_io_context();
    TaskGroup tasks(*io);
    LinkedPipe link;
    const bool ready = co_await link.start_ready(tasks);
    CO_ASSERT_TRUE(ready);
    BufferedRecv& recv = *link.recv;

    std::size_t dropped = 0;
    TunnelBurst held;
    for (std::size_t n = 0; n < burst; ++n) {
      std::vector<std::uint8_t> payload(1300, 0);
      payload[0] = static_cast<std::uint8_t>(n >> 8);
      payload[1] = static_cast<std::uint8_t>(n);
      auto packet = *qip::build_udp_packet({v4(100, 96, 0, 9).ip(), 5000}, {v4(100, 96, 0, 5).ip(), 53}, payload);
      held.hold(std::move(packet));
      if ((n + 1) % link_read_batch != 0) continue;
      dropped += held.release(link.adapter);
      co_await let_tunnel_writer_run(link.adapter);
    }
    dropped += held.release(link.adapter);
    EXPECT_EQ(dropped, 0u);

    std::size_t arrived = 0;
    for (; arrived < burst - dropped; ++arrived) {
      auto reading = qip::read_wire_message<qip::CallerMessage>(recv);
      auto frame = co_await with_timeout(std::chrono::seconds(30), std::move(reading));
      const Packet* packet = frame ? frame->as_raw() : nullptr;
      const auto payload = packet ? qip::udp_payload(*packet) : std::nullopt;
      const bool numbered =
          payload && payload->size() == 1300 && ((std::size_t{(*payload)[0]} << 8) | (*payload)[1]) == arrived;
      EXPECT_TRUE(numbered) << arrived;
      if (!numbered) break;
    }
    EXPECT_EQ(arrived, burst);
    tasks.close();
    co_await tasks.join();
  });
}

// Two bursts for the tunnel, handed on one after the other in one turn (the
// writer has no turn between), into a queue with room for all of the first
// and less than all of the second: the queue takes them in order until it
// is full, the second's hand-over counts the rest as dropped, and those
// never reach the pipe. The second is released to the writer, or written in
// its place (its holder writes a batch from the queue's front and leaves
// the rest to the writer). On one thread, so that the writer runs only
// afterwards.
class TunnelBurstsPastTheQueuesRoom : public ::testing::TestWithParam<bool> {};

TEST_P(TunnelBurstsPastTheQueuesRoom, KeepTheirFirstInOrderAndCountTheRest) {
  const bool written_in_place = GetParam();
  run_on_one_thread([written_in_place](auto) -> Task<void> {
    auto io = co_await this_io_context();
    TaskGroup tasks(*io);
    LinkedPipe link;
    const bool ready = co_await link.start_ready(tasks);
    CO_ASSERT_TRUE(ready);
    BufferedRecv& recv = *link.recv;
    std::size_t room = 0;
    {
      std::lock_guard lock(link.adapter.shared->mutex);
      room = outgoing_queue_capacity - link.adapter.shared->link->queue.size();
    }
    CO_ASSERT_TRUE(room > 10);
    const auto numbered = [](std::size_t n) {
      const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      return *qip::build_udp_packet({v4(100, 96, 0, 9).ip(), 5000}, {v4(100, 96, 0, 5).ip(), 53}, payload);
    };
    TunnelBurst burst;
    std::size_t n = 0;
    for (; n < room - 10; ++n) burst.hold(numbered(n));
    const std::size_t first_dropped = burst.release(link.adapter);
    for (; n < room + 20; ++n) burst.hold(numbered(n));
    std::size_t second_dropped = 0;
    if (written_in_place) {
      second_dropped = co_await burst.write_now(link.adapter);
    } else {
      second_dropped = burst.release(link.adapter);
    }
    EXPECT_EQ(first_dropped, 0u);
    EXPECT_EQ(second_dropped, 20u);
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < room; ++i) expected.push_back(i);
    // Once those are read, a last packet: none of the dropped come before it.
    expected.push_back(room + 20);
    std::vector<std::size_t> arrived;
    while (arrived.size() < expected.size()) {
      if (arrived.size() == room) {
        burst.hold(numbered(room + 20));
        EXPECT_EQ(burst.release(link.adapter), 0u);
      }
      auto reading = qip::read_wire_message<qip::CallerMessage>(recv);
      auto frame = co_await with_timeout(std::chrono::seconds(30), std::move(reading));
      const Packet* packet = frame ? frame->as_raw() : nullptr;
      const auto payload = packet ? qip::udp_payload(*packet) : std::nullopt;
      CO_ASSERT_TRUE(payload && payload->size() == 2);
      arrived.push_back((std::size_t{(*payload)[0]} << 8) | (*payload)[1]);
    }
    EXPECT_EQ(arrived, expected);
    tasks.close();
    co_await tasks.join();
  });
}

INSTANTIATE_TEST_SUITE_P(NetworkLink, TunnelBurstsPastTheQueuesRoom, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WrittenInPlace" : "Released"; });

// A link's reader writes its burst to the pipe in the writer's place while
// an earlier burst, released to the writer, still waits in the queue (the
// writer has had no turn): the earlier burst arrives first, then this one,
// every packet whole, from where its datagram left it, and moved into this
// computer's block.
TEST(NetworkLink, ABurstWrittenInTheWritersPlaceGoesBehindWhatWaitsAndArrivesWhole) {
  run_on_one_thread([](auto) -> Task<void> {
    auto io = co_await this_io_context();
    TaskGroup tasks(*io);
    LinkedPipe link;
    const bool ready = co_await link.start_ready(tasks);
    CO_ASSERT_TRUE(ready);
    BufferedRecv& recv = *link.recv;
    constexpr std::size_t each = 5;
    const auto payload_of = [](std::size_t n) {
      std::vector<std::uint8_t> payload(1200);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(n * 31 + i);
      return payload;
    };
    // Each packet behind a datagram's kind byte, as a link's reader holds it.
    const auto in_datagram = [&](std::size_t n) {
      auto packet = *qip::build_udp_packet({v4(100, 96, 0, 9).ip(), 5000}, {v4(100, 96, 0, 5).ip(), 53}, payload_of(n));
      Packet datagram{0};
      datagram.insert(datagram.end(), packet.begin(), packet.end());
      return qip::LinkPacket{std::move(datagram), 1};
    };
    TunnelBurst burst;
    for (std::size_t n = 0; n < each; ++n) burst.hold(in_datagram(n));
    EXPECT_EQ(burst.release(link.adapter), 0u);
    for (std::size_t n = each; n < 2 * each; ++n) burst.hold(in_datagram(n));
    EXPECT_EQ(co_await burst.write_now(link.adapter), 0u);
    for (std::size_t n = 0; n < 2 * each; ++n) {
      auto reading = qip::read_wire_message<qip::CallerMessage>(recv);
      auto frame = co_await with_timeout(std::chrono::seconds(30), std::move(reading));
      const Packet* packet = frame ? frame->as_raw() : nullptr;
      CO_ASSERT_TRUE(packet != nullptr);
      const auto summary = qip::summarize_packet(*packet);
      const auto* flow = std::get_if<qip::FlowSummary>(&summary);
      EXPECT_TRUE(flow && flow->destination == v4(10, 40, 0, 5).ip()) << n;
      const auto payload = qip::udp_payload(*packet);
      CO_ASSERT_TRUE(payload.has_value());
      EXPECT_TRUE(std::ranges::equal(*payload, payload_of(n))) << n;
    }
    tasks.close();
    co_await tasks.join();
  });
}

// A burst half as large again as the queue to the pipe, handed on the way a
// link's reader hands on what arrived: a batch a turn, each released, then
// a turn for the writer. Every packet reaches the pipe, in order; handed on
// in one turn, all but the queue's first 1024 were dropped. The link runs
// alone on one thread, as on a daemon's lane, where the writer runs only
// when the reader gives the thread up; quorvel-net's end reads on a thread
// of its own, so that only the link can fall behind.
TEST(NetworkLink, ABurstHandedOnABatchATurnReachesThePipeWhole) {
  constexpr std::size_t burst = outgoing_queue_capacity + outgoing_queue_capacity / 2;
  quorvel::testing::TempDir dir;
  const auto pipe = dir.path() / "pipe";
  std::atomic<bool> bound{false};
  std::atomic<bool> net_done{false};
  std::vector<Packet> arrived;

  // quorvel-net: introduces the adapter, then reads a whole buffer at a time
  // until the burst is in or the link goes away.
  const auto net_side = [&]() -> Task<void> {
    auto listener = co_await qip::bind_local_pipe(pipe, std::nullopt);
    CO_ASSERT_TRUE(listener);
    bound = true;
    auto caller = co_await listener->accept();
    CO_ASSERT_TRUE(caller);
    auto halves = std::move(caller->socket).split();
    auto send = std::move(halves.send);
    BufferedRecv recv(std::move(halves.recv), 65536);
    co_await answer_introduction(*send, recv);
    while (arrived.size() < burst) {
      auto frame = co_await qip::read_wire_message<qip::CallerMessage>(recv);
      if (!frame) break;
      if (frame->as_raw()) arrived.push_back(*frame->as_raw());
    }
  };
  boost::asio::io_context net_io(1);
  std::exception_ptr net_failure;
  boost::asio::co_spawn(net_io, net_side(), [&](std::exception_ptr e) {
    net_failure = e;
    net_done = true;
  });
  std::thread net_thread([&] { net_io.run(); });

  std::size_t dropped = 0;
  std::size_t first_dropped = 0;
  const auto daemon_side = [&]() -> Task<void> {
    auto io = co_await this_io_context();
    TaskGroup tasks(*io);
    const auto until = [](const std::atomic<bool>& flag) -> Task<void> {
      while (!flag) co_await real_clock().sleep(std::chrono::milliseconds(10));
    };
    auto binding = until(bound);
    auto bound_in_time = co_await with_timeout(std::chrono::seconds(30), std::move(binding));
    EXPECT_TRUE(bound_in_time);
    Watch<std::optional<AdapterSettings>> settings;
    Watch<std::vector<std::vector<std::uint8_t>>> authorities;
    LinkInputs inputs{settings.reader(), authorities.reader()};
    // This quorvel-net brings no packets from the tunnel.
    inputs.take_packet = [](Packet, std::vector<Packet>&) {};
    Adapter adapter = start_network_link(tasks, pipe.string(), qip::CallerRole::Machine, std::move(inputs));
    AdapterSettings wanted;
    wanted.range_v4 = v4(100, 96, 0, 0);
    wanted.ipv4 = v4(100, 96, 0, 5);
    settings.set(wanted);
    const auto ready = [](Adapter a) -> Task<void> {
      while (!a.ready()) co_await real_clock().sleep(std::chrono::milliseconds(10));
    };
    auto linking = ready(adapter);
    auto ready_in_time = co_await with_timeout(std::chrono::seconds(30), std::move(linking));
    EXPECT_TRUE(ready_in_time);
    const bool linked = ready_in_time.has_value();
    TunnelBurst held;
    // The batch's dropped are its last ones: the first of them is the batch's
    // end less their number.
    const auto release = [&](std::size_t end) {
      const std::size_t lost = held.release(adapter);
      if (lost && dropped == 0) first_dropped = end - lost;
      dropped += lost;
    };
    for (std::size_t n = 0; linked && n < burst; ++n) {
      const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      auto packet = *qip::build_udp_packet({v4(100, 96, 0, 9).ip(), 5000}, {v4(100, 96, 0, 5).ip(), 53}, payload);
      held.hold(std::move(packet));
      if ((n + 1) % link_read_batch != 0) continue;
      release(n + 1);
      co_await let_tunnel_writer_run(adapter);
    }
    release(burst);
    // What was dropped never arrives: the link goes away at once instead.
    if (linked && dropped == 0) {
      auto reading = until(net_done);
      auto read_in_time = co_await with_timeout(std::chrono::seconds(30), std::move(reading));
      EXPECT_TRUE(read_in_time);
    }
    tasks.close();
    co_await tasks.join();
  };
  boost::asio::io_context link_io(1);
  std::exception_ptr link_failure;
  boost::asio::co_spawn(link_io, daemon_side(), [&](std::exception_ptr e) { link_failure = e; });
  link_io.run();
  // The link closed the pipe, so quorvel-net's end has ended or is stuck
  // where no link ever came.
  if (!net_done) {
    const auto ending = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!net_done && std::chrono::steady_clock::now() < ending) std::this_thread::yield();
  }
  net_io.stop();
  net_thread.join();
  if (link_failure) std::rethrow_exception(link_failure);
  if (net_failure) std::rethrow_exception(net_failure);

  EXPECT_EQ(dropped, 0u) << "first dropped: " << first_dropped;
  EXPECT_EQ(arrived.size(), burst);
  for (std::size_t n = 0; n < arrived.size(); ++n) {
    const Packet& packet = arrived[n];
    const bool numbered = packet.size() >= 2 && ((std::size_t{packet[packet.size() - 2]} << 8) | packet.back()) == n;
    EXPECT_TRUE(numbered) << n;
    if (!numbered) break;
  }
}

}  // namespace
}  // namespace quorvel::mesh::ip
