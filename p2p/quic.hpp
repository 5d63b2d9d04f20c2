#pragma once
// The one file that speaks to the QUIC library (ngtcp2 0.12 with its GnuTLS
// helper). Everything above it (connections, streams, the endpoint) sees
// only this interface, so that a move to another release of the library
// changes quic.cpp alone.
//
// A Conn is a QUIC state machine: packets go in through read(), packets come
// out of write(), time goes in through handle_expiry(), and events come back
// through the Handler while any of those run. It never touches a socket and
// never sees a real address: the path layer gives every connection a fixed
// virtual remote address and moves its packets over whichever real path is
// best, so that a path change is invisible to QUIC.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "p2p/identity.hpp"
#include "p2p/tls.hpp"

namespace quorvel::p2p::quic {

using StreamId = std::int64_t;
using Timestamp = std::uint64_t;  // nanoseconds of the steady clock
constexpr Timestamp never = ~Timestamp{0};

Timestamp now();

// A connection id, as routing keys.
struct Cid {
  std::uint8_t len = 0;
  std::array<std::uint8_t, 20> data{};
  bool operator==(const Cid& o) const {
    return len == o.len && std::equal(data.begin(), data.begin() + len, o.data.begin());
  }
  static Cid random(std::size_t len);
};
struct CidHash {
  std::size_t operator()(const Cid& c) const noexcept;
};

// The length of the connection ids this endpoint hands out; short headers
// carry no length, so every id of one endpoint has this one.
constexpr std::size_t cid_len = 16;

struct PacketHeader {
  bool long_form = false;
  std::uint32_t version = 0;
  Cid dcid;
  Cid scid;
};
// The ids of a packet, or nothing when it is not QUIC.
std::optional<PacketHeader> parse_header(std::span<const std::uint8_t> packet);
// A packet for an unknown id that may start a connection: a client's first
// Initial of a version we speak, read as far as the endpoint needs before
// it keeps anything for it.
struct ClientInitial {
  Cid dcid;  // where the client sent it: its own choice, or the id of our Retry
  Cid scid;  // the client's id
  std::uint32_t version = 0;
  std::span<const std::uint8_t> token;  // in the packet; empty when it has none
};
std::optional<ClientInitial> client_initial(std::span<const std::uint8_t> packet);

// Address validation by Retry: instead of keeping state for a client's
// Initial, the endpoint answers with a Retry packet whose token only this
// endpoint can make, bound to the address the Initial came from and to the
// ids involved; a client that really receives there comes back with it,
// and its Initial then starts a connection. The secret is random per
// endpoint, so tokens die with it.
class RetryTokens {
 public:
  RetryTokens();
  RetryTokens(const RetryTokens&) = delete;
  RetryTokens& operator=(const RetryTokens&) = delete;
  // The Retry packet that answers `initial` from `from` (it names a new id
  // of ours for the client's next Initial); nothing when it cannot be made.
  std::optional<std::vector<std::uint8_t>> retry(const ClientInitial& initial, const sockaddr* from, socklen_t len,
                                                 Timestamp ts) const;
  // The id the client sent its first Initial to, when `initial` carries a
  // token this endpoint gave `from` for the id the Initial went to, and it
  // is still fresh.
  std::optional<Cid> validate(const ClientInitial& initial, const sockaddr* from, socklen_t len, Timestamp ts) const;

