#pragma once
// A device's connection to one relay (protocol.hpp): it connects, presents
// the access key, proves the device's endpoint id, then sends and receives
// datagrams by endpoint id and pings the relay to keep the connection up.
// One object is one connection: when it ends (closed() tells why), the owner
// makes a new one to reconnect. The endpoint's path layer is its user: a
// relay path hands its packets to send() and feeds what receive() gives to
// the connection of the source id.
//
// Thread-safe: send() may be called from any thread; receive() by one task
// at a time.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/relay/protocol.hpp"
#include "p2p/relay/relay_address.hpp"
#include "p2p/resolver.hpp"
#include "p2p/socket_addr.hpp"

namespace quorvel::p2p::relay {

struct RelayClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};  // until the welcome
  std::chrono::milliseconds ping_interval{ping_interval_secs * 1000};
  std::chrono::milliseconds silence{relay_silence_secs * 1000};
  std::size_t send_queue_bytes = 1 << 20;
  std::size_t receive_queue = 4096;  // events kept unread
  // Certificates to trust instead of the system's (PEM file), for relays
  // with a private authority.
  std::optional<std::string> ca_file;
  // Resolves the relay's host name (none: one around the system's resolver).
  std::shared_ptr<ResolverHandle> resolver;
};

// A relay whose TLS certificate this computer does not trust, and why, in
// the words of the TLS library ("unable to get local issuer certificate"):
// the detail of the connect error, whose own text says the same.
struct UntrustedCertificate final : ErrorDetail {
  explicit UntrustedCertificate(std::string why) : reason(std::move(why)) {}
  std::string reason;
  std::string debug() const override { return "UntrustedCertificate { reason: \"" + reason + "\" }"; }
};

// A relay whose host name was not found (the lookup failed or ran out of
// time), and the lookup's own error ("resolving relay.example.net: ..."):
// the detail of the connect error, whose own text says the same.
struct NameNotFound final : ErrorDetail {
  explicit NameNotFound(std::string why) : lookup(std::move(why)) {}
  std::string lookup;
  std::string debug() const override { return "NameNotFound { lookup: \"" + lookup + "\" }"; }
};

struct RelayDatagram {
  EndpointId from;
  std::vector<std::uint8_t> data;
};
struct PeerGone {
  EndpointId id;
};
using RelayEvent = std::variant<RelayDatagram, PeerGone>;

struct RelayClientStats {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;  // send() found the queue full
};

struct ClientState;

class RelayClient {
 public:
  // Connects and returns once the relay has let the device in. Errors name
  // the relay by its address part (never the key): "relay <url>: <cause>",
  // with the relay's own reason as the cause when it refused ("this relay
  // needs its network's access key").
  static Task<Result<std::shared_ptr<RelayClient>>> connect(boost::asio::any_io_executor executor,
                                                            RelaySetting relay, SecretKey key,
                                                            RelayClientOptions options = {});
  ~RelayClient();  // closes

  const EndpointId& id() const;
  const RelaySetting& relay() const;
  const DiscoveryToken& discovery_token() const;

  // Queues one datagram for `to`; false when it was dropped (too large,
  // the queue full, the connection closed).
  bool send(const EndpointId& to, std::span<const std::uint8_t> datagram);
  // The next datagram or notice; fails with the reason once the connection
  // has ended and everything queued before was read.
  Task<Result<RelayEvent>> receive();
  // The next event when one is waiting now, without waiting.
  std::optional<RelayEvent> try_receive();

  // Asks the relay's address discovery (UDP, the relay host's discovery
  // port) from a socket of its own, repeating the request every 250 ms
  // within `limit`: the address the relay sees, or an error.
  Task<Result<SocketAddr>> discover_address(std::chrono::milliseconds limit);

  void close();
  bool is_closed() const;
  // Why the connection ended ("" while it is up).
  std::string close_reason() const;
  RelayClientStats stats() const;

 private:
  explicit RelayClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<ClientState> state_;
};

}  // namespace quorvel::p2p::relay
