/*
 * Answers a peer's request to list this machine's serial ports or to use one of them over a QUIC
 * stream. An admitted connection carries one request, read in DeviceService::accept and passed to
 * a DeviceRequestHandler. An open goes through permission, port name, settings and claim in that
 * order, then two pumps move data between the stream and the port's threads until either pump ends
 * or the permission is lost. The pumps share a Session, whose counts and first end reason go into
 * the closing audit record. DevicePorts is shared between requests and holds the names in use
 * under its mutex.
 */
#include "daemon/devices/device_service.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/devices/serial_ports.hpp"
#include "daemon/run/admission.hpp"
#include "daemon/run/first_request.hpp"
#include "daemon/run/trust_state.hpp"
#include "mesh/session/serial_line.hpp"
#include "mesh/session/serial_relay.hpp"
#include "mesh/session/serial_threads.hpp"
#include "proto/frame.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::daemon {
namespace {

using namespace std::chrono_literals;
namespace message = proto::serial_message;

constexpr auto request_limit = 30s;
constexpr auto flush_limit = 2s;
// Counted in UTF-8 characters, not bytes, so a cut name can be up to 1024 bytes long.
constexpr std::size_t max_port_text_chars = 256;
constexpr std::string_view no_device_permission =
    "this device may not use the serial ports of this machine; an admin can allow it with the device permission";

const Logger& log() {
  static const Logger l = log_for("quorveld::devices");
  return l;
}

std::string peer_text(const proto::EndpointId& peer) { return crypto::format_endpoint_id(peer); }

// The first 256 characters of a name the peer sent.
std::string cut_port_text(const std::string& name) {
  std::size_t at = 0, chars = 0;
  while (at < name.size() && chars < max_port_text_chars) {
    const auto lead = static_cast<unsigned char>(name[at]);
    // The lead byte gives the length of the sequence, so a cut never splits a well-formed
    // character: "a€" moves by 1 and then 3 bytes. A stray continuation byte counts as one
    // character. A sequence broken off at the end can carry the position past the name, hence the
    // min below.
    at += lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    ++chars;
  }
  return name.substr(0, std::min(at, name.size()));
}

Task<Result<void>> refuse(p2p::QuicSendStream& send, std::string text) {
  const proto::DeviceAnswer answer{proto::device_answer::Refused{std::move(text)}};
  co_return co_await send_last_answer(send, answer);
}

// The claim of one port's name, given back with this.
class PortClaim {
 public:
  // Expects a name that is already in the in_use set; go through take(), because the destructor
  // erases the name whoever inserted it.
  PortClaim(std::shared_ptr<DevicePorts> ports, std::string name) : ports_(std::move(ports)), name_(std::move(name)) {}
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim() {
    std::lock_guard lock(ports_->mutex);
    ports_->in_use.erase(name_);
  }

  static std::unique_ptr<PortClaim> take(const std::shared_ptr<DevicePorts>& ports, const std::string& name) {
    std::lock_guard lock(ports->mutex);
    // When the name is already held no PortClaim is built, so a failed attempt cannot erase the
    // holder's entry.
    if (!ports->in_use.insert(name).second) return nullptr;
    return std::make_unique<PortClaim>(ports, name);
  }

