#pragma once
// The relay server core: it lets devices in (access policy, then the proof
// of their endpoint id, see protocol.hpp), forwards datagrams between them
// by endpoint id, and answers address discovery. `quorvel-relay` wraps it
// with its command line, certificates and access keys.
//
// One task a connection on a strand of its own, with a writer beside it
// that sends whatever has queued up in one write; what waits for a device,
// queued or being written, is bounded in bytes for each device and for all
// of them together, and a full queue loses datagrams (QUIC above resends).
// The peer table maps endpoint ids to devices; a send looks its destination
// up there and appends to that device's queue, so no datagram waits for any
// task but the destination's writer.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/relay/tls_server.hpp"
#include "p2p/socket_addr.hpp"

namespace quorvel::p2p::relay {

// Log targets and the texts of the two events that a busy relay writes most:
// the operator's program may count these rather than show them.
inline constexpr std::string_view server_log_target = "quorvel_p2p::relay::server";
inline constexpr std::string_view http_log_target = "quorvel_p2p::relay::server::http";
inline constexpr std::string_view client_log_target = "quorvel_p2p::relay::server::client";
inline constexpr std::string_view device_ended_text = "device connection ended";
inline constexpr std::string_view unused_ended_text = "connection ended unused";

struct AccessDecision {
  bool allowed = false;
  std::string reason;  // why not, for the device
};

// Asked once per device connection with the bearer token of its upgrade
// request (none when it sent none). Called from many connections at once.
class AccessPolicy {
 public:
  virtual ~AccessPolicy() = default;
  virtual AccessDecision check(const std::optional<std::string_view>& token) const = 0;
};

struct RelayLimits {
  // Devices from one address or network are not counted apart: an office
  // behind one NAT brings all of its own. A full relay is shared fairly by
  // network (fair_shares.hpp).
  std::size_t max_devices = 10'000;
  std::size_t max_pending = 1'024;  // connections not let in yet
  // Of those, what one address and one network (an IPv4 /24, an IPv6 /64)
  // hold once it keeps reopening connections: beyond its share, its oldest
  // makes room. Other sources take free places beyond them, as an office's
  // devices behind one NAT do when they all come back at once. A full pool
  // gives the place of the source that stands worst (fair_shares.hpp), so
  // that a few clients holding idle connections cannot keep everybody else
  // out. Behind a proxy, where every connection comes from the proxy, only
  // the oldest of all makes room.
  std::size_t max_pending_per_address = 64;
  std::size_t max_pending_per_network = 128;
  // TLS handshakes started a second in all, after a burst of as many: the
  // handshakes that wait meanwhile go in order of their sources' standing
  // (handshake_turns.hpp).
  unsigned tls_handshakes_per_sec = 512;
  // What waits for one device, and for all devices together: a device that
  // does not read what it is sent holds no more than its bound. Once all of
  // them hold the whole budget, a device whose last write has waited longer
  // than `device_stalled_after` takes nothing more, and any other takes
  // datagrams while it holds less than the floor, so that one that reads as
  // they come loses none.
  std::size_t device_queue_bytes = 256 << 10;
  std::size_t queued_bytes_in_all = 64 << 20;
  std::size_t device_queue_floor_bytes = 128 << 10;
  std::chrono::milliseconds device_stalled_after{100};
  // What one device may send a second, and in one burst; 0 is no limit.
  std::uint64_t device_bytes_per_sec = 64ull << 20;
  std::uint64_t device_burst_bytes = 4ull << 20;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds device_silence{60'000};
  unsigned discovery_answers_per_sec = 10;  // per device
};

struct RelayServerConfig {
  SocketAddr http_bind = SocketAddr::any_v6(3340);
  struct Tls {
    SocketAddr https_bind = SocketAddr::any_v6(443);
    std::shared_ptr<CertificateSource> certificates;
  };
  std::optional<Tls> tls;
  std::optional<SocketAddr> discovery_bind;  // UDP
  std::shared_ptr<const AccessPolicy> access;  // none: everyone gets in
  // Behind a reverse proxy on this computer: a device's address is the last
  // one of X-Forwarded-For (the one the proxy added), not the socket's.
  bool trust_forwarded_for = false;
  RelayLimits limits;
};

struct RelayServerStats {
  std::size_t devices = 0;
  std::size_t pending = 0;
  std::uint64_t datagrams_forwarded = 0;
  std::uint64_t bytes_forwarded = 0;
  std::uint64_t datagrams_dropped = 0;  // a destination's queue was full
  std::uint64_t devices_refused = 0;
  std::uint64_t devices_admitted = 0;  // connections let in since the start
};

struct ServerState;

class RelayServer {
 public:
  // Binds every listener before it returns, so that a taken port is an
  // error here ("binding <addr>: <cause>"). The server's tasks run on
  // `executor` (strands of it).
  static Result<std::shared_ptr<RelayServer>> start(const boost::asio::any_io_executor& executor,
                                                     RelayServerConfig config);
  ~RelayServer();

  // The addresses really bound (their ports, when 0 was asked for).
  SocketAddr http_addr() const;
  std::optional<SocketAddr> https_addr() const;
  std::optional<SocketAddr> discovery_addr() const;

  // Completes when the server's supervising task ends: with success after
  // stop(), with the error of a listener that failed otherwise.
  Task<Result<void>> supervised();
  // Stops listening, says goodbye to every device ("the relay is shutting
  // down") and waits until every task of the server has ended.
  Task<Result<void>> stop();

  RelayServerStats stats() const;

 private:
  explicit RelayServer(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  std::shared_ptr<ServerState> state_;
};

}  // namespace quorvel::p2p::relay
