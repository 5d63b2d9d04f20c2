// Withdrawing the exit with no private network running: the direct
// exchange with quorvel-net, played by a socket of the test, and the exit
// request that uses it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "base/task_group.hpp"
#include "ip/wire.hpp"
#include "network/kill_switch_exchange.hpp"
#include "ip/net_pipe.hpp"
#include "ip/local_listener.hpp"
#include "ip/net_pipe_client.hpp"
#include "net/tests/helper_world.hpp"
#include "network/tests/service_fixture.hpp"

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;
namespace nm = ip::net_message;
using NetPipeMessage = ip::NetMessage;
using testing::block;
using testing::RunningService;
using testing::ServiceFolder;

using Frames = std::vector<std::vector<std::uint8_t>>;

// Encodes a message with the project's own wire writer, so that the scripted replies have the form
// a real pipe carries. A failed encoding is recorded as a test failure, but the function still
// returns whatever bytes it has.
std::vector<std::uint8_t> frame(NetPipeMessage message) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(ip::write_wire_message(ip::PipeItem<NetPipeMessage>::message(std::move(message)), out));
  return out;
}

// Compared byte for byte with what the exchange sends. Its size, 16 bytes, also decides how much
// play_net reads before it replies, so a longer or shorter withdrawal has to be changed here as
// well.
const std::vector<std::uint8_t> withdraw = {0x00, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00, 0x02,
                                            0x01, 0x05, 0x00, 0x00, 0x02, 0x01, 0x01, 0x00};

// Plays quorvel-net for one connection: reads what the service withdraws,
// writes `frames`, then closes (or, with `hold`, stays silent until the end).
Task<void> play_net(ip::LocalListener& listener, Frames frames, std::vector<std::uint8_t>& heard) {
  auto caller = co_await listener.accept();
  if (!caller) co_return;
  // read_exact fills the buffer it is given, so the buffer must have its full size first. If no
  // caller is ever accepted, `heard` stays empty and the comparison with `withdraw` fails.
  heard.assign(withdraw.size(), 0);
  if (auto got = co_await read_exact(caller->socket, heard); !got) co_return;
  // Nothing is written until the whole withdrawal has arrived. The connection closes when `caller`
  // goes out of scope at the end, and the exchange then sees an early end of file if it still
  // wants more.
  for (const auto& f : frames) {
    if (auto sent = co_await write_all(caller->socket, f); !sent) co_return;
  }
}

