#pragma once
// The inside of the endpoint, shared by endpoint.cpp, connection.cpp and
// stream.cpp.
//
// Work is scheduled on one strand per connection and one for the endpoint,
// all on the program's thread pool, so that a busy connection holds up
// neither the others nor the socket's receive loop:
//   - the endpoint's strand owns the socket's receiving, the accept queue,
//     the relays and addresses, and the set of connections;
//   - a connection's strand owns everything of that connection: its QUIC
//     state, streams, timer and signals. The receive loop hands each
//     connection its packets of a batch, in the receive buffer they came
//     in (which the socket does not receive into again until every one of
//     them let it go), on that strand, so decryption and answering run
//     beside the next receive;
//   - the routing tables (connection ids and probe tags to connections)
//     are read by the receive loop and changed by connections: routes_mu.
// Sending is a system call on the shared socket from any strand. The few
// reads that public handles make from other threads (statistics, paths,
// the close reason, the exporter) take the connection's mutex, which strand
// code holds whenever it changes a connection and never across a wait.
// Locks nest in one order only: a connection's mu, then routes_mu.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/notifier.hpp"
#include "base/spsc_ring.hpp"
#include "p2p/datagram_batch.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/handshakes.hpp"
#include "p2p/on_strand.hpp"
#include "p2p/path.hpp"
#include "p2p/probe.hpp"
#include "p2p/quic.hpp"
#include "p2p/recv_buffer.hpp"
#include "p2p/relay/protocol.hpp"
#include "p2p/tls.hpp"
#include "p2p/udp.hpp"

namespace quorvel::p2p {

namespace relay {
class RelayClient;
}

// Wakes every task that waits on it. A timer that never expires is the
// waiting room: cancel() wakes the waits pending now and leaves the expiry
// alone, so later waits wait again. Strand only.
class Signal {
 public:
  explicit Signal(const Strand& strand);
  // True when a task was waiting.
  bool notify() { return timer_.cancel() > 0; }
  // False when the waiting task itself was cancelled.
  Task<bool> wait();

 private:
  boost::asio::steady_timer timer_;
};

// One piece of a stream's send buffer: bytes of its own, or a stretch of a
// buffer that other streams send from as well (one answer that many peers
// get), held until the library no longer points into it.
class SendChunk {
 public:
  explicit SendChunk(std::span<const std::uint8_t> copied) : own_(copied.begin(), copied.end()) {}
  SendChunk(std::shared_ptr<const std::vector<std::uint8_t>> shared, std::size_t offset, std::size_t size)
      : shared_(std::move(shared)), offset_(offset), size_(size) {}
  const std::uint8_t* data() const { return shared_ ? shared_->data() + offset_ : own_.data(); }
  // For the library's iovec, whose pointer is not const: it only reads.
  std::uint8_t* data() { return const_cast<std::uint8_t*>(std::as_const(*this).data()); }
  std::size_t size() const { return shared_ ? size_ : own_.size(); }
  // Where small writes may be gathered: only into bytes of its own.
  std::vector<std::uint8_t>* own() { return shared_ ? nullptr : &own_; }

 private:
  std::vector<std::uint8_t> own_;
  std::shared_ptr<const std::vector<std::uint8_t>> shared_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

struct StreamCore {
  StreamCore(const Strand& strand, std::int64_t id, bool local);

  const std::int64_t id;
  const bool bidi;
  const bool local;

  // Receiving: bytes arrived and not yet read.
  RecvBuffer recv;
  bool recv_fin = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its sending half
  bool read_stopped = false;                // this side stopped reading