 private:
  std::shared_ptr<DevicePorts> ports_;
  std::string name_;
};

// What the session with an open port counts, and its first end reason.
struct Session {
  // Bytes from the peer, counted when the frame arrives and before the writer takes them; sent
  // counts bytes from the port, and only after their frame was sent.
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::optional<std::string> reason;
  void end(std::string why) {
    // Later reasons are dropped: once a pump has ended with "the port stopped", a following
    // "revoked" changes nothing.
    if (!reason) reason = std::move(why);
  }
};

// Hands one command to the port's writer, in order after what came before;
// false once the writer stopped.
Task<bool> to_port(mesh::session::SerialChannels& channels, mesh::session::PortCommand command) {
  auto passed = co_await channels.to_local.send(std::move(command));
  co_return static_cast<bool>(passed);
}

// Peer -> port, until the peer ends the session or its stream fails.
Task<void> pump_to_port(Session& session, p2p::QuicRecvStream& recv, mesh::session::SerialChannels channels) {
  for (;;) {
    auto next = co_await proto::recv_frame_limited<proto::SerialMessage>(recv, max_serial_message_bytes);
    if (!next) {
      const auto* io = next.error().io();
      // A stream that ends without a Closed message is an ordinary close; any other receive error
      // is recorded as a lost connection.
      if (io && io->error.kind() == ErrorKind::unexpected_eof) {
        session.end("closed");
      } else {
        session.end("connection lost: " + next.error().text());
      }
      co_return;
    }
    std::optional<mesh::session::PortCommand> command;
    if (auto* data = std::get_if<message::Data>(&*next)) {
      session.received += data->bytes.size();
      command = std::move(data->bytes);
    } else if (auto* settings = std::get_if<message::Settings>(&*next)) {
      // Settings the port cannot take are dropped without an answer.
      if (mesh::session::check_serial_settings(settings->settings)) command = settings->settings;
    } else if (auto* lines = std::get_if<message::Lines>(&*next)) {
      command = mesh::session::OutputLines{lines->dtr, lines->rts};
    } else if (auto* brk = std::get_if<message::Break>(&*next)) {
      command = mesh::session::BreakCondition{brk->on};
    } else if (auto* closed = std::get_if<message::Closed>(&*next)) {
      session.end(closed->reason.empty() ? "closed" : closed->reason);
      co_return;
    }
    // Empty here when the settings did not pass the check: the frame is skipped and the session
    // goes on.
    if (!command) continue;
    auto passing = to_port(channels, std::move(*command));
    const bool passed = co_await std::move(passing);
    if (!passed) {
      session.end("the port stopped");
      co_return;
    }
  }
}

// Port -> peer, until the port stops or fails.
Task<void> pump_to_peer(Session& session, p2p::QuicSendStream& send, mesh::session::SerialChannels channels) {
  for (;;) {
    auto event = co_await channels.from_local.recv();
    if (!event) {
      session.end("the port stopped");
      co_return;
    }
    if (auto* bytes = std::get_if<mesh::session::SerialBytes>(&*event)) {
      // Taken before the bytes are moved into the message, since the moved-from buffer no longer
      // tells the size.
      const auto count = bytes->size();
      proto::SerialMessage out{message::Data{std::move(*bytes)}};
      auto sent = co_await proto::send_frame(send, out);
      if (!sent) {
        session.end("connection lost: " + sent.error().text());
        co_return;
      }
      session.sent += count;
    } else if (auto* lines = std::get_if<mesh::session::InputLines>(&*event)) {
      proto::SerialMessage out{message::Status{lines->cts, lines->dsr, lines->cd, lines->ri}};
      auto sent = co_await proto::send_frame(send, out);
      if (!sent) {
        session.end("connection lost: " + sent.error().text());
        co_return;
      }
    } else if (auto* failure = std::get_if<mesh::session::LocalFailure>(&*event)) {
      // The peer is told the port's error before the session ends. The result of that send is
      // ignored, as the port's error is the reason to record either way.
      std::string text = failure->error.text();
      proto::SerialMessage out{message::Closed{text}};
      (void)co_await proto::send_frame(send, out);
      session.end(std::move(text));
      co_return;
    }
  }
}

// The session is over as soon as one direction is, so the pumps race instead of both being
// awaited. Each gets its own copy of the channels, while the Session and the stream are the
// caller's and must outlive the race.
Task<void> both_pumps(Session& session, p2p::QuicBiStream& stream, mesh::session::SerialChannels channels) {
  (void)co_await detail::race_first(pump_to_port(session, *stream.recv, channels),
                            pump_to_peer(session, *stream.send, channels));
}

Task<void> until_revoked(PermissionCheck check) { co_await wait_permission_lost(std::move(check)); }

class DeviceRequestHandler {
 public:
  // Keeps a reference to the agent, so the handler must not outlive it; accept holds the handler
  // in its own frame until the request is done.
  DeviceRequestHandler(const Agent& agent, std::shared_ptr<DevicePorts> ports, proto::EndpointId peer)
      : agent_(agent), ports_(std::move(ports)), peer_(peer) {}

