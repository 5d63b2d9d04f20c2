#pragma once
// The peer endpoint: QUIC connections between devices named by endpoint id.
//
// One Endpoint is bound per program, with the device's secret key and the
// protocol names (ALPN) it serves. It owns one UDP socket (IPv4 and IPv6
// where the system has both). Connecting names the peer's endpoint id and a
// protocol; accepting yields connections whose peer id and protocol are both
// known. TLS 1.3 authenticates both ends by their ed25519 keys (see tls.hpp),
// so a connection to an id is either with that id or fails, and a server
// always knows who its client is. A connection is handed out only once its
// handshake is confirmed: before that the server may still refuse the
// client's certificate.
//
// Connection handles and stream halves may be used from any thread: every
// operation runs on its connection's own strand (the endpoint's operations
// on the endpoint's), so connections do not wait for one another. Dropping
// the last handle of a connection (streams hold one) closes it with code 0.
//
// Only this header and connection_strand.hpp, router.hpp, node.hpp,
// relays.hpp, resolver.hpp, proof.hpp, socket_addr.hpp, path.hpp and
// identity.hpp are for other folders; the rest of p2p/ is its inside.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/identity.hpp"
#include "base/watch.hpp"
#include "p2p/path.hpp"
#include "p2p/port_mapping.hpp"
#include "p2p/relay/relay_address.hpp"
#include "p2p/resolver.hpp"
#include "p2p/socket_addr.hpp"
#include "p2p/tls_parameters.hpp"

namespace quorvel::p2p {

struct EndpointCore;
struct ConnCore;
struct StreamCore;
class Connection;

// Per-connection settings: how long a silent connection lives, and how often
// an idle one sends a keep-alive (0: never).
struct ConnectionOptions {
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{0};  // as Connection::set_keep_alive
  std::chrono::milliseconds handshake_timeout{10'000};
  // The receive window per stream in place of the endpoint's, and never
  // grown: a reader that takes its bytes slowly holds the sender this close.
  std::optional<std::uint64_t> stream_window_bytes;
};

struct EndpointOptions {
  // Where to bind; the default is every address of both families, any port.
  SocketAddr bind = SocketAddr::any_v6(0);
  // The default for connects, and for accepted connections unless
  // `accepted` is set.
  ConnectionOptions connection;
  // For accepted connections in place of `connection`, when set.
  std::optional<ConnectionOptions> accepted;
  std::uint64_t stream_window_bytes = 1 << 20;         // receive window per stream, grows to 16x
  std::uint64_t connection_window_bytes = 16 << 20;    // grows to 4x
  std::uint64_t max_incoming_bidi_streams = 1024;      // open at once, per connection
  std::uint64_t max_incoming_uni_streams = 128;
  std::size_t send_buffer_bytes = 4 << 20;             // unacknowledged bytes per stream
  std::size_t max_datagram_bytes = 65535;              // received datagrams larger are refused by QUIC
  // Received datagrams kept unread: room for twice the burst a sender keeps
  // waiting, so that a reader on another thread a moment behind loses none
  // (with room for half as many, a private link's reader lost a few thousand
  // a second under load, each one a retransmission of the stream inside).
  std::size_t datagram_queue = 4096;

