#include "mesh/session/device_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <variant>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "mesh/forward.hpp"
#include "mesh/halves.hpp"
#include "mesh/peer_proof.hpp"
#include "proto/frame.hpp"
#include "proto/record.hpp"

namespace quorvel::mesh::session {

namespace {

using namespace std::chrono_literals;

constexpr auto connect_limit = 20s;
constexpr auto answer_limit = 20s;
// How long the local end's last bytes may take to reach the machine once the
// session ends.
constexpr auto flush_limit = 2s;
constexpr std::uint64_t refused_code = 403;

constexpr std::string_view no_answer_text =
    "the machine does not answer; it may be offline, or too old for serial ports";

// What the machine writes on the stream once the port is open.
namespace from_machine = proto::serial_message;
using MachineMessage = proto::SerialMessage;

const Logger& log() {
  static const Logger logger = log_for("quorvel_mesh::serial");
  return logger;
}

// The first reason wins; recording one sets the stop signal.
class Ending {
 public:
  explicit Ending(SerialStopSignal stop) : stop_(std::move(stop)) {}
  void end(std::string reason) {
    {
      std::lock_guard lock(mutex_);
      if (!reason_) reason_ = std::move(reason);
    }
    stop_.set(true);
  }
  std::string reason() {
    std::lock_guard lock(mutex_);
    return reason_.value_or("stopped");
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> reason_;
  SerialStopSignal stop_;
};

Task<void> wait_true(Watch<bool> watch) {
  auto reader = watch.reader();
  co_await reader.wait_for([](bool v) { return v; });
}

// One question on "quorvel/device/1": connects, proves this device's key,
// sends the request and reads the one answer, which stays to be judged.
struct Asked {
  std::shared_ptr<p2p::Connection> connection;
  p2p::QuicBiStream stream;
  proto::DeviceAnswer answer;
};

Task<Result<Asked>> ask_machine(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine,
                                proto::DeviceRequest request) {
  auto connecting = endpoint->connect(machine, std::string(device_protocol));
  auto connected = co_await with_timeout(connect_limit, std::move(connecting));
  if (!connected) {
    if (connected.error() == deadline_elapsed()) co_return fail(std::string(no_answer_text));
    co_return fail(std::move(connected).error().context(std::string(no_answer_text)));
  }
  auto connection = std::move(*connected);
  auto proved = co_await prove_connection(endpoint, connection);
  if (!proved) co_return fail(std::move(proved).error());
  // The connection map shows this computer's half of it too.
  track_connection(*endpoint, co_await boost::asio::this_coro::executor, connection);

  auto stream = co_await connection->open_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  auto sent = co_await proto::send_frame(*stream->send, request);
  if (!sent) co_return fail(sent.error().to_error());

  auto receiving = proto::recv_frame_limited<proto::DeviceAnswer>(*stream->recv, max_device_answer_bytes);
  auto answer = co_await proto::recv_frame_with_timeout(answer_limit, std::move(receiving));
  if (!answer) co_return fail("the machine did not answer");
  if (!*answer) {
    auto why = connection->close_reason();
    if (why && why->kind == p2p::CloseReason::Kind::application && why->code == refused_code) {
      co_return fail("this device may not use the machine");
    }
    co_return fail(answer->error().to_error().context("reading the machine's answer"));
  }
  co_return Asked{std::move(connection), std::move(*stream), std::move(**answer)};
}

// Connects, proves this device's key, asks for the port; gives the stream once
// the machine said Opened.
struct Opened {
  std::shared_ptr<p2p::Connection> connection;
  p2p::QuicBiStream stream;
};

Task<Result<Opened>> open_device(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine,
                                 std::string device, proto::SerialSettings settings) {
  proto::DeviceRequest request{std::make_pair(std::move(device), settings)};
  auto asked = co_await ask_machine(std::move(endpoint), machine, std::move(request));
  if (!asked) co_return fail(std::move(asked).error());
  if (auto* refused = std::get_if<proto::device_answer::Refused>(&asked->answer)) co_return fail(refused->reason);
  if (!std::holds_alternative<proto::device_answer::Opened>(asked->answer)) {
    co_return fail(std::string(answered_something_else));
  }
  co_return Opened{std::move(asked->connection), std::move(asked->stream)};
}

// The outcome of opening, handed over once: to the session, or, when the
// session gave up waiting, to nobody (the connection is closed).
class Opening {
 public:
  // False when the session no longer waits.
  bool give(Result<Opened> result) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    result_ = std::move(result);
    return true;
  }
  std::optional<Result<Opened>> take_or_abandon() {
    std::lock_guard lock(mutex_);
    if (!result_) abandoned_ = true;
    return std::move(result_);
  }

