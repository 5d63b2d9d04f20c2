#pragma once
// A user-space TCP endpoint that plays one destination towards one peer:
// raw IP packets in, raw IP packets out, one listening socket that accepts
// exactly one connection. The forwarder gives each forwarded conversation
// its own instance, so nothing is shared between conversations and nothing
// here is global. The instance never blocks and never reads a clock: the
// owner hands it packets (`receive`), polls it with the time (`poll`),
// takes what it wrote (`take_output`) and asks when to poll again.
//
// What it does: the three-way handshake (the SYN-ACK goes out only when
// the owner polls after `receive` of the SYN, so an owner can first open
// the real connection), MSS and window-scale options, a byte-stream
// receive buffer and send buffer of given sizes, cumulative ACKs,
// retransmission on a smoothed round-trip estimate with back-off, fast
// retransmit after three duplicate ACKs, a congestion window (slow start
// and halving), zero-window probes, FIN in both directions, resets,
// keep-alive probes and an inactivity limit. What it leaves out: SACK,
// urgent data, and reading the peer's SACK blocks. Segments past a gap are
// kept (within the receive window) and answered with a duplicate ACK each
// that names what it holds in SACK blocks, when the peer allows them.
//
// The acknowledgement of bytes that a poll took in goes out at the owner's
// next poll, once the owner could take them (next_poll_us is then due at
// once), so it offers the window as the owner left it; any segment sent
// meanwhile carries it too. A poll handles at most 32 received segments:
// a longer burst is taken, and acknowledged, a piece a poll.
//
// Segments are taken as the private link delivered them, so their
// checksums are not checked; those it writes carry correct ones.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ip/packet.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::ip {

enum class TcpState : std::uint8_t {
  closed,
  listen,
  syn_received,
  established,
  fin_wait_1,
  fin_wait_2,
  close_wait,
  closing,
  last_ack,
  time_wait,
};

// Bytes in arrival order, taken from the front and read in place. A full
// segment stays in the packet it came in (its buffer is kept, not copied);
// bytes that would keep a buffer more than twice their size are copied into
// one of its own, so that a stream of small segments holds no more room
// than its bytes and a little. A piece that another follows is left with no
// more room spare than it holds: however small and full segments alternate,
// the buffers hold at most twice the bytes in them, and the newest piece's
// room.
class HeldBytes {
 public:
  std::size_t size() const { return size_; }
  // The `length` bytes at `offset` of `buffer`, kept in it.
  void append(std::vector<std::uint8_t>&& buffer, std::size_t offset, std::size_t length);
  // A copy of `bytes`.
  void append(std::span<const std::uint8_t> bytes);
  // The buffers it is done with go to `done`.
  void drop_front(std::size_t n, std::vector<std::vector<std::uint8_t>>& done);
  // Copies the oldest bytes into `out`, as many as fit; how many.
  std::size_t copy_front(std::span<std::uint8_t> out) const;
  // Oldest first, as many pieces as `out` has room for; how many it filled.
  std::size_t spans(std::span<std::span<const std::uint8_t>> out) const;

 private:
  struct Piece {
    std::vector<std::uint8_t> buffer;
    std::size_t begin = 0;
  };
  // Before a new piece: a copying piece that took few bytes gives back its
  // room (a kept packet holds at least half of its own).
  void close_newest();
  std::deque<Piece> pieces_;
  std::size_t size_ = 0;
};

struct UserTcpSettings {
  // Where the socket listens: the destination as the peer addressed it.
  proto::SocketAddr local;
  // The largest IP packet the device carries.
  std::size_t packet_limit = 1280;
  std::size_t receive_buffer = 32768;
  std::size_t send_buffer = 32768;
  std::chrono::microseconds keep_alive = std::chrono::seconds(60);
  std::chrono::microseconds idle_limit = std::chrono::seconds(900);
  // Picks the initial sequence number.
  std::uint64_t seed = 0;
};

class UserTcp {
 public:
  explicit UserTcp(UserTcpSettings settings);

  // The device's receive side: a packet from the peer (the bytes of
  // `buffer` from `at` on), handled at the next poll.
  void receive(Packet buffer, std::size_t at = 0) { input_.emplace_back(std::move(buffer), at); }
  bool has_input() const { return !input_.empty(); }
  // Handles what was received (at most 32 segments, has_input() tells of
  // the rest) and runs the timers at `now_us` (microseconds since the Unix
  // epoch); writes at most `budget` packets.
  void poll(std::uint64_t now_us, std::size_t budget);
  // The device's transmit side.
  std::vector<Packet> take_output() { return std::exchange(output_, {}); }
  // When the next poll is due, none when no timer runs.
  std::optional<std::uint64_t> next_poll_us() const;