TEST(KillSwitchExchange, FollowsWhatQuorvelNetSays) {
  // Opens each script but the one about another version, so that the exchange gets past the
  // version check to the frame the case is about.
  const auto version3 = frame(nm::PipeVersion{3});
  struct Case {
    const char* what;
    Frames frames;
    std::string error;  // empty: success
  };
  // A text in the exit state is no failure by itself: "dropped" comes with neither routing nor
  // blocking and counts as success, while the stuck firewall is still blocking and its text
  // becomes the error. A state that is still routed settles nothing, so the exchange reads on
  // until the close. The frame that is too long announces 0x4001 = 16385 bytes and sends none of
  // them, so it has to be refused from its header.
  const std::vector<Case> cases = {
      {"reports before the exit state",
       {version3,
        {0x00, 0x02, 0x00, 0xAB, 0xCD},
        frame(nm::AdapterState{}),
        frame(nm::RouteList{}),
        frame(nm::ExitState{false, false, "dropped"})},
       ""},
      {"another version",
       {frame(nm::PipeVersion{2}), frame(nm::ExitState{})},
       "the network service has another version; restart both"},
      {"a refusal", {version3, frame(nm::PipeRefusal{"only the network service"})}, "only the network service"},
      {"a problem while blocked",
       {version3, frame(nm::ExitState{false, true, "the firewall is stuck"})},
       "the firewall is stuck"},
      {"still routed, then the end",
       {version3, frame(nm::ExitState{true, false, std::nullopt})},
       "quorvel-net hung up: early eof"},
      {"a frame of kind 2", {version3, {0x00, 0x00, 0x02}}, "quorvel-net hung up: a message of an unknown kind"},
      {"a frame too long", {version3, {0x40, 0x01, 0x01}}, "quorvel-net hung up: a message that is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceFolder folder;
    std::vector<std::uint8_t> heard;
    // The lambda captures nothing and gets all it needs as parameters: a coroutine keeps its
    // parameters in its own frame, whereas captures live only as long as the lambda object.
    auto outcome = block([](fs::path pipe, Frames frames, std::vector<std::uint8_t>& h) -> Task<Result<void>> {
      auto executor = co_await boost::asio::this_coro::executor;
      // TaskGroup needs the io_context itself, not an executor. The cast holds only while block
      // runs its tasks on an io_context.
      auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
      // Bound before the exchange starts, so that its connect finds a socket; the connection can
      // wait in the listen queue until play_net accepts it.
      auto listener = co_await ip::bind_local_pipe_for_users(pipe, {});
      if (!listener) co_return fail(std::move(listener).error());
      TaskGroup net(io);
      net.spawn(play_net(*listener, std::move(frames), h), "quorvel-net");
      auto done = co_await kill_switch_off_exchange(pipe);
      // play_net uses the listener of this coroutine and the caller's `heard` by reference, so it
      // must end before either is used or destroyed.
      co_await net.join();
      co_return done;
    }(folder.pipe(), c.frames, heard));
    // Checked for failing cases too. As play_net answers only after the last of these bytes, the
    // exchange must send the whole withdrawal without first waiting for a version.
    EXPECT_EQ(heard, withdraw);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().text();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), c.error);
    }
  }
  // No listener is bound in this folder. Only the start of the text is compared, because the rest
  // gives the cause of the failed connection.
  ServiceFolder nobody;
  auto missing = block(kill_switch_off_exchange(nobody.pipe()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("quorvel-net is not installed or does not run: "));
}

// The chosen exit becomes "off" whether or not quorvel-net answers; the marker `exit-on` goes only
// with its confirmation. A withdrawal that failed thus stays on record.
TEST(KillSwitchExchange, TurningTheExitOffClearsExitOnOnlyOnceQuorvelNetConfirms) {
  for (bool confirms : {true, false}) {
    SCOPED_TRACE(confirms ? "quorvel-net confirms" : "nothing at quorvel-net's pipe");
    ServiceFolder folder;
    // Both files must exist before the service starts. Each stream is a temporary, closed and
    // flushed at the end of its statement, and `exit-on` can stay empty because its presence is
    // what counts.
    std::ofstream(folder.state() / "exit") << "gw\nlan\n";
    std::ofstream(folder.state() / "exit-on");
    RunningService service(folder);
    std::vector<std::uint8_t> heard;
    auto answer = block([](const ServiceFolder& f, bool answer_it, std::vector<std::uint8_t>& h)
                            -> Task<Result<std::optional<ip::service_answer::ExitState>>> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
      TaskGroup net(io);
      // Declared outside the branch because play_net keeps a reference to it until the join below.
      // Without a listener nothing is spawned and the join has nothing to wait for.
      std::optional<ip::LocalListener> listener;
      if (answer_it) {
        // The service reaches quorvel-net under this name in its state folder, so the listener
        // must be there before the exit request goes out.
        auto bound = co_await ip::bind_local_pipe_for_users(f.state() / "no-net-pipe", {});
        if (!bound) co_return fail(std::move(bound).error());
        listener.emplace(std::move(*bound));
        Frames frames = {frame(nm::PipeVersion{3}), frame(nm::ExitState{false, false, std::nullopt})};
        net.spawn(play_net(*listener, std::move(frames), h), "quorvel-net");
      }
      const mesh::ServicePipe pipe = f.client();
      auto exit = co_await mesh::set_service_exit(pipe, "off");
      co_await net.join();
      co_return exit;
    }(folder, confirms, heard));
    // Two things can be absent: the outer result holds an error, the inner optional is empty when
    // no service was reached. The message tells them apart.
    ASSERT_TRUE(answer && *answer) << (answer ? "no service" : answer.error().text());
    EXPECT_EQ((*answer)->exit, "off");
    EXPECT_TRUE((*answer)->lan);
    std::ifstream in(folder.state() / "exit");
    // The first line holds the chosen exit, the second the direct local network. Turning the exit
    // off rewrites "gw" and must leave "lan" as it was.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "off\nlan\n");
    EXPECT_EQ(folder.has("exit-on"), !confirms);
  }
}