 private:
  std::mutex mutex_;
  std::optional<Result<Opened>> result_;
  bool abandoned_ = false;
};

Task<void> open_or_abandon(std::shared_ptr<Opening> opening, Watch<bool> woken,
                           std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine, std::string device,
                           proto::SerialSettings settings) {
  auto task = open_device(std::move(endpoint), machine, std::move(device), settings);
  auto result = co_await std::move(task);
  std::shared_ptr<p2p::Connection> connection = result ? result->connection : nullptr;
  if (!opening->give(std::move(result)) && connection) connection->close(0, "done");
  woken.set(true);
}

Task<void> wake_on(Watch<bool> stop, Watch<bool> woken) {
  co_await wait_true(stop);
  woken.set(true);
}

// Local end -> machine. Ends when the local end's channel closes (after its
// last chunks went out) or the stream fails; finishes the send half.
Task<void> pump_up(std::shared_ptr<Ending> ending, p2p::QuicSendStream& send, SerialChannels channels,
                   proto::SerialSettings last_sent, bool local_serial_port) {
  for (;;) {
    auto event = co_await channels.from_local.recv();
    if (!event) {
      ending->end("the local end stopped");
      break;
    }
    std::optional<proto::SerialCommand> command;
    std::size_t carried = 0;
    if (auto* bytes = std::get_if<SerialBytes>(&*event)) {
      carried = bytes->size();
      command = proto::SerialCommand{proto::serial_command::Block{std::move(*bytes)}};
    } else if (auto* settings = std::get_if<proto::SerialSettings>(&*event)) {
      if (local_serial_port && settings->baud != last_sent.baud) {
        last_sent = *settings;
        command = proto::SerialCommand{proto::serial_command::Settings{*settings}};
      }
    } else if (auto* lines = std::get_if<InputLines>(&*event)) {
      // A null-modem cable crosses DTR to DSR and RTS to CTS: what this
      // side's DSR and CTS read is what the machine's port should set on DTR
      // and RTS.
      if (local_serial_port) command = proto::SerialCommand{proto::serial_command::TwoValues{lines->dsr, lines->cts}};
    } else if (auto* failure = std::get_if<LocalFailure>(&*event)) {
      ending->end(failure->error.text());
      break;
    }
    if (!command) continue;
    auto sent = co_await proto::send_frame(send, *command);
    if (!sent) {
      ending->end("connection lost: " + sent.error().text());
      co_return;
    }
    channels.counts->sent.fetch_add(carried, std::memory_order_relaxed);
  }
  auto finished = co_await send.finish();
  // Closing the connection at once could drop what is still in flight.
  if (finished) (void)co_await send.stopped();
}

// Machine -> local end.
Task<void> pump_down(std::shared_ptr<Ending> ending, p2p::QuicRecvStream& recv, SerialChannels channels) {
  for (;;) {
    auto message = co_await proto::recv_frame_limited<MachineMessage>(recv, max_serial_data_frame_bytes);
    if (!message) {
      const auto* io = message.error().io();
      if (io && io->error.kind() == ErrorKind::unexpected_eof) {
        ending->end("the machine ended the session");
      } else {
        ending->end("connection lost: " + message.error().text());
      }
      co_return;
    }
    if (auto* data = std::get_if<from_machine::Data>(&*message)) {
      const std::size_t carried = data->bytes.size();
      auto passed = co_await channels.to_local.send(std::move(data->bytes));
      if (!passed) {
        ending->end("the local end stopped");
        co_return;
      }
      channels.counts->received.fetch_add(carried, std::memory_order_relaxed);
    } else if (auto* closed = std::get_if<from_machine::Closed>(&*message)) {
      ending->end(closed->reason.empty() ? "the machine ended the session" : closed->reason);
      co_return;
    }
  }
}

// Starts `task` on `executor` and gives the watch that turns true when it ended.
Watch<bool> start(boost::asio::any_io_executor executor, Task<void> task) {
  Watch<bool> done{false};
  boost::asio::co_spawn(executor, std::move(task), [done](std::exception_ptr) mutable { done.set(true); });
  return done;
}

}  // namespace

Task<Result<std::vector<proto::SerialPortEntry>>> list_serial_devices(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                    p2p::EndpointId machine) {
  proto::DeviceRequest request{};
  auto asked = co_await ask_machine(std::move(endpoint), machine, std::move(request));
  if (!asked) co_return fail(std::move(asked).error());
  (void)co_await asked->stream.send->finish();
  asked->connection->close(0, "done");
  if (auto* refused = std::get_if<proto::device_answer::Refused>(&asked->answer)) co_return fail(refused->reason);
  auto* list = std::get_if<proto::device_answer::PortList>(&asked->answer);
  if (!list) co_return fail(std::string(answered_something_else));
  co_return std::move(list->ports);
}

Task<void> device_session(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine, std::string device,
                          proto::SerialSettings settings, bool local_serial_port, SerialChannels channels,
                          SerialRelayState state, SerialStopSignal stop) {
  state.set(SerialRelayStatus{SerialRelayStatus::Phase::connecting, {}});
  auto ending = std::make_shared<Ending>(stop);
  if (stop.get()) {
    // Dropped before it began: no connection for nothing.
    channels.close();
    state.set(SerialRelayStatus{SerialRelayStatus::Phase::ended, "stopped"});
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Opening can take up to 50 seconds against a silent machine; a stop in
  // the meantime ends the relay at once, and the late connection is closed
  // when it comes.
  auto opening = std::make_shared<Opening>();
  Watch<bool> woken{false};
  start(executor, open_or_abandon(opening, woken, endpoint, machine, device, settings));
  start(executor, wake_on(stop, woken));
  co_await wait_true(woken);
  std::optional<Result<Opened>> opened = opening->take_or_abandon();
  if (!opened) {
    ending->end("stopped");
    channels.close();
    state.set(SerialRelayStatus{SerialRelayStatus::Phase::ended, ending->reason()});
    co_return;
  }
  if (!*opened) {
    log().info("serial device {} not opened: {}", device, opened->error().text());
    ending->end(opened->error().text());
    channels.close();
    state.set(SerialRelayStatus{SerialRelayStatus::Phase::ended, ending->reason()});
    co_return;
  }
  auto connection = (*opened)->connection;
  auto stream = std::move((*opened)->stream);
  if (stop.get()) {
    ending->end("stopped");
  } else {
    state.set(SerialRelayStatus{SerialRelayStatus::Phase::open, {}});
  }

  auto up = start(executor, pump_up(ending, *stream.send, channels, settings, local_serial_port));
  auto down = start(executor, pump_down(ending, *stream.recv, channels));
  co_await wait_true(stop);
  ending->end("stopped");

  // The local end stops taking and giving; what it had read still goes out.
  channels.close();
  auto flushing = wait_true(up);
  (void)co_await with_timeout(flush_limit, std::move(flushing));
  connection->close(0, "done");
  co_await wait_true(up);
  co_await wait_true(down);
  std::string reason = ending->reason();
  log().info("serial device {} closed: {}", device, reason);
  state.set(SerialRelayStatus{SerialRelayStatus::Phase::ended, std::move(reason)});
}

}  // namespace quorvel::mesh::session