  // Relays, in order of preference: the endpoint keeps one connection to
  // the first that lets it in (its home relay), reconnecting with a backoff
  // between the two bounds when it ends. Peers with no direct way are
  // reached through it by endpoint id; the address the relay sees is one
  // of the own addresses.
  std::vector<relay::RelaySetting> relays;
  std::optional<std::string> relay_ca_file;  // PEM certificates to trust for https relays
  // Resolves relay host names; reset by network_changed(). None: a handle
  // around the system's resolver.
  std::shared_ptr<ResolverHandle> resolver;
  // Asks the local router to map the socket's port (none: no mapping; an
  // endpoint bound to a loopback address maps nothing either).
  PortMappingStarter port_mapper;
  std::chrono::milliseconds relay_retry_min{500};
  std::chrono::milliseconds relay_retry_max{30'000};
  // Whether connections with a relay path look for a direct one (probes).
  bool direct_paths = true;
  std::chrono::milliseconds probe_interval{250};
  // A direct path whose pings go unanswered this long gives way to the relay.
  std::chrono::milliseconds direct_silence{3'000};
  // A connection told that its peer is gone (the relay it runs over has no
  // such device any more, or the network answers its direct path with port
  // or host unreachable) that hears nothing of the peer this long has lost
  // that way: a direct path gives way to the relay, a relay or a direct
  // path with nothing to fall back on ends the connection as timed out,
  // without waiting out its idle time.
  std::chrono::milliseconds lost_peer_silence{3'000};
  // A connection with a keep-alive whose peer owes it an answer (a packet
  // to acknowledge) and is not heard for this long ends as timed out: a
  // frozen machine, or one cut off without an ICMP word, is lost then, not
  // after the idle time. Longer than the direct path's silence, after which
  // the relay gets a whole limit of its own.
  std::chrono::milliseconds answer_limit{4'000};
};

// How long a connect to an endpoint id known at several relays waits for
// an answer through one before it tries the next one as well.
inline constexpr std::chrono::milliseconds another_relay_after{500};

struct ConnectOptions {
  std::vector<std::string> more_protocols;  // offered beside the first; the server picks
  std::vector<SocketAddr> addresses;        // direct addresses to try besides the known ones
  std::optional<ConnectionOptions> connection;
  // ConnectionOptions::stream_window_bytes for this connection, the rest
  // of its options as they are.
  std::optional<std::uint64_t> stream_window_bytes;
};

// How a connection ended.
struct CloseReason {
  enum class Kind {
    application,  // the peer closed it with an application code and reason
    local,        // this side closed it
    timed_out,    // idle or handshake time-out
    reset,        // the peer answered with a stateless reset
    transport,    // a transport or TLS error, from either side
  };
  Kind kind = Kind::local;
  std::uint64_t code = 0;
  std::string reason;
  // "closed by peer: <reason> (code <n>)", "closed locally: ...",
  // "timed out", "reset by peer", "connection error: <reason> (code 0x<n>)".
  std::string text() const;
  bool operator==(const CloseReason&) const = default;
};

struct ConnectionStats {
  std::chrono::microseconds rtt{0};
  std::chrono::microseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::size_t max_udp_payload = 0;
  // Datagrams dropped on their way out as larger than the path took by
  // then: handed over before the connection moved to a smaller path.
  std::uint64_t datagrams_too_large = 0;
};

// The sending half of a QUIC stream.
class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamCore> core);
  ~QuicSendStream() override;  // finishes a stream that was neither finished nor reset
  // Takes as much of data as the stream's send buffer has room for, waiting
  // while it is full. Fails when the peer stopped the stream, the stream
  // was reset or finished, or the connection is gone.
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  // The same for bytes that other streams send as well (one answer that many
  // peers get): the stream keeps a hold on `bytes` and sends from them, from
  // `offset` on (`count` of them at most), instead of copying them. They must
  // not change while held: the hold ends once the peer acknowledged them or
  // the stream is gone.
  Task<Result<std::size_t>> write_shared(const std::shared_ptr<const std::vector<std::uint8_t>>& bytes,
                                         std::size_t offset, std::size_t count = SIZE_MAX);
  Task<Result<void>> finish() override;
  // The offset of the stream's end: every byte written so far.
  std::uint64_t written() const;
  // The offset up to which the bytes went out to the network.
  std::uint64_t sent_offset() const;
  // The offset up to which the peer acknowledged them: what lies beyond did
  // not reach it, as far as this side can tell.
  std::uint64_t acked_offset() const;
  // Waits until the bytes up to `offset` have gone out to the network (not
  // necessarily arrived); fails as a write does.
  Task<Result<void>> sent_through(std::uint64_t offset);
  // Abandons the stream: unsent data is dropped and the peer's reads fail
  // with `code`.
  Result<void> reset(std::uint64_t code);
  // Waits until the peer has received everything up to the end (nullopt)
  // or asked this side to stop sending (its code).
  Task<Result<std::optional<std::uint64_t>>> stopped();
  // Whether the peer asked this side to stop sending.
  bool stopped_by_peer() const;
  std::int64_t id() const;

 private:
  // `data` lies in `shared` when that is set, else it is copied.
  Task<Result<std::size_t>> write_from(std::span<const std::uint8_t> data,
                                       std::shared_ptr<const std::vector<std::uint8_t>> shared);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamCore> core_;
};

// The receiving half of a QUIC stream.
class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamCore> core);
  ~QuicRecvStream() override;  // stops a stream that was not read to its end
  // Fails when the peer reset the stream ("stream reset by peer (code n)")
  // or the connection is gone.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // The same, into `out`, whose contents it replaces: up to `max` bytes that
  // arrived, without a copy when they are all that the stream holds and no
  // more than `max` (the stream's buffer becomes `out`, and out's storage
  // the stream's next buffer). 0 and `out` empty at the end of the stream.
  Task<Result<std::size_t>> read_taking(std::vector<std::uint8_t>& out, std::size_t max);
  // Tells the peer to stop sending, with `code`; unread data is dropped.
  Result<void> stop(std::uint64_t code);
  std::int64_t id() const;
  // The code the peer reset the stream with, once it has.
  std::optional<std::uint64_t> reset_code() const;

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamCore> core_;
};

struct QuicBiStream {
  std::unique_ptr<QuicSendStream> send;
  std::unique_ptr<QuicRecvStream> recv;
};

class Connection final : public StreamConnection, public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<ConnCore> core);
  ~Connection() override;

