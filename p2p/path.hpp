#pragma once
// The path layer under QUIC. The QUIC state machine of a connection sees
// one fixed virtual remote address for its whole life; the connection's
// PathSet holds the real ways to the peer and sends each batch of packets
// over the selected one: direct UDP addresses, and the relay path (packets
// carried as relay datagrams by endpoint id through the endpoint's home
// relay). The choice between paths is made here, never by QUIC, so a switch
// costs the connection nothing but delay: the library's congestion state
// and loss detection go on as they were. A path change the library saw
// would reset them with the old path's packets still in flight, and its
// BBR2 would then take the losses of those packets against counters that
// started again (an assertion of the library's trips over them).
//
// Selection: until the peer has answered, the first flight goes out on
// every known path; the first known path on which a packet of the
// connection arrives is selected and stays selected. Beside a relay path
// whose relay is connected, the first flight's copies to direct addresses
// are openers (see below): they reach a peer on the same network at once,
// and never the router of a peer behind a NAT; only to an address on which
// another connection heard the peer lately do they go in full. Its
// resends from the second on go as far as any packet, for a peer that the
// relay does not reach, and so does the first flight at once when the
// relay says it has no such peer. A packet from an
// address that is no path of the connection moves nothing: the QUIC library
// drops undecryptable packets without telling, so such a packet proves
// nothing about its sender, and following it would let anyone who sees the
// connection id redirect the traffic. Moving between paths waits for the
// probes of the path layer (relays and hole punching), which prove a path
// before it is used.
//
// Probes (probe.hpp) run beside every connection that has a relay path:
// both ends send their candidate addresses through the connection's current
// path, sealed with a key from the connection's TLS exporter, and ping the
// peer's candidates over UDP from the endpoint's socket, which opens the way
// through NATs on both sides. An answered ping proves an address; the
// connection then moves to it. The selected direct path is pinged on; when
// its answers stop, the connection goes back to the relay.
//
// The order of those pings matters behind NATs that take in what no entry
// expects, as Linux routers do with masquerade alone: a ping that reaches
// the peer's router before the peer sent anything our way leaves there an
// entry for our address and port, and the router then gives the peer's own
// packets to us another port, one that our router lets nothing in from.
// So an end that learns the peer's candidates first sends openers to them:
// pings that pass a router or two (opener_hops), enough to make its own
// NAT map it and let the peer's packets in, and die before the peer's
// router; then it tells the peer, through the relay path, which addresses
// it opened toward. An end pings the peer's candidates in full only once
// the peer said it opened toward every address of this end's. The pings of
// a peer are answered at once and pinged back where they came from, and an
// address the peer never named that its pings come from (its NAT's mapping
// toward us) is pinged on beside its candidates.
//
// What the connection tells of its paths (Connection::paths) is only the
// ways that answered, each with the round trip measured on it: the selected
// one (QUIC's own round trip, or its pongs' for a direct path); a direct
// one whose pong came lately; the relay path once the connection ran over
// it and while its relay connection is up. An address that was dialled and
// never answered, or a direct path gone silent, is no way to the peer.
//
// Sizes: the library learns the largest packet of the first path by probing
// its MTU, and never again, as it sees no move. A move limits the
// connection's packets and datagrams to the least size every path carries;
// on a direct path, sized pings of the sizes below then try larger ones for
// a few rounds, and the largest that a pong answers is the new limit (none
// when it is the largest the library makes). A relay lifts the limit.

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/identity.hpp"
#include "p2p/socket_addr.hpp"

namespace quorvel::p2p {

enum class PathKind { direct, relay };

struct PathInfo {
  PathKind kind = PathKind::direct;
  std::string remote;  // the peer's address, or the relay's URL
  bool selected = false;
  std::chrono::microseconds rtt{0};  // as measured on this path
};

// One send of packets of `segment` bytes each (the last may be shorter).
struct Transmit {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t segment = 0;
  SocketAddr to;
  // The routers the packets may pass (their TTL or hop limit); 0: the
  // system's default.
  std::uint8_t hops = 0;
};

class Path {
 public:
  virtual ~Path() = default;
  virtual PathKind kind() const = 0;
  virtual std::string remote_text() const = 0;
  // Hands a batch to the carrier: UDP transmits go into `udp`, to be sent
  // together by the endpoint.
  virtual void transmit(std::vector<Transmit>& udp, const std::uint8_t* data, std::size_t len,
                        std::size_t segment) = 0;
  // Whether a packet from this UDP address came over this path.
  virtual bool matches(const SocketAddr& from) const = 0;
};

class DirectPath final : public Path {
 public:
  explicit DirectPath(SocketAddr remote) : remote_(remote) {}
  PathKind kind() const override { return PathKind::direct; }
  std::string remote_text() const override { return remote_.text(); }
  void transmit(std::vector<Transmit>& udp, const std::uint8_t* data, std::size_t len, std::size_t segment) override {
    udp.push_back({data, len, segment, remote_});
  }
  bool matches(const SocketAddr& from) const override { return from == remote_; }
  const SocketAddr& remote() const { return remote_; }