  // Sending: chunks hold every byte not yet acknowledged (the library keeps
  // pointers into them until then). unsent_chunk/unsent_off mark the first
  // byte not yet handed to the library.
  std::deque<SendChunk> chunks;
  std::size_t acked_front = 0;
  std::size_t unsent_chunk = 0;
  std::size_t unsent_off = 0;
  std::size_t buffered = 0;  // held bytes (sent or not), not acknowledged
  std::size_t unsent = 0;
  // Every byte the stream took from its writer; minus `unsent`, the stream's
  // offset up to which the library has sent.
  std::uint64_t written = 0;
  // The offset up to which the peer acknowledged every byte.
  std::uint64_t acked = 0;
  // A task waits for the library to send up to an offset (writable is
  // raised on each send then, not only on acknowledgements).
  bool awaiting_sent = false;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool reset_by_us = false;
  bool shut = false;  // the library will not send any more (a STOP_SENDING)
  bool blocked = false;
  // When the peer's flow control last held the stream (while `blocked`).
  std::chrono::steady_clock::time_point blocked_at{};
  bool queued = false;

  bool closed = false;  // both halves done in the library
  std::optional<std::uint64_t> close_code;

  Signal readable;
  Signal writable;

  bool has_outgoing() const { return !reset_by_us && !shut && (unsent > 0 || (fin_wanted && !fin_sent)); }
  bool everything_acked() const { return fin_sent && buffered == 0; }
};

// The home relay as relay paths see it: whichever relay client is up now.
class RelayHome final : public RelayCarrier {
 public:
  bool send(const EndpointId& to, std::span<const std::uint8_t> datagram) override;
  std::string url() const override;
  void set(std::shared_ptr<relay::RelayClient> client);
  std::shared_ptr<relay::RelayClient> client() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<relay::RelayClient> client_;
};

// Packets of one receive round for one connection, for its strand to read
// later: in the receive buffer they arrived in, which `holder` keeps from
// being received into again until then, or copied into `bytes` where that
// buffer is the socket's own or a relay's.
struct Arrivals {
  struct Packet {
    const std::uint8_t* held = nullptr;  // in the held buffer; else at offset in bytes
    std::size_t offset = 0;
    std::size_t len = 0;
    SocketAddr from;
    bool probe = false;
  };
  std::shared_ptr<ConnCore> conn;
  std::vector<std::uint8_t> bytes{};
  std::vector<Packet> packets{};
  std::shared_ptr<const void> holder{};
  std::size_t size = 0;  // bytes of every packet
};

// Received bytes a connection may have waiting for its strand; as much as
// the socket's own receive buffer holds.
inline constexpr std::size_t max_arriving_bytes = 8 * 1024 * 1024;

// A datagram waiting to be sent: a short header of the sender's and the
// buffer it handed over, sent as one datagram without joining them first.
struct QueuedDatagram {
  std::array<std::uint8_t, max_datagram_head> head{};
  std::uint8_t head_len = 0;
  std::vector<std::uint8_t> body;
  std::size_t size() const { return head_len + body.size(); }
};

// Packets of one flush round, written and sent together (connection.cpp).
struct FlushRoom {
  ScratchBuffer buf;
  std::vector<Transmit> transmits;
};

struct ConnCore final : quic::Handler, std::enable_shared_from_this<ConnCore> {
  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, std::uint64_t virtual_index, ConnectionOptions options);
  ~ConnCore() override;

  std::shared_ptr<EndpointCore> ep;
  Strand strand;
  mutable std::mutex mu;
  std::unique_ptr<quic::Conn> quic;
  PathSet paths;
  const bool server;
  ConnectionOptions options;
  // Made in large packets, for paths inside this machine only: it never
  // takes a relay or any other path (see EndpointOptions).
  bool within_machine = false;