  Task<Result<void>> list(p2p::QuicSendStream& send) {
    if (!may_use_devices()) {
      append_audit_record(*agent_.audit, peer_,
                          proto::audit_event::Denied{proto::Permission::Device, "list serial ports"});
      std::string text(no_device_permission);
      co_return co_await refuse(send, std::move(text));
    }
    proto::DeviceAnswer answer{proto::device_answer::PortList{list_serial_ports(*ports_)}};
    co_return co_await send_last_answer(send, answer);
  }

  Task<Result<void>> open(p2p::QuicBiStream& stream, const std::string& requested,
                          const proto::SerialSettings& settings) {
    // The cut text serves only refusals and their audit records. The comparison below uses the
    // full name, so a 300-character name is reported by its first 256 but can never match a port
    // through them.
    std::string port = cut_port_text(requested);
    // Comes before the port lookup, so a peer without the permission does not learn which names
    // exist.
    if (!may_use_devices()) co_return co_await refused(*stream.send, port, "no rule allows it", no_device_permission);
    bool listed = false;
    // Only a name that exactly equals a listed one gets as far as open_port, which keeps a peer
    // from having any other path opened. A port that the list's size limit cuts off cannot be
    // opened either.
    for (const auto& entry : list_serial_ports(*ports_)) listed = listed || entry.name == requested;
    if (!listed) {
      const std::string text = port + " is not a serial port of this machine";
      co_return co_await refused(*stream.send, port, "not a serial port of this machine", text);
    }
    port = requested;
    if (auto checked = mesh::session::check_serial_settings(settings); !checked) {
      const std::string text = checked.error().text();
      co_return co_await refused(*stream.send, port, text, text);
    }
    // Held in this coroutine's frame, so every return below gives the name back, including a
    // failed open.
    auto claim = PortClaim::take(ports_, port);
    if (!claim) {
      const std::string text = "another device is using " + port;
      co_return co_await refused(*stream.send, port, "in use", text);
    }

    auto opened = open_port(port, settings);
    if (!opened) {
      const std::string text = port + " could not be opened: " + opened.error().text();
      // Recorded as Failed, not Refused: the request was allowed, but the system could not open
      // the port.
      audit_open(port, proto::outcome::Failed{text});
      co_return co_await refuse(*stream.send, text);
    }
    auto channels = std::move(*opened);
    audit_open(port, proto::outcome::Ok{proto::serial_settings_text(settings)});
    log().info("serial port opened peer={} port={} settings={}", peer_text(peer_), port,
               proto::serial_settings_text(settings));
    const proto::DeviceAnswer opened_answer{proto::device_answer::Opened{}};
    auto answered = co_await proto::send_frame(*stream.send, opened_answer);
    if (!answered) {
      // The threads already run at this point, so the channels must be closed on this early return
      // too.
      channels.close();
      co_return fail(answered.error().to_error());
    }

    Session session;
    // Named before the race: g++ 12 destroys a braced temporary that spans a
    // co_await twice (here the trust state's last reference).
    PermissionCheck check{agent_.trust, peer_, proto::Permission::Device};
    auto lost = until_revoked(std::move(check));
    const bool pumped_to_end =
        co_await detail::race_first(both_pumps(session, stream, channels), std::move(lost));
    // False means the permission was lost while both pumps were still running. The peer is then
    // sent a Closed message, so it can tell this from a broken connection.
    if (!pumped_to_end) {
      proto::SerialMessage revoked{message::Closed{"revoked"}};
      (void)co_await proto::send_frame(*stream.send, revoked);
      session.end("revoked");
    }
    // The threads stop and close the port once their channels are closed.
    channels.close();
    // The lambda captures nothing and takes the stream as a parameter: the closure is gone after
    // this statement, while the coroutine runs later and would read dead captures. Waiting here
    // matters because accept closes the connection next, which can discard data still on its way;
    // the limit keeps a silent peer from holding this up for more than 2 seconds.
    auto finishing = [](p2p::QuicSendStream& send) -> Task<void> {
      auto finished = co_await send.finish();
      if (finished) (void)co_await send.stopped();
    }(*stream.send);
    (void)co_await with_timeout(flush_limit, std::move(finishing));

    const std::string reason = session.reason.value_or("closed");
    log().info("serial port closed peer={} port={} reason={}", peer_text(peer_), port, reason);
    append_audit_record(*agent_.audit, peer_,
                        proto::audit_event::DeviceClose{port, session.received, session.sent, reason});
    co_return Result<void>{};
  }