 private:
  SocketAddr remote_;
};

// The routers an opener passes at most: this side's NAT, which maps it and
// lets the peer's answers in, and the next one, which drops it.
constexpr std::uint8_t opener_hops = 2;

// The size of datagram that every path carries (QUIC's least): a
// connection that moved to a direct path sends no larger ones until sized
// pings prove more. A relay carries whole datagrams of any size the
// library makes, and needs no proof.
constexpr std::size_t least_path_bytes = 1200;
// The sizes that sized pings try on a direct path, below the largest the
// library makes: what links of common MTUs leave after IPv6 and UDP.
constexpr std::array<std::size_t, 4> path_sizes = {1444, 1406, 1342, 1232};

// The source under which packets that the home relay carried are handed to
// a connection; an address of the endpoint's private prefix that no socket
// ever sees.
const SocketAddr& relay_source();

// What a relay path sends through: the endpoint's home relay, whichever
// relay that is at the moment.
class RelayCarrier {
 public:
  virtual ~RelayCarrier() = default;
  // False when the datagram was not taken (no relay, a full queue).
  virtual bool send(const EndpointId& to, std::span<const std::uint8_t> datagram) = 0;
  // The home relay's URL, "" while there is none.
  virtual std::string url() const = 0;
};

class RelayPath final : public Path {
 public:
  RelayPath(std::shared_ptr<RelayCarrier> carrier, const EndpointId& peer)
      : carrier_(std::move(carrier)), peer_(peer) {}
  PathKind kind() const override { return PathKind::relay; }
  std::string remote_text() const override { return carrier_->url(); }
  void transmit(std::vector<Transmit>& udp, const std::uint8_t* data, std::size_t len, std::size_t segment) override;
  bool matches(const SocketAddr& from) const override { return from == relay_source(); }
  RelayCarrier& carrier() const { return *carrier_; }
  const EndpointId& peer() const { return peer_; }

 private:
  std::shared_ptr<RelayCarrier> carrier_;
  EndpointId peer_;
};

class PathSet {
 public:
  explicit PathSet(std::uint64_t virtual_index);

  const sockaddr_in6& virtual_remote() const { return virtual_remote_; }
  static const sockaddr_in6& virtual_local();

  // Both return the index of the path (an existing one when it is known).
  std::size_t add_direct(const SocketAddr& remote);
  std::size_t add_relay(std::shared_ptr<RelayCarrier> carrier, const EndpointId& peer);
  std::optional<std::size_t> relay_index() const;
  RelayPath* relay_path() const;
  std::optional<std::size_t> selected() const { return selected_; }
  const Path& path(std::size_t i) const { return *paths_[i]; }
  // Moves the connection to path i, whatever was selected before.
  void select(std::size_t i) { selected_ = i; }
  // A packet of the connection came from `from`: select its path when none
  // is selected yet.
  void confirmed(const SocketAddr& from);
  bool has_selection() const { return selected_.has_value(); }
  bool empty() const { return paths_.empty(); }
  // While no path is selected, packets to direct paths pass at most `hops`
  // routers (0: as many as any packet), but for those of open paths.
  void limit_unproven_hops(std::uint8_t hops) { unproven_hops_ = hops; }
  // Path i is known to let packets through both ways now.
  void open_direct(std::size_t i) { measured_[i].open = true; }
  void transmit(std::vector<Transmit>& udp, const std::uint8_t* data, std::size_t len, std::size_t segment);

  using Clock = std::chrono::steady_clock;
  // Path i answered at `at`, `rtt` after what it answered was sent (a pong).
  void answered(std::size_t i, std::chrono::microseconds rtt, Clock::time_point at);
  // The connection leaves path i, whose round trip was `rtt` (QUIC's, from
  // its time as the selected path) and whose last answer came at `at`; a
  // round trip its pongs measured later is kept.
  void left(std::size_t i, std::chrono::microseconds rtt, Clock::time_point at);
  // The paths that answered (see the top), with their round trips:
  // `quic_rtt` is the connection's own, for the selected path; a direct
  // path that is not selected counts when it answered within `fresh`.
  std::vector<PathInfo> info(std::chrono::microseconds quic_rtt, Clock::time_point now,
                             std::chrono::milliseconds fresh) const;

 private:
  struct Measured {
    std::optional<std::chrono::microseconds> rtt;
    Clock::time_point rtt_at{};  // when rtt was measured
    std::optional<Clock::time_point> answered_at;
    bool open = false;
  };
  std::vector<std::unique_ptr<Path>> paths_;
  std::vector<Measured> measured_;
  std::optional<std::size_t> selected_;
  std::uint8_t unproven_hops_ = 0;
  sockaddr_in6 virtual_remote_{};
};

}  // namespace quorvel::p2p