  EndpointId remote_id{};
  std::string protocol;
  bool confirmed = false;
  // Set with confirmed, for the receive loop, which reads it without mu.
  std::atomic<bool> handshake_done{false};
  std::optional<CloseReason> close_reason;
  std::string handshake_failure;  // why a handshake failed, for connect's error
  // A server connection's place among the handshakes under way, given up
  // once its handshake is done or it left the endpoint.
  Handshakes::Slot handshake;
  // What the endpoint's incoming gate gave this server connection, held
  // until a handler takes it over (or the connection goes).
  std::shared_ptr<void> admission;
  std::vector<std::uint8_t> close_packet;
  std::size_t close_resends = 0;
  // A client's first datagrams, kept while nothing of the peer came, to go
  // out again as they are (resend_first_flight_later_locked).
  std::vector<std::vector<std::uint8_t>> first_flight;
  bool first_flight_written = false;
  // The library sends a client's first flight again after 1, 2, 4, 8 s: a
  // way that opens again in the middle of an attempt would wait that long
  // for the next one. The same bytes go again every handshake_resend, on
  // every path, while nothing of the peer came; then they are dropped.
  boost::asio::steady_timer resend_timer;  // the connection's end cancels it
  void resend_first_flight_later_locked();
  // The first flight again, now, on every path; from the resends on that
  // go as far as any packet to its direct addresses (path.hpp) on.
  void send_first_flight_again_locked();
  int first_flight_resends = 0;
  // The relay `via` of a dial has no device `peer`: the first flight goes
  // on to the peer's direct addresses in full.
  void on_peer_not_at_relay(const EndpointId& peer, const RelayCarrier* via);

  std::vector<quic::Cid> cids;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming_bi;
  std::deque<std::shared_ptr<StreamCore>> incoming_uni;
  std::deque<std::int64_t> send_queue;
  std::deque<QueuedDatagram> datagrams_out;

  // Datagrams between the connection and the threads of its senders and
  // readers, through rings rather than under `mu`, which a write or a
  // batch of arrivals holds throughout: a sender or a reader on another
  // thread never sleeps on it for a datagram.
  //
  // Sent: the senders push (kept apart by `handing_mu`, which the
  // connection never takes), a write takes them into datagrams_out under
  // `mu`; the bodies the library copied go back to the senders' thread by
  // `bodies_back`, so that a thread's kept buffers stay its own. Lock
  // order: `handing_mu` before `mu`. The senders take `handing_mu` for
  // every datagram, or once for a burst's (DatagramBurst): on a line of
  // its own, as one that it shared with datagrams_out went back and forth
  // between their thread and this one with each packet written.
  alignas(64) std::mutex handing_mu;
  SpscRing<QueuedDatagram> datagrams_handed;
  SpscRing<std::vector<std::uint8_t>> bodies_back;
  // The bodies a write is done with, put on their way back when it ends:
  // each slot of the way back is a line that the senders' thread last held,
  // and a store there in the middle of a packet's work stalled it. Written
  // for every packet, on a line that no other thread reads.
  alignas(64) std::vector<std::vector<std::uint8_t>> bodies_done;
  // The largest datagram the connection takes as of its last write; 0
  // before, while it takes none, and once it ended (the senders then ask
  // under `mu`).
  alignas(64) std::atomic<std::size_t> datagram_room{0};
  // datagrams_out's length as a write began and as it ended, and after a
  // sender moved a full ring into it; beside datagram_room for
  // datagram_send_room, which reads both without `mu`.
  std::atomic<std::size_t> datagrams_lined{0};
  // Arrived: the connection pushes under `mu`, the readers take them under
  // `reading_mu` (which the connection takes only when the ring is full,
  // to drop the oldest, as a full queue does).
  std::mutex reading_mu;
  SpscRing<std::vector<std::uint8_t>> datagrams_in;
  // Empty buffers from the readers' thread for the next arrivals, so that
  // a buffer is made and given back on the thread that reads it (the
  // readers push, under `reading_mu`; the connection takes, under `mu`).
  SpscRing<std::vector<std::uint8_t>> empties_in;
  std::atomic<bool> ended{false};  // close_reason is set, for the readers
  std::vector<iovec> pieces;