  const EndpointId& remote_id() const;
  // The protocol name the handshake settled on.
  const std::string& protocol() const;
  bool is_server() const;

  Task<Result<QuicBiStream>> open_bi_stream();
  Task<Result<QuicBiStream>> accept_bi_stream();
  Task<Result<std::unique_ptr<QuicSendStream>>> open_uni();
  Task<Result<std::unique_ptr<QuicRecvStream>>> accept_uni();
  Task<Result<BiStream>> open_bi() override;
  Task<Result<BiStream>> accept_bi() override;

  // Sends one unreliable datagram of at most max_datagram_size() bytes.
  Result<void> send_datagram(std::span<const std::uint8_t> data);
  Task<Result<std::vector<std::uint8_t>>> read_datagram();
  // The largest datagram that fits the current path; nullopt when the peer
  // takes none.
  std::optional<std::size_t> max_datagram_size() const;
  // Bytes the datagram send queue can take now without dropping any: its
  // free places, each of the path's largest datagram size. 0 when the
  // queue is full, the peer takes no datagrams or the connection closed.
  std::size_t datagram_send_room() const;

  // The TLS exporter of this connection's session (RFC 8446 section 7.5):
  // the same bytes on both ends for the same label and context.
  Result<std::vector<std::uint8_t>> export_keying_material(std::size_t length, std::string_view label,
                                                           std::span<const std::uint8_t> context) const;

  // The key exchange group and cipher the handshake settled on.
  std::optional<TlsParameters> tls_parameters() const;

  // Closes with an application code and reason; the peer reads them back.
  // Streams and waits of this connection fail from now on.
  void close(std::uint64_t code, std::string_view reason);
  std::optional<CloseReason> close_reason() const;
  // Waits until the connection is closed, however that happens.
  Task<CloseReason> closed();
  // The `closing` of the endpoint the connection belongs to (Endpoint::closing).
  Watch<bool> endpoint_closing() const;

  // Pings at least this often (0: never); with pings on, a peer that does
  // not answer ends the connection (EndpointOptions::answer_limit).
  void set_keep_alive(std::chrono::milliseconds interval);
  // With pings on: how long the peer has owed an answer (a packet of this
  // side's that it has not acknowledged, nothing of it heard since on any
  // path); 0 when it owes none.
  std::chrono::milliseconds unanswered_for() const;
  ConnectionStats stats() const;
  // Streams of either side that are open now (accepted or not yet).
  std::size_t open_streams() const;
  // Those of them with bytes to send that the peer's flow control has held
  // back for at least `at_least`: its reader takes nothing.
  std::size_t stalled_streams(std::chrono::milliseconds at_least) const;
  std::vector<PathInfo> paths() const;

  const std::shared_ptr<ConnCore>& core() const { return core_; }

 private:
  std::shared_ptr<ConnCore> core_;
};

// Where an own direct address comes from.
enum class AddrKind {
  local,       // an address of one of the machine's interfaces
  discovered,  // the address a relay's address discovery saw (the NAT's, often)
  portmapped,  // a public address the local router maps to the socket
};

struct DirectAddr {
  SocketAddr addr;
  AddrKind kind = AddrKind::local;
  bool operator==(const DirectAddr&) const = default;
};

// The endpoint's own addresses; `version` grows with every change.
struct OwnAddresses {
  std::uint64_t version = 0;
  // The discovered address first, then the port-mapped one, then the local
  // ones; `direct` holds the same addresses with their kinds.
  std::vector<SocketAddr> addresses;
  std::vector<DirectAddr> direct;
  std::string relay;  // the home relay's URL, "" while there is none
};

// What the endpoint learnt of its network from the home relay's address
// discovery: whether UDP answers come back, per family, and the address seen.
struct NetReport {
  bool udp_v4 = false;
  bool udp_v6 = false;
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  bool udp() const { return udp_v4 || udp_v6; }
  bool operator==(const NetReport&) const = default;
};

// The direct addresses that an endpoint bound to every address on `port`
// would offer peers now: those of the interfaces that are up and lead here
// from other machines (no loopback, no link-local IPv6, not the private
// network's tunnel).
std::vector<SocketAddr> direct_addresses_on(std::uint16_t port);