 private:
  std::array<std::uint8_t, 32> secret_{};
};
// The packet that refuses a client's Initial without keeping anything for
// it: an Initial with CONNECTION_CLOSE (CONNECTION_REFUSED); nothing when it
// cannot be made.
std::optional<std::vector<std::uint8_t>> refusal_packet(const ClientInitial& initial);

// How long a Retry token stays good: a client answers its Retry within a
// round trip, and a late one gets another.
constexpr std::uint64_t retry_token_life_ns = 10'000'000'000;

// How a connection ended, as the peer or this side put it.
struct CloseError {
  enum class Kind { application, transport, idle, version, reset };
  Kind kind = Kind::transport;
  std::uint64_t code = 0;
  std::string reason;
};

struct Config {
  bool server = false;
  Cid dcid;   // client: random; server: the client's source id
  Cid scid;   // our first id
  Cid odcid;  // server: the id the client's first Initial was sent to
  // Server, for a client that came back after a Retry: the id of the Retry
  // (its Initial went there) and the token it brought, which the endpoint
  // validated (the library then counts the client's address as proven).
  std::optional<Cid> retry_scid;
  std::vector<std::uint8_t> token;
  sockaddr_in6 local{};
  sockaddr_in6 remote{};
  std::uint64_t idle_timeout_ns = 0;
  std::uint64_t handshake_timeout_ns = 0;
  std::uint64_t stream_window = 0;      // initial receive window per stream
  std::uint64_t max_stream_window = 0;  // auto-tuned up to this
  std::uint64_t conn_window = 0;
  std::uint64_t max_conn_window = 0;
  std::uint64_t max_streams_bidi = 0;
  std::uint64_t max_streams_uni = 0;
  std::uint64_t max_datagram_frame = 0;
  // 0: packets of the sizes the path is known to carry, grown by probing
  // its MTU. Otherwise every packet may be this large, without probing: for
  // a connection whose every path stays inside this machine, where a
  // datagram of tens of kilobytes passes whole. The library fixes the mode
  // when the connection is made (it sizes its congestion window by it).
  std::size_t packet_bytes = 0;
  // The congestion controller; every connection of the endpoint takes BBR2.
  enum class Congestion { bbr2, cubic };
  Congestion congestion = Congestion::bbr2;
  std::vector<std::string> alpn;         // offered (client) or served in order (server)
  std::optional<EndpointId> expected;    // the id dialled (client)
};

// A datagram to send, in two parts that go out as one: a few bytes of a
// header of the caller's, then the bytes it handed over whole, so that a
// buffer the caller built is sent without being copied to add the header.
struct OutgoingDatagram {
  std::span<const std::uint8_t> head;
  std::span<const std::uint8_t> body;
};

// Stream data ready to go out: pieces of the stream's unsent bytes in order,
// and whether the end of the stream follows them.
struct Outgoing {
  StreamId id = -1;
  std::span<const iovec> pieces;
  bool fin = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void on_handshake_confirmed() = 0;
  virtual void on_remote_stream(StreamId id) = 0;
  virtual void on_stream_data(StreamId id, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual void on_stream_reset(StreamId id, std::uint64_t code) = 0;  // the peer reset its sending half
  // Both halves are done; `code` is the application code of a reset or stop
  // on either side, if there was one. The library tells of the peer's
  // STOP_SENDING only here (and by shut() on the next write).
  virtual void on_stream_closed(StreamId id, std::optional<std::uint64_t> code) = 0;
  virtual void on_stream_acked(StreamId id, std::uint64_t bytes) = 0;
  virtual void on_stream_credit(StreamId id) = 0;  // the peer opened its window
  virtual void on_stream_limit() = 0;              // the peer allows more streams
  virtual void on_datagram(std::span<const std::uint8_t> data) = 0;
  virtual void on_new_cid(const Cid& cid) = 0;
  virtual void on_retired_cid(const Cid& cid) = 0;

  // The sender side of write(): the next stream with data (false when none).
  virtual bool next_outgoing(Outgoing& out) = 0;
  virtual void sent(StreamId id, std::size_t bytes, bool fin) = 0;
  virtual void blocked(StreamId id) = 0;  // by flow control, until on_stream_credit
  virtual void shut(StreamId id) = 0;     // the stream cannot send any more
  // A datagram to send (none when none waits; one may be empty), and what
  // became of it.
  virtual std::optional<OutgoingDatagram> next_datagram() = 0;
  virtual void datagram_done() = 0;
};

struct ConnStats {
  std::uint64_t smoothed_rtt_ns = 0;
  std::uint64_t min_rtt_ns = 0;
  std::uint64_t latest_rtt_ns = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::size_t max_udp_payload = 0;
  std::uint64_t datagrams_too_large = 0;  // dropped: larger than the path as it is now takes
};

// A batch of packets of equal size (the last may be shorter), laid end to
// end in the buffer: one segmented send.
struct Batch {
  std::size_t bytes = 0;
  std::size_t segment = 0;
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> create(const Config& config, Handler& handler, const TlsIdentity& identity,
                                              Timestamp ts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Feeds one received packet. An error means the connection is over
  // (closing, draining or failed): ask closed_by_peer() and failure().
  Result<void> read(std::span<const std::uint8_t> packet, Timestamp ts);
  // Writes what is ready, at most max_packets packets; bytes == 0 when
  // nothing (more) may go out now.
  Result<Batch> write(std::span<std::uint8_t> buf, std::size_t max_packets, Timestamp ts);
  Timestamp expiry() const;
  // The expiry for a connection with nothing waiting to be sent: the pacing
  // deadline that the last write set is left out, as it only holds back
  // packets that do not exist yet (a later write is paced as ever).
  Timestamp expiry_when_idle() const;
  Result<void> handle_expiry(Timestamp ts);
  // The packet that closes the connection (empty when none can be written,
  // as before the handshake keys exist).
  std::vector<std::uint8_t> close_packet(const CloseError& error, Timestamp ts);
  bool closing() const;   // we sent a close
  bool draining() const;  // the peer sent one
  std::optional<CloseError> peer_close() const;
  // How long a closed connection lingers to answer late packets.
  std::uint64_t drain_ns() const;

  Result<StreamId> open_stream(bool bidi);
  std::uint64_t streams_left(bool bidi) const;
  void consumed(StreamId id, std::size_t bytes);  // the reader took bytes: open its window
  // Bytes of a stream that closed before they were read, now taken or
  // dropped: only the connection's window is still there to open.
  void consumed_after_close(std::size_t bytes);
  void reset_stream(StreamId id, std::uint64_t code);
  void stop_sending(StreamId id, std::uint64_t code);
  static bool is_bidi(StreamId id) { return (id & 2) == 0; }
  bool is_local(StreamId id) const;

  std::size_t max_udp_payload() const;  // the write buffer's least size
  std::size_t max_datagram() const;     // 0 when the peer takes none
  // The largest packet that the path under the connection is known to
  // carry, when that is less than what the library learnt: the library
  // sees one path for the connection's whole life and learns its size once,
  // on the first, while the path layer moves the packets between paths of
  // their own sizes. Packets and datagrams keep within it; 0 lifts it.
  void limit_path(std::size_t bytes);
  std::size_t path_limit() const;
  void set_keep_alive(std::uint64_t ns);
  // Bytes of packets that the peer has to acknowledge and has not yet.
  std::uint64_t bytes_in_flight() const;
  ConnStats stats() const;
  bool handshake_completed() const;
  // Starts a key update of the 1-RTT keys (fails while the last one is not
  // confirmed, or within a probe time-out of it).
  Result<void> update_keys(Timestamp ts);
  // Whether Handshake and 1-RTT packets go through our own AES-128-GCM.
  bool own_packet_protection() const;

  std::optional<std::string> alpn() const;
  std::optional<TlsParameters> tls_parameters() const;
  Result<std::vector<std::uint8_t>> export_keying_material(std::size_t length, std::string_view label,
                                                           std::span<const std::uint8_t> context) const;
  const TlsPeerCheck& peer_check() const;
  // The library's words for the last failure of read/write/expiry.
  const std::string& failure() const;
  // Whether that failure was the idle or the handshake time-out, after which
  // the connection ends without a packet.
  bool timed_out() const;
  // Whether the library found nothing of a connection in the client's first
  // packet (it did not decrypt, or held no handshake): the connection goes
  // at once, without a word to an address that may not be the client's.
  bool dropped() const;

 private:
  void drop_datagram();
  struct State;
  explicit Conn(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace quorvel::p2p::quic