  Signal changed;  // handshake, close, incoming streams, stream credit
  // A datagram arrived or the connection ended: its reader waits on its own
  // executor, so that a datagram costs it one wake-up and no visit to the
  // strand, and nothing else that waits for the connection wakes for it.
  Notifier datagrams_ready;
  // While a batch of arrived packets is read, the reader is woken once for
  // every arrival_wake_piece datagrams and once when the batch is done for
  // the rest: it starts on the first ones while the batch is still read.
  bool reading_arrivals = false;
  std::size_t datagrams_arrived = 0;
  // Stream bytes of this batch woke a reader, which flushes once it took
  // them; and the pieces of stream bytes the batch held.
  bool reader_woken = false;
  std::size_t stream_pieces_arrived = 0;
  boost::asio::steady_timer timer;
  quic::Timestamp timer_at = quic::never;
  std::atomic<bool> flush_wanted{false};  // flush_soon() posted a flush that has not run yet
  std::atomic<bool> datagrams_posted{false};  // a flush for queued datagrams is on its way
  // The turn to send written packets, taken under `mu` before the send so
  // that sends go in the order written: a sender's thread that wrote lets
  // `mu` go before its system call (the strand reads on meanwhile) and the
  // turn after it. Lock order: `mu`, then `send_mu`.
  std::mutex send_mu;
  // Under send_mu: packets the socket did not take yet.
  std::vector<std::uint8_t> pending;
  std::vector<Transmit> pending_transmits;
  std::atomic<bool> sends_waiting{false};  // pending_transmits is not empty
  std::atomic<std::uint64_t> sender_writes{0};  // for measurements: writes of write_handed_here()
  // Bytes received and posted to the strand but not yet read by QUIC: past
  // a bound the receive loop drops this connection's packets, as a full
  // socket buffer would, rather than queue without end.
  std::atomic<std::size_t> arriving_bytes{0};

  std::uint64_t bytes_sent = 0, bytes_received = 0, packets_sent = 0, packets_received = 0;

  // Path probes (probe.hpp); strand and mu.
  using Clock = std::chrono::steady_clock;
  struct SentPing {
    probe::Nonce nonce;
    SocketAddr to;
    Clock::time_point at;
    std::size_t size = 0;  // of a sized ping, whose pong proves that the path carries that many bytes
  };
  std::optional<probe::Secrets> probe_secrets;
  std::vector<SocketAddr> remote_candidates;
  // Where pings of the peer's came from that it named no candidate (its
  // NAT gave it another port toward us than toward its relay): pinged
  // beside its candidates, whatever candidates come later; the newest few.
  std::vector<SocketAddr> reflexive_candidates;
  // This side's addresses as last sent to the peer, and the ones toward
  // which the peer last said it opened its NAT (none said yet: nullopt).
  std::vector<SocketAddr> candidates_told;
  std::optional<std::vector<SocketAddr>> peer_opened;
  std::deque<SentPing> pings;
  Clock::time_point direct_heard{};   // the last answer on the selected direct path
  Clock::time_point direct_pinged{};
  Clock::time_point candidates_sent{};
  Clock::time_point probing_since{};  // on the relay since
  std::uint64_t candidates_version = 0;
  bool wrong_relay_sender = false;
  int sizing_rounds = 0;  // rounds of sized pings left on the selected direct path
  // The path loop runs: from the handshake on for a connection with a relay
  // path, and for one without only while a direct path it moved to is sized.
  bool path_loop_running = false;
  // Where the connection's packets came from though no path of it leads
  // there, while none is selected: a peer that answers from another address
  // than the one dialled (a socket bound to every address replies from the
  // address its route picks). Each is pinged, and the first whose pong
  // comes back is selected; until then every packet goes to every path.
  std::vector<SocketAddr> heard_elsewhere;

  // The paths as they stand, with the smoothed round trip (takes mu). For
  // readers that hold only the core: a Connection made to read them would
  // close the connection when it goes.
  std::vector<PathInfo> path_info();