class Endpoint {
 public:
  // Binds the socket. `executor` runs the endpoint (any executor of the
  // program's run time; the endpoint and each connection make a strand of
  // it). Errors are the cause itself ("binding {address}: {why}"); the
  // programs put "binding endpoint: " in front (mesh/connection_errors.hpp).
  static Result<std::shared_ptr<Endpoint>> bind(boost::asio::any_io_executor executor, SecretKey key,
                                                std::vector<std::string> protocols, EndpointOptions options = {});
  ~Endpoint();  // closes the endpoint when it was not closed

  const EndpointId& id() const;
  const SecretKey& secret_key() const;
  const std::vector<std::string>& protocols() const;
  // The socket's address (its port is the one peers reach).
  SocketAddr local_addr() const;

  // Remembers direct addresses of an endpoint id for later connects.
  void add_addresses(const EndpointId& id, std::vector<SocketAddr> addresses);
  std::vector<SocketAddr> known_addresses(const EndpointId& id) const;
  // Remembers the home relay of an endpoint id (replacing an earlier one).
  // When it is not this endpoint's own home relay, connections to that id
  // go through a relay client of the endpoint for that relay, which
  // presents the setting's access key, or else the key of this endpoint's
  // own relay of the same URL (never the key of another relay).
  void add_relay_address(const EndpointId& id, relay::RelaySetting relay);
  // The same for an endpoint id that may be at any of several relays (a
  // server reached at each of its relays), in order of preference: a
  // connect goes through the first, and through each next one too when no
  // answer came after another_relay_after (at once when the one before
  // failed); the first handshake confirmed wins, and its relay comes first
  // from then on. An empty list forgets the relays of `id`.
  void add_relay_addresses(const EndpointId& id, std::vector<relay::RelaySetting> relays);
  // The first of them.
  std::optional<relay::RelaySetting> known_relay(const EndpointId& id) const;
  std::vector<relay::RelaySetting> known_relays(const EndpointId& id) const;

  // The relays in use. insert_relay() adds one (or replaces the one of the
  // same URL); remove_relay() drops a URL, and when it is the home relay
  // the endpoint moves to the next relay that lets it in. Both take effect
  // at once; a closed endpoint ignores them.
  std::vector<relay::RelaySetting> relays() const;
  // Why the endpoint's last try to reach one of its relays failed ("relay
  // <url>: <cause>"); none before the first try ends and once a relay let it
  // in.
  std::optional<Error> last_relay_failure() const;
  void insert_relay(relay::RelaySetting relay);
  void remove_relay(const std::string& url);
  // For an endpoint that a new one of the same key replaces: it lets go of
  // every relay, its peers' included, and takes none from then on, since a
  // relay keeps one connection per endpoint id and the two would push each
  // other out. Its work on its relays may still be under way (a request
  // whose answer comes through the relay alone), so it keeps the relay
  // connections it has while any of its connections is open, but opens
  // none anew; once none is open, or after `limit`, it lets go of them all.
  Task<void> leave_relays_when_idle(std::chrono::milliseconds limit);

  // Connects to `id` for `protocol`; returns once the handshake is
  // confirmed. With relays, the first flight also goes through the home
  // relay, so no direct address is needed. Errors: "no address known for
  // <id>" (and no relay), "handshake failed:
  // <cause>" (a wrong id, no common protocol, a TLS failure), the close
  // reason's text when the connection ends first.
  Task<Result<std::shared_ptr<Connection>>> connect(const EndpointId& id, std::string protocol,
                                                    ConnectOptions options = {});
  // Waits for the next incoming connection; fails with "endpoint closed".
  Task<Result<std::shared_ptr<Connection>>> accept();

  OwnAddresses own_addresses() const;
  // Waits until the own addresses differ from version `seen`.
  Task<Result<OwnAddresses>> next_own_addresses(std::uint64_t seen);
  // The latest report; nullopt until the first round of address discovery
  // ended (and while the endpoint has no relay with discovery).
  Watch<std::optional<NetReport>> net_report() const;
  // The network may have changed (an interface came or went): reread the
  // own addresses now and reset the resolver.
  void network_changed();

  // Closes every connection (code 0, "endpoint closed"), sends their close
  // packets and shuts the socket. It never waits for a peer: it returns as
  // soon as the endpoint's strand has run it.
  Task<void> close();
  bool is_closed() const;
  // Turns true when the endpoint closes (by close() or its destruction).
  Watch<bool> closing() const;

  const std::shared_ptr<EndpointCore>& core() const { return core_; }

 private:
  explicit Endpoint(std::shared_ptr<EndpointCore> core);
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace quorvel::p2p