// Both ends for real: quorvel-net as a process in a namespace of the test's
// own holds a kill switch that a running network left behind; turning the
// exit off through the service's pipe withdraws it there.
Task<Result<void>> leave_a_kill_switch(std::filesystem::path net_pipe) {
  namespace cm = ip::caller_message;
  // The connection belongs to this coroutine, so returning hangs up while the exit is still in
  // use. What quorvel-net keeps in place after that is the kill switch the test withdraws.
  auto connection = co_await ip::connect_net_pipe(net_pipe.string(), ip::CallerRole::Client);
  if (!connection) co_return fail(std::move(connection).error());
  ip::AdapterSettings settings;
  settings.range_v4.octets = {198, 18, 16, 0};
  settings.range_v6.octets = {0xfd, 1, 2, 3, 4, 5};
  settings.ipv4 = proto::Ipv4Addr{{198, 18, 16, 20}};
  settings.ipv6.octets = {0xfd, 1, 2, 3, 4, 5, 0x20, 0x20};
  const ip::CallerMessage addresses = cm::UseAddresses{settings};
  const ip::CallerMessage exit = cm::UseExit{ip::ExitChoice{true, {}}};
  (void)connection->sender->add(addresses);
  (void)connection->sender->add(exit);
  if (auto sent = co_await connection->sender->flush(); !sent) co_return fail(std::move(sent).error());
  // Passes over packets, other messages and exit states that do not block yet. Returning any
  // earlier could hang up before the kill switch is in place.
  for (;;) {
    auto item = co_await connection->receiver->next();
    if (!item) co_return fail(std::move(item).error());
    const auto* state = item->as_message() ? std::get_if<nm::ExitState>(item->as_message()) : nullptr;
    if (state && state->blocked) co_return Result<void>{};
  }
}

TEST(KillSwitchExchange, WithdrawsTheKillSwitchOfARealQuorvelNet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for quorvel-net in a network namespace";
  ServiceFolder folder;
  std::ofstream(folder.state() / "exit") << "gw\nlan\n";
  std::ofstream(folder.state() / "exit-on");
  net::testing::HelperWorld world("ksx");
  // The same name the service uses for quorvel-net's pipe, so the service started below talks to
  // this process.
  const auto net_pipe = folder.state() / "no-net-pipe";
  ASSERT_TRUE(world.start_with("run --pipe '" + net_pipe.string() + "' --state-dir '" + world.state().string() + "'",
                               net_pipe))
      << world.log();
  auto left = block(leave_a_kill_switch(net_pipe));
  ASSERT_TRUE(left) << left.error().text();
  // Shows that the table is there beforehand; without this, its absence at the end would prove
  // nothing.
  EXPECT_NE(world.in_ns("nft list ruleset").find("table inet quorvel-kill"), std::string::npos);

  RunningService service(folder);
  auto answer = block(mesh::set_service_exit(folder.client(), "off"));
  ASSERT_TRUE(answer && *answer) << (answer ? "no service" : answer.error().text());
  EXPECT_FALSE(folder.has("exit-on"));
  // Searches for the bare name, without "table inet", so that a leftover of another kind would be
  // found too.
  EXPECT_EQ(world.in_ns("nft list ruleset").find("quorvel-kill"), std::string::npos) << world.in_ns("nft list ruleset");
  EXPECT_EQ(world.stop(), 0);
}

}  // namespace
}  // namespace quorvel::network