  TcpState state() const { return state_; }
  // Bytes received in order and not yet taken.
  std::size_t readable() const { return received_.size(); }
  // Copies up to `out.size()` received bytes without taking them.
  std::size_t peek(std::span<std::uint8_t> out) const;
  // The received bytes in place, oldest first, in at most `out.size()`
  // pieces (how many it filled), until the next call that changes the
  // endpoint.
  std::size_t readable_spans(std::span<std::span<const std::uint8_t>> out) const { return received_.spans(out); }
  void consume(std::size_t n);
  // The buffers of the packets it is done with since the last poll (of
  // segments handled, and of bytes taken), for the owner to give back to
  // the thread that makes packets; the next poll recycles those left here
  // on its own thread.
  void take_spent(std::vector<Packet>& into);
  // Room in the send buffer; `write` takes at most that much.
  std::size_t send_room() const;
  std::size_t write(std::span<const std::uint8_t> bytes);
  // Sends FIN once the send buffer has gone out.
  void close();
  // Sends one reset and closes at once.
  void abort();
  // Whether the connection ended with a reset (from either side).
  bool was_reset() const { return reset_; }

 private:
  struct Segment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint32_t window = 0;
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> scale;
    bool sack_permitted = false;
    std::span<const std::uint8_t> payload;
    // The packet the payload is in, which take_payload may keep.
    Packet* packet = nullptr;
  };

  void handle(Packet& buffer, std::size_t at);
  void handle_segment(const Segment& segment);
  void handle_ack(const Segment& segment);
  void take_payload(const Segment& segment);
  void keep_for_later(const Segment& segment);
  void fill_from_later();
  void send_data();
  void run_timers();
  void retransmit();
  void emit(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload, bool syn_options = false);
  void send_ack() { emit(snd_nxt_, tcp_ack, {}); }
  void send_reset_for(const Segment& segment);
  std::uint16_t advertised_window() const;
  std::uint32_t fin_seq() const;
  void enter(TcpState state);

  UserTcpSettings settings_;
  TcpState state_ = TcpState::listen;
  bool reset_ = false;
  std::deque<std::pair<Packet, std::size_t>> input_;
  std::vector<Packet> output_;
  std::vector<Packet> spent_;
  std::size_t budget_ = 0;
  std::uint64_t now_ = 0;

  std::optional<proto::SocketAddr> remote_;
  std::uint32_t iss_ = 0;
  // Sending: snd_una_ is the oldest byte not acknowledged, which is the
  // first byte of `unsent_or_unacked_`; snd_nxt_ the next to send.
  std::uint32_t snd_una_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_max_ = 0;
  std::uint32_t snd_wnd_ = 0;
  std::uint8_t snd_scale_ = 0;
  std::uint8_t rcv_scale_ = 0;
  bool window_scaling_ = false;
  bool sack_permitted_ = false;
  std::size_t mss_ = 536;
  std::deque<std::uint8_t> sending_;
  bool close_wanted_ = false;
  bool fin_sent_ = false;
  // Receiving.
  std::uint32_t irs_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  HeldBytes received_;
  // Segments past a gap, by sequence number, and a FIN seen past it.
  std::map<std::uint32_t, std::vector<std::uint8_t>> later_;
  std::size_t later_bytes_ = 0;
  std::optional<std::uint32_t> later_fin_;
  std::uint16_t last_window_ = 0;
  bool ack_due_ = false;
  // The due acknowledgement waits for the owner's next poll.
  bool ack_held_ = false;
  // Congestion and retransmission.
  std::size_t cwnd_ = 0;
  std::size_t ssthresh_ = 1 << 30;
  unsigned duplicate_acks_ = 0;
  std::uint64_t srtt_ = 0;
  std::uint64_t rttvar_ = 0;
  std::uint64_t rto_ = 1'000'000;
  std::optional<std::uint64_t> rto_at_;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> timing_;  // (seq, sent at)
  unsigned backoffs_ = 0;
  // Keep-alive and idleness.
  std::uint64_t last_heard_ = 0;
  std::uint64_t keep_alive_at_ = 0;
  std::optional<std::uint64_t> time_wait_until_;
};

}  // namespace quorvel::ip