  // Signs that the way the connection runs over lost the peer: the relay
  // `via` has no such device, or the network answered the direct path to
  // `to` with unreachable. The connection then watches whether it still
  // hears the peer (lost_watch), and leaves that way when it does not.
  enum class LostSign { relay_gone, unreachable };
  void on_peer_gone(const RelayCarrier* via);
  void on_unreachable(const SocketAddr& to);
  void watch_lost_locked(LostSign sign);
  static Task<void> lost_watch(std::weak_ptr<ConnCore> weak, std::uint64_t heard_before, LostSign sign);
  bool watching_lost = false;
  boost::asio::steady_timer lost_timer;  // the watch's; the connection's end cancels it
  std::uint64_t probes_heard = 0;  // intact probes of the peer's
  std::uint64_t heard_locked() const { return packets_received + probes_heard; }

  // A connection that keeps itself alive (its keep-alive set) also learns
  // when its peer stops answering, which a frozen machine, or one cut off
  // without an ICMP word, never says: from the first packet that the peer
  // has to acknowledge and has not (the library's bytes in flight) the
  // peer has `answer_limit` to be heard, or the connection ends as timed
  // out. Its keep-alive makes an idle connection ask now and then. A move
  // to another path gives that path a whole limit of its own.
  std::chrono::milliseconds answer_limit{0};
  std::optional<Clock::time_point> answer_owed_since;
  // Since when the peer owes an answer and has not been heard, on any path:
  // a move to another path gives it a new limit, but it is still as silent.
  std::optional<Clock::time_point> unheard_since;
  boost::asio::steady_timer answer_timer;  // the connection's end cancels it
  bool answer_timer_armed = false;
  // After each write: whether the peer owes an answer now, and the timer.
  void expect_answer_locked();
  // Something of the peer arrived.
  void heard_peer_locked() {
    answer_owed_since.reset();
    unheard_since.reset();
    if (!first_flight.empty()) first_flight.clear();
  }
  void on_answer_timer();

  // A packet of the connection from `from`, which is none of its paths.
  void heard_elsewhere_locked(const SocketAddr& from);

  // A ping of `size` bytes (the least for 0) that passes `hops` routers at
  // most (the system's default for 0).
  void send_ping_locked(const SocketAddr& to, std::size_t size = 0, std::uint8_t hops = 0);
  // Openers to the peer's candidates, then the word that they went out,
  // through the relay path.
  void open_toward_peer_locked();
  // Whether the peer's NAT lets this side's pings in: the peer opened it
  // toward every address this side told it.
  bool peer_opened_locked() const;
  // Pings to the peer's candidates and the addresses it was heard from,
  // once its NAT lets them in (before, they would only leave it an entry
  // that makes it map the peer's own packets to us anew).
  void ping_candidates_locked();
  // Moves the connection to path i and starts learning its size.
  void move_to_locked(std::size_t i);
  // Sized pings to the selected direct path, above what it is known to carry.
  void size_path_locked();
  // A sized ping's pong: the selected path carries `size` bytes.
  void path_carries_locked(std::size_t size);
  // Derives the probe keys and routes the peer's probes here (false when
  // the handshake cannot give them yet).
  bool take_probe_secrets_locked();
  void on_probe(std::span<const std::uint8_t> data, const SocketAddr& from);
  static Task<void> path_loop(std::weak_ptr<ConnCore> weak);
  // Sends keep-alives as the connection's options ask (none for 0).
  void keep_alive_as_asked_locked();
  // Starts the path loop unless it runs.
  void start_path_loop_locked();

  // quic::Handler (called with mu held, from inside the quic calls).
  void on_handshake_confirmed() override;
  void on_remote_stream(quic::StreamId id) override;
  void on_stream_data(quic::StreamId id, std::span<const std::uint8_t> data, bool fin) override;
  void on_stream_reset(quic::StreamId id, std::uint64_t code) override;
  void on_stream_closed(quic::StreamId id, std::optional<std::uint64_t> code) override;
  void on_stream_acked(quic::StreamId id, std::uint64_t bytes) override;
  void on_stream_credit(quic::StreamId id) override;
  void on_stream_limit() override;
  void on_datagram(std::span<const std::uint8_t> data) override;
  void on_new_cid(const quic::Cid& cid) override;
  void on_retired_cid(const quic::Cid& cid) override;
  bool next_outgoing(quic::Outgoing& out) override;
  void sent(quic::StreamId id, std::size_t bytes, bool fin) override;
  void blocked(quic::StreamId id) override;
  void shut(quic::StreamId id) override;
  std::optional<quic::OutgoingDatagram> next_datagram() override;
  // What the senders handed over joins datagrams_out; past the bound the
  // oldest go. Under `mu`.
  void take_handed_locked();
  // A datagram's body goes back to the thread of its sender (or to this
  // thread's kept buffers when the way back is full).
  void give_body_back(std::vector<std::uint8_t>&& body);
  void give_bodies_done_back();
  // Writes what the senders handed over, and again for what they hand over
  // while it writes (their release posted nothing meanwhile).
  void flush_handed();
  void datagram_done() override;