 private:
  bool may_use_devices() const {
    return has_permission(PermissionCheck{agent_.trust, peer_, proto::Permission::Device});
  }

  void audit_open(const std::string& port, proto::Outcome outcome) {
    append_audit_record(*agent_.audit, peer_, proto::audit_event::DeviceOpen{port, std::move(outcome)});
  }

  Task<Result<void>> refused(p2p::QuicSendStream& send, const std::string& port, std::string why,
                             std::string_view text) {
    // Written before the answer, so the refusal is on record even if the peer can no longer be
    // reached.
    audit_open(port, proto::outcome::Refused{std::move(why)});
    // The view points into the caller's text, so callers must keep that alive until this task is
    // done; refuse gets its own copy.
    std::string refusal(text);
    co_return co_await refuse(send, std::move(refusal));
  }

  // The port with its two threads: the writer takes the bytes, settings,
  // lines and break in order; the reader reports the input lines.
  static Result<mesh::session::SerialChannels> open_port(const std::string& name,
                                                         const proto::SerialSettings& settings) {
    auto port = mesh::session::open_local_serial_port(name, settings);
    if (!port) return fail(std::move(port).error());
    // release() hands the open port over to the threads, so nothing here closes it afterwards.
    return mesh::session::start_serial_threads(port->release(), std::nullopt, {.report_lines = true});
  }

  const Agent& agent_;
  std::shared_ptr<DevicePorts> ports_;
  proto::EndpointId peer_;
};

}  // namespace

std::vector<proto::SerialPortEntry> list_serial_ports(const DevicePorts& ports) {
  auto listed = system_serial_ports(ports.sysfs);
  listed.insert(listed.end(), ports.extra_ports.begin(), ports.extra_ports.end());
  // The extra ports stand last, so they are the first to go when the list is too long.
  if (listed.size() > max_serial_ports) listed.resize(max_serial_ports);
  return listed;
}

Task<void> DeviceService::accept(std::shared_ptr<p2p::Connection> conn) {
  // The guard stays in this frame until the request has been served and the connection closed.
  auto guard = co_await admit_connection(agent_, conn);
  if (!guard) co_return;
  const proto::EndpointId peer = conn->remote_id();
  auto read = co_await first_request<proto::DeviceRequest>(conn, max_device_request_bytes, request_limit, log(),
                                                           "serial port request failed");
  if (!read) co_return;
  DeviceRequestHandler handler(agent_, ports_, peer);
  Result<void> handled;
  // A request without an open part asks for the list.
  if (read->request.open) {
    handled = co_await handler.open(read->stream, read->request.open->first, read->request.open->second);
  } else {
    handled = co_await handler.list(*read->stream.send);
  }
  // A refusal that reached the peer counts as handled; what arrives here is a failure to send an
  // answer.
  if (!handled) log().info("serial port: {} peer={}", handled.error().text(), peer_text(peer));
  conn->close(0, "done");
}

}  // namespace quorvel::daemon
