/*
 * Runs the whole serial relay against a machine played inside the test process, over real loopback
 * endpoints. StandIn ties the pieces together: a router hands each incoming connection to Machine,
 * and the client endpoint dials it through serve_serial_pty. Bytes enter at a local end, reach
 * Machine as commands, and come back with "echo:" in front, so one read at the local end checks
 * both directions. Machine also records what it was asked and signals its progress through
 * watches. Tests wait on those watches or on the relay's state before they compare, since the
 * session runs as a separate task.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <mutex>

#include "base/runtime.hpp"
#include "crypto/pq_key.hpp"
#include "mesh/halves.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/session/serial_line.hpp"
#include "mesh/session/serial_relay.hpp"
#include "p2p/proof.hpp"
#include "p2p/router.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh::session {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using p2p::testing::loopback_options;
using p2p::testing::must;
using p2p::testing::run;
using proto::SerialCommand;
using proto::SerialSettings;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The machine's side of "quorvel/device/1", as small as the tests need: it
// answers the request as told, then echoes every block of data back with
// "echo:" in front, and records what the desktop wrote.
struct Machine : p2p::ProtocolHandler {
  // Set before the relay is served, since the handler reads it once, after the request came in.
  // Only opened goes on to the echo loop.
  enum class Answer { opened, refused, port_list, close_403, silent };
  Answer answer = Answer::opened;
  std::string refusal;
  // Sent after the first echo, to end the session from the machine's side.
  std::optional<std::string> close_with;

  // Guards request and commands, which the handler writes while a test may be reading them.
  std::mutex mutex;
  std::optional<proto::DeviceRequest> request;
  std::vector<SerialCommand> commands;
  // Counts the commands recorded so far, of every kind and not just data blocks.
  Watch<std::size_t> seen{0};
  // Set only when the echo loop ends, so a test that picks an answer other than opened must not
  // wait for it.
  Watch<bool> stream_ended{false};
  Watch<bool> asked{false};

  // The machine's own connection proof, signed with this key.
  std::optional<p2p::SecretKey> proves_with;

  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    // Comes before the stream is accepted, because the desktop settles whose key this is before it
    // asks for a device. The result is dropped: the desktop's verdict is what the tests look at.
    if (proves_with) (void)co_await p2p::exchange_pq_proof(*proves_with, conn, std::nullopt);
    auto stream = co_await conn->accept_bi_stream();
    if (!stream) co_return;
    auto asked = co_await proto::recv_frame_limited<proto::DeviceRequest>(*stream->recv, 65536);
    if (!asked) co_return;
    {
      // The inner block lets go of the mutex before the watch wakes a waiting test and before the
      // next co_await, so the lock is not held across a suspension.
      std::lock_guard lock(mutex);
      request = *asked;
    }
    // The local variable of the same name hides the member, hence this->. It is set after the
    // request is stored, so whoever waited for it finds the request there.
    this->asked.set(true);
    proto::DeviceAnswer reply;
    switch (answer) {
      case Answer::close_403: conn->close(403, "unauthorized"); co_return;
      case Answer::silent: (void)co_await conn->closed(); co_return;
      case Answer::refused: reply = proto::device_answer::Refused{refusal}; break;
      case Answer::port_list: reply = proto::device_answer::PortList{}; break;
      case Answer::opened: reply = proto::device_answer::Opened{}; break;
    }
    (void)co_await proto::send_frame(*stream->send, reply);
    // With nothing more to say, the machine finishes its sending side and then waits for the
    // desktop to close. Until then the handler keeps its reference to the connection while the
    // answer travels.
    if (answer != Answer::opened) {
      (void)co_await stream->send->finish();
      (void)co_await conn->closed();
      co_return;
    }
    for (;;) {
      auto command = co_await proto::recv_frame_limited<SerialCommand>(*stream->recv, 16448);
      if (!command) break;
      {
        std::lock_guard lock(mutex);
        commands.push_back(*command);
      }
      // Raised after the command is in the list, so a test that waited for a count of 2 finds at
      // least two entries in recorded().
      seen.set(seen.get() + 1);
      auto* block = std::get_if<proto::serial_command::Block>(&*command);
      // Settings, line changes and the like are recorded without an answer; an echo for them would
      // mix stray bytes into what the tests read.
      if (!block) continue;
      Bytes echo = bytes_of("echo:");
      echo.insert(echo.end(), block->bytes.begin(), block->bytes.end());
      // The machine's Data is index 0, its Closed(text) index 5: the same
      // wire forms as these two commands.
      SerialCommand data{proto::serial_command::Block{echo}};
      (void)co_await proto::send_frame(*stream->send, data);
      // Follows the echo on the same stream, so the desktop gets the echoed bytes before the end.
      // The loop then keeps receiving until the desktop's side of the stream ends.
      if (close_with) {
        SerialCommand closed{proto::serial_command::Data{bytes_of(*close_with)}};
        (void)co_await proto::send_frame(*stream->send, closed);
        (void)co_await stream->send->finish();
      }
    }
    stream_ended.set(true);
  }

  // Hands out a copy made under the lock, so the caller can compare it while the handler goes on
  // appending.
  std::vector<SerialCommand> recorded() {
    std::lock_guard lock(mutex);
    return commands;
  }
};

// Takes the watch by value; the copy still sees what the handler sets later. A count that is
// already high enough ends the wait at once, so a command that arrived early is not missed.
Task<void> wait_until(Watch<std::size_t> w, std::size_t at_least) {
  auto reader = w.reader();
  co_await reader.wait_for([&](std::size_t n) { return n >= at_least; });
}
Task<void> wait_true(Watch<bool> w) {
  auto reader = w.reader();
  co_await reader.wait_for([](bool v) { return v; });
}
// Gives back the first status other than connecting, which may be open or ended. A session that
// fails therefore shows its reason in the test instead of leaving it waiting for open.
Task<SerialRelayStatus> wait_past_connecting(SerialRelayState state) {
  auto reader = state.reader();
  auto status = co_await reader.wait_for(
      [](const SerialRelayStatus& s) { return s.phase != SerialRelayStatus::Phase::connecting; });
  co_return *status;
}

// A machine served by a router, and this device's endpoint that knows its address.
struct StandIn {
  std::shared_ptr<Machine> machine = std::make_shared<Machine>();
  std::shared_ptr<p2p::Endpoint> server;
  std::shared_ptr<p2p::Endpoint> client;
  std::unique_ptr<p2p::Router> router;

  explicit StandIn(boost::asio::any_io_executor ex) {
    // The server names the protocol it accepts; the client accepts none, as it only dials.
    server = must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {"quorvel/device/1"}, loopback_options()));
    client = must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {}, loopback_options()));
    // The relay is given just the machine's id, so the client has to know beforehand which address
    // belongs to it.
    client->add_addresses(server->id(), {server->local_addr()});
    router = std::make_unique<p2p::Router>(ex, server);
    router->add("quorvel/device/1", machine);
    router->start();
  }
  Result<SerialRelay> serve(boost::asio::any_io_executor ex, SerialSettings settings, LocalEnd local) {
    return serve_serial_pty(ex, client, server->id(), "ttyUSB0", settings, std::move(local));
  }
  // A task rather than a destructor, because both steps must be awaited. Tests call it last, when
  // their session has ended.
  Task<void> end() {
    (void)co_await router->shutdown();
    co_await client->close();
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "serial-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads on a blocking thread, because a plain read() here would hold up the executor on which the
// session has to produce these very bytes. It gives back fewer than n bytes when the descriptor
// ends or fails, and never takes more than n, so later bytes stay for the next call.
Task<std::string> read_fd(int fd, std::size_t n) {
  auto got = co_await run_blocking([fd, n] {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, r);
    }
    return out;
  });
  co_return got;
}

TEST(DeviceSession, TcpClientReachesThePortUntilStopped) {
  run([](boost::asio::any_io_executor ex) -> Task<void> {
    StandIn setup(ex);
    SerialSettings settings{115200, 8, proto::Parity::None, 1, proto::FlowControl::None};
    auto relay = must(setup.serve(ex, settings, local_end::Listener{p2p::SocketAddr::loopback_v4(0)}));
    auto status = co_await wait_past_connecting(relay.state());
    EXPECT_EQ(status.phase, SerialRelayStatus::Phase::open) << status.end_reason;
    // The connection map shows this computer's half of the session.
    EXPECT_EQ(mesh::halves_registry(*setup.client, ex)->tracked(), 1u);

    tcp::socket socket(ex);
    // The listener was asked for port 0, so the label is the only place that tells the port really
    // taken.
    auto port = must(p2p::SocketAddr::parse(relay.label())).port();
    co_await socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                  boost::asio::use_awaitable);
    co_await boost::asio::async_write(socket, boost::asio::buffer(std::string("ping")), boost::asio::use_awaitable);
    // async_read returns once the buffer is full, so its size must match the answer: 5 for "echo:"
    // and 4 for "ping" make 9.
    std::string echo(9, '\0');
    co_await boost::asio::async_read(socket, boost::asio::buffer(echo), boost::asio::use_awaitable);
    EXPECT_EQ(echo, "echo:ping");

    // A second client takes over; the first one is let go.
    tcp::socket second(ex);
    co_await second.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                  boost::asio::use_awaitable);
    char byte;
    // as_tuple gives the error back as a value where a plain co_await would throw. The read stays
    // pending until the relay lets the first client go, so the second client writes only after the
    // handover.
    auto [first_error, first_n] = co_await socket.async_read_some(boost::asio::buffer(&byte, 1),
                                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_TRUE(first_error);
    co_await boost::asio::async_write(second, boost::asio::buffer(std::string("two")), boost::asio::use_awaitable);
    echo.assign(8, '\0');
    co_await boost::asio::async_read(second, boost::asio::buffer(echo), boost::asio::use_awaitable);
    EXPECT_EQ(echo, "echo:two");

    relay.stop();
    co_await relay.ended();
    // The machine notices the end on its own task, later than the relay does. Once this is set its
    // loop is over, and the request and the command list no longer change.
    co_await wait_true(setup.machine->stream_ended);
    EXPECT_EQ(relay.state().get().end_reason, "stopped");
    EXPECT_EQ(setup.machine->request, (proto::DeviceRequest{std::make_pair(std::string("ttyUSB0"), settings)}));
    // An exact match: both clients shared one session, and neither the takeover nor the stop sent
    // the machine a command of its own.
    EXPECT_EQ(setup.machine->recorded(), (std::vector<SerialCommand>{proto::serial_command::Block{bytes_of("ping")},
                                                                      proto::serial_command::Block{bytes_of("two")}}));

    // The local end went with the session: the client reads the end.
    auto [error, n] = co_await second.async_read_some(boost::asio::buffer(&byte, 1),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_TRUE(error);
    co_await setup.end();
  });
}

TEST(DeviceSession, PseudoTerminalUntilTheMachineEndsIt) {
  TempDir dir;
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    StandIn setup(ex);
    setup.machine->close_with = "unplugged";
    auto link = dir.path / "ttyRemote";
    {
      // The relay lives in this inner block so that its destructor has run before the link is
      // looked for again below.
      auto relay = must(setup.serve(ex, SerialSettings{}, local_end::PseudoTerminal{link}));
      EXPECT_EQ(relay.label(), link.string());
      int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
      // GoogleTest's own ASSERT macros leave with a plain return, which a coroutine may not
      // contain, hence the CO_ form.
      CO_ASSERT_TRUE(fd >= 0);
      // Bytes pass unchanged both ways: no echo, no line-ending translation.
      CO_ASSERT_TRUE(::write(fd, "a\r\n", 3) == 3);
      EXPECT_EQ(co_await read_fd(fd, 8), "echo:a\r\n");
      co_await relay.ended();
      EXPECT_EQ(relay.state().get().end_reason, "unplugged");
      // The link belongs to the handle and not to the session, so it outlasts the session's end.
      EXPECT_TRUE(fs::is_symlink(link));
      ::close(fd);
    }
    EXPECT_FALSE(fs::is_symlink(link));
    co_await setup.end();
  });
}

TEST(DeviceSession, MachinesThatDoNotOpenThePort) {
  struct Case {
    Machine::Answer answer;
    std::string reason;
  };
  const Case cases[] = {
      {Machine::Answer::refused, "another device is using ttyUSB0"},
      {Machine::Answer::port_list, "the machine answered something else"},
      {Machine::Answer::close_403, "this device may not use the machine"},
  };
  for (const auto& c : cases) {
    run([&](boost::asio::any_io_executor ex) -> Task<void> {
      StandIn setup(ex);
      setup.machine->answer = c.answer;
      // Set for every case but sent only by the refused answer; in the other two the expected text
      // has to come from the relay itself.
      setup.machine->refusal = c.reason;
      // Serving succeeds even though the machine will say no, because it returns once the local
      // end exists. The refusal shows up later, in the state.
      auto relay = must(setup.serve(ex, SerialSettings{}, local_end::PseudoTerminal{}));
      co_await relay.ended();
      auto status = relay.state().get();
      EXPECT_EQ(status.phase, SerialRelayStatus::Phase::ended);
      EXPECT_EQ(status.end_reason, c.reason);
      co_await setup.end();
    });
  }
  // A machine whose daemon does not serve the protocol.
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    // This endpoint names a different protocol and has no router, so the relay's attempt to
    // connect finds nobody to speak to.
    auto other = must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {"quorvel/other/1"}, loopback_options()));
    auto client = must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {}, loopback_options()));
    client->add_addresses(other->id(), {other->local_addr()});
    auto relay =
        must(serve_serial_pty(ex, client, other->id(), "ttyUSB0", SerialSettings{}, local_end::PseudoTerminal{}));
    co_await relay.ended();
    auto reason = relay.state().get().end_reason;
    // rfind with position 0 can match only at the very start, so this asks whether the reason
    // begins with the text. What follows the colon depends on the failure underneath and is left
    // open.
    EXPECT_EQ(reason.rfind("the machine does not answer; it may be offline, or too old for serial ports: ", 0), 0u)
        << reason;
    co_await client->close();
    co_await other->close();
  });
}

// The rules this device keeps record `key` as the machine's post-quantum key.
void record_machine_key(const StandIn& setup, const crypto::PqKeyId& key) {
  // The relay is never handed these rules; it meets them through the keeper shared for this pair
  // of ids. The record must therefore be in place before serve is called.
  auto keeper = mesh::rules::shared_keeper(setup.client->id(), setup.server->id(), std::nullopt);
  auto rules = std::make_shared<mesh::rules::CheckedRules>();
  rules->document.pq = mesh::rules::PostQuantum{};
  rules->document.pq->keys.emplace_back(setup.server->id(), key);
  // The new rules are filled in first and put in place with one assignment under the lock, so
  // nobody sees them half made.
  std::lock_guard lock(keeper->state_mutex);
  keeper->state.rules = std::move(rules);
}

TEST(DeviceSession, TheMachineIsHeldToTheKeyItsRulesRecord) {
  struct Case {
    const char* what;
    bool recorded_is_its_own;
    bool proves;
    std::string reason;
  };
  const Case cases[] = {
      {"its own key", true, true, ""},
      {"another key", false, true, "the other device proved another post-quantum key than its rules record"},
  };
  for (const auto& c : cases) {
    run([&](boost::asio::any_io_executor ex) -> Task<void> {
      StandIn setup(ex);
      // The machine proves the same key in both cases, and the id below is derived from the same
      // secret. Only the recorded id differs between the cases.
      setup.machine->proves_with = setup.server->secret_key();
      const auto own = crypto::pq_key_id(crypto::device_pq_key(setup.server->secret_key())->public_key());
      record_machine_key(setup, c.recorded_is_its_own ? own : crypto::PqKeyId{});
      auto relay = must(setup.serve(ex, SerialSettings{}, local_end::PseudoTerminal{}));
      auto status = co_await wait_past_connecting(relay.state());
      if (c.reason.empty()) {
        EXPECT_EQ(status.phase, SerialRelayStatus::Phase::open) << c.what << ": " << status.end_reason;
        relay.stop();
      } else {
        EXPECT_EQ(status.phase, SerialRelayStatus::Phase::ended) << c.what;
        EXPECT_EQ(status.end_reason, c.reason) << c.what;
        // The request was never read by the machine: the mismatch ended the session before the
        // device was asked for.
        EXPECT_FALSE(setup.machine->asked.get()) << c.what;
      }
      co_await relay.ended();
      co_await setup.end();
    });
  }
}

TEST(DeviceSession, StopEndsTheRelayWhileTheMachineIsSilent) {
  run([](boost::asio::any_io_executor ex) -> Task<void> {
    StandIn setup(ex);
    setup.machine->answer = Machine::Answer::silent;
    auto relay = must(setup.serve(ex, SerialSettings{}, local_end::Listener{p2p::SocketAddr::loopback_v4(0)}));
    // Makes sure that the stop arrives while the session is waiting for an answer, and not while
    // it is still connecting.
    co_await wait_true(setup.machine->asked);
    relay.stop();
    co_await relay.ended();
    EXPECT_EQ(relay.state().get(), (SerialRelayStatus{SerialRelayStatus::Phase::ended, "stopped"}));
    co_await setup.end();
  });
}

TEST(DeviceSession, LocalSerialPortPassesDataAndItsNewSpeed) {
  // A pseudo-terminal stands in for the local port: the relay opens its named
  // end, the test plays the device behind the cable on the controlling end.
  int cable = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(cable, 0);
  ::grantpt(cable);
  ::unlockpt(cable);
  // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied
  // into a string.
  std::string port_name = ::ptsname(cable);
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    StandIn setup(ex);
    // The starting speed is spelled out so that the 57600 set later is certain to be a change; the
    // reader thread reports only settings that differ from the last ones it saw.
    SerialSettings settings{9600, 8, proto::Parity::None, 1, proto::FlowControl::None};
    auto relay = must(setup.serve(ex, settings, local_end::SerialPort{port_name}));
    EXPECT_EQ(relay.label(), port_name);
    auto status = co_await wait_past_connecting(relay.state());
    EXPECT_EQ(status.phase, SerialRelayStatus::Phase::open) << status.end_reason;

    // What is written to the controlling end arrives as input at the named end, as if the device
    // had sent it. The echo comes back the same way: 5 bytes and "x" make 6.
    CO_ASSERT_TRUE(::write(cable, "x", 1) == 1);
    EXPECT_EQ(co_await read_fd(cable, 6), "echo:x");

    // Someone on this computer sets the port to another speed (as stty would).
    int other = ::open(port_name.c_str(), O_RDWR | O_NOCTTY);
    CO_ASSERT_TRUE(other >= 0);
    SerialSettings faster{57600, 8, proto::Parity::None, 1, proto::FlowControl::None};
    // Line settings belong to the terminal and not to one descriptor, so the relay sees a change
    // made through another one. Its reader compares them after each poll of at most 50 ms.
    must(apply_serial_settings(other, faster));
    // Waits for two commands, the block "x" and the new settings; the speed change travels on its
    // own time, so comparing at once could come too early.
    co_await wait_until(setup.machine->seen, 2);
    ::close(other);
    auto commands = setup.machine->recorded();
    CO_ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], SerialCommand{proto::serial_command::Block{bytes_of("x")}});
    EXPECT_EQ(commands[1], SerialCommand{proto::serial_command::Settings{faster}});
    relay.stop();
    co_await relay.ended();
    co_await setup.end();
  });
  ::close(cable);
}

}  // namespace
}  // namespace quorvel::mesh::session