  // Strand operations; the ones named *_locked expect mu held.
  void on_packet(std::span<const std::uint8_t> data, const SocketAddr& from);
  // The packets a receive round posted: read, then answered with one flush.
  void on_arrivals(const Arrivals& a);
  void flush();
  // One round of packets written into `room`: whether the library may have
  // more, or the write's error.
  Result<bool> write_round_locked(FlushRoom& room);
  // Under send_mu. False when the socket did not take them all: the rest
  // waits in `pending` until it is writable.
  bool send_round_locked(FlushRoom& room);
  // A sender's thread: writes and sends what the senders handed over, when
  // the connection is free and has nothing else of the strand's to send;
  // false when the strand must.
  bool write_handed_here();
  // Any thread, with or without mu: a flush on the strand soon; calls that
  // come before it runs share it.
  void flush_soon();
  void on_timer();
  void close_locked(std::uint64_t code, std::string_view reason);
  void fail_locked(const Error& error);
  void end_locked(CloseReason reason, bool linger);
  void arm_timer_locked();
  void enqueue_locked(StreamCore& s);
  Error error_locked() const;  // the error that operations on a closed connection give
  std::shared_ptr<StreamCore> new_stream_locked(std::int64_t id, bool local);
  // Drops what arrived on the stream and will never be read (it was stopped,
  // let go or reset): its room goes back to the connection, whose window it
  // would hold for good otherwise.
  void drop_unread_locked(StreamCore& s);
};

// Packets between two endpoints of this machine. A peer with a direct
// address on this machine (loopback or an address of one of its
// interfaces) is first dialled at those addresses alone, in packets of up
// to this many bytes, which pass whole there and cost a fraction of the
// work per byte; such a connection never takes a path that leaves the
// machine. When that attempt is not answered within the first try's time,
// the connection is made as to any other peer.
constexpr std::size_t default_machine_packet_bytes = 32'000;
constexpr std::chrono::milliseconds machine_first_try{300};
constexpr std::chrono::milliseconds handshake_resend{1000};
// The resends of a first flight whose copies to direct addresses go no
// farther than openers while the relay has not brought the peer's answer:
// from this one on they go as far as any packet.
constexpr int resends_before_full_reach = 2;

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(boost::asio::any_io_executor ex, SecretKey key, std::vector<std::string> protocols,
               EndpointOptions options);
  ~EndpointCore();

  Strand strand;
  SecretKey key;
  EndpointId id;
  std::shared_ptr<TlsIdentity> tls;
  std::vector<std::string> protocols;
  EndpointOptions options;
  UdpSocket socket;
  std::atomic<bool> closed{false};
  // 0: every connection in the ordinary sizes (set before connecting).
  std::size_t machine_packet_bytes = default_machine_packet_bytes;
  // Server connections in their handshake, and the Retry that proves a
  // client's address once there are many.
  Handshakes handshakes{HandshakeLimits{}};
  quic::RetryTokens retry_tokens;
  // Asked before a client's connection is taken up (Endpoint::set_incoming_gate).
  std::mutex gate_mu;
  std::function<std::shared_ptr<void>()> incoming_gate;

  std::mutex routes_mu;  // routes and probe_routes
  std::unordered_map<quic::Cid, std::shared_ptr<ConnCore>, quic::CidHash> routes;
  std::set<std::shared_ptr<ConnCore>> conns;
  // Server connections whose handshakes ended, for accept(): under their
  // own lock, so that a connection that is ready is taken without a turn on
  // the strand, which the receive loop keeps busy while many connect at once.
  std::mutex accept_mu;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  Signal accepted;  // a connection was queued, or the endpoint closed
  std::vector<Arrivals> dirty;  // this receive round's packets, by connection
  std::size_t arrival_room = 0;  // bytes of this receive round from the one routed now on
  // While a received batch is routed: what holds its bytes, which the
  // connections' arrivals then share instead of copying them (null: copy).
  const std::shared_ptr<const void>* routing_holder = nullptr;
  std::vector<std::weak_ptr<ConnCore>> write_blocked;
  bool waiting_writable = false;
  std::atomic<std::uint64_t> send_calls{0};  // for measurements: system calls of send()
  std::atomic<std::uint64_t> transmits_sent{0};
  std::uint64_t next_virtual = 0;

  mutable std::mutex book_mu;
  std::map<EndpointId, std::vector<SocketAddr>> book;
  // The relays a peer is known at, the one to try first in front.
  std::map<EndpointId, std::vector<relay::RelaySetting>> peer_relays;

  // Peers' direct addresses on which a connection heard its peer lately
  // (its pongs), and when: the NATs on the way keep their entries for that
  // pair of addresses a while, so a new connection's first flight goes
  // there in full, where it would go as openers to an address not proven
  // (path.hpp). A leaf lock: taken under a connection's mu.
  using HeardAt = std::pair<SocketAddr, std::chrono::steady_clock::time_point>;
  mutable std::mutex heard_mu;
  std::map<EndpointId, std::vector<HeardAt>> heard_directly;
  void heard_directly_at(const EndpointId& peer, const SocketAddr& at);
  bool heard_directly_lately(const EndpointId& peer, const SocketAddr& at) const;

  // Relays other than the home relay that peers call home, by URL; each
  // kept connected by a loop of its own while the endpoint lives. Looked up
  // by connections as their handshakes end: foreign_mu.
  struct Foreign {
    std::shared_ptr<RelayHome> carrier;
    std::shared_ptr<boost::asio::steady_timer> backoff;
  };
  mutable std::mutex foreign_mu;
  std::map<std::string, Foreign> foreign;

  mutable std::mutex addr_mu;
  OwnAddresses own;
  std::vector<proto::IpAddr> machine_ips;  // of every interface, as of the last refresh (addr_mu)
  Signal addresses_changed;
  std::optional<SocketAddr> portmapped;  // strand only
  std::unique_ptr<PortMapping> port_mapping;
  Watch<std::optional<NetReport>> report{std::nullopt};
  Watch<bool> closing{false};

  // Relays (relays_mu guards the list; the rest is strand only).
  mutable std::mutex relays_mu;
  std::vector<relay::RelaySetting> relays;
  std::shared_ptr<RelayHome> home = std::make_shared<RelayHome>();
  std::atomic<bool> relays_left{false};  // left its relays: none any more
  std::atomic<bool> relays_held{false};  // leave_relays_when_idle(): keeps what it has, opens none
  // Why the last try to reach a relay as the home relay failed; none once
  // one let the endpoint in (relays_mu).
  std::optional<Error> relay_failure;
  boost::asio::steady_timer relay_timer;  // the backoff; cancelled when the relays change
  Signal relays_changed;
  std::optional<SocketAddr> discovered;
  std::optional<relay::Transaction> discovery_tx;
  relay::DiscoveryToken discovery_token{};
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnCore>> probe_routes;  // routes_mu

  bool has_relays() const;
  // The relay that reaches `peer`: its own home relay when one is known and
  // differs from ours, else our home relay (nullptr: no relay at all).
  // Starts the relay client for a peer's relay when there is none yet.
  std::shared_ptr<RelayCarrier> carrier_for(const EndpointId& peer);
  // The same for a peer at the relay `theirs` (none: known at no relay).
  std::shared_ptr<RelayCarrier> carrier_via(std::optional<relay::RelaySetting> theirs);
  Task<void> foreign_loop(relay::RelaySetting setting, Foreign f);
  // Ends every foreign relay's connection and backoff (the endpoint closes).
  void close_foreign_relays();
  // Ends the home relay's connection and the foreign ones (the endpoint
  // closes), after the connections' close packets: what they queued for a
  // relay goes out before the relay is told goodbye.
  void close_relay_clients();
  // Connects a relay client to `setting` for this endpoint; nullptr on
  // failure, whose error goes to `failure` when one is given.
  Task<std::shared_ptr<relay::RelayClient>> connect_relay(relay::RelaySetting setting,
                                                          std::optional<Error>* failure = nullptr);
  // Waits, at most `limit`, until the carrier has a relay connection.
  Task<void> until_connected(std::shared_ptr<RelayCarrier> carrier, std::chrono::milliseconds limit);
  Task<void> relay_loop();
  Task<void> discover(std::shared_ptr<relay::RelayClient> client);
  void route_relay(const EndpointId& from, std::span<const std::uint8_t> data,
                   const std::shared_ptr<RelayCarrier>& via);
  // The relay of `via` has no device `peer` connected: told to the
  // connections with that peer.
  void peer_gone(const EndpointId& peer, const std::shared_ptr<RelayCarrier>& via);
  // The network answered datagrams to these addresses with unreachable:
  // told to the connections that run over a direct path to one of them.
  void unreachable(const std::vector<SocketAddr>& to);
  // Everything a relay client has waiting goes to its connections, then
  // they answer; false once the client's connection ended.
  Task<bool> take_relayed(relay::RelayClient& client, const std::shared_ptr<RelayCarrier>& via);
  void on_discovery(const Datagram& d);
  void flush_dirty();

  Task<void> receive_loop();
  void route(const Datagram& d, const EndpointId* relayed_by = nullptr,
             const std::shared_ptr<RelayCarrier>* via = nullptr);
  // A server connection for a client's first Initial, when it may have one
  // now (else the Initial is answered with a Retry, or dropped).
  std::shared_ptr<ConnCore> start_server_conn(const quic::ClientInitial& initial, const Datagram& d,
                                              const EndpointId* relayed_by, const std::shared_ptr<RelayCarrier>* via);
  // Hands the packet to its connection's arrivals of this round.
  void arrive(const std::shared_ptr<ConnCore>& c, const Datagram& d, bool probe);
  // Sends the transmits (from any strand); the number the socket took, the
  // rest must wait until it is writable.
  std::size_t send(std::span<const Transmit> t);
  // Any strand: flushes c again once the socket is writable.
  void wait_writable(const std::shared_ptr<ConnCore>& c);
  // Endpoint strand: c leaves the routing and the endpoint.
  void remove(const std::shared_ptr<ConnCore>& c);
  // Any strand: posts remove() to the endpoint's strand.
  void remove_later(const std::shared_ptr<ConnCore>& c);
  void refresh_addresses();
  // Whether a datagram to `a` stays inside this machine: a loopback
  // address or one of an interface's.
  bool on_this_machine(const SocketAddr& a) const;
  // Whether a client's first datagram asks for a connection in large
  // packets: it came directly (not relayed) from an address of this
  // machine, and is larger than a client in the ordinary mode ever sends.
  bool wants_machine_packets(const Datagram& first) const;
  static Task<void> follow_port_mapping(std::weak_ptr<EndpointCore> weak, Watch<std::optional<SocketAddr>> mapped);
  void stop_port_mapping();
  quic::Config base_config(bool server, const ConnectionOptions& opts) const;
};

// The strand time now, as the QUIC library counts it.
inline boost::asio::steady_timer::time_point steady_at(quic::Timestamp ts) {
  return boost::asio::steady_timer::time_point(std::chrono::nanoseconds(ts));
}

}  // namespace quorvel::p2p
