// One QUIC connection on its own strand: the library's events turned
// into stream and connection state, packets written and sent through the
// connection's paths, its timer, and how it ends.
//
// Ends, and what the connection's close reason then says:
//   close() here             -> local, with the code and reason sent
//   the peer's application   -> application, its code and reason
//   the peer's transport/TLS -> transport, its code and reason
//   no packet within idle    -> timed_out (nothing is sent: the peer times out too)
//   a stateless reset        -> reset
//   a protocol or TLS failure found here -> transport, and a close goes out
// A connection that ended lingers for three probe time-outs when it closed
// itself (to repeat its close to late packets) or was closed by the peer (to
// swallow them), then leaves the endpoint's routing.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/prefetch.hpp"
#include "base/recycled_buffers.hpp"
#include "p2p/connection_strand.hpp"
#include "p2p/core.hpp"
#include "p2p/incoming_gate.hpp"
#include "p2p/datagram_batch.hpp"

namespace quorvel::p2p {

namespace {
constexpr std::size_t max_close_resends = 8;
constexpr std::size_t stream_pieces_per_write = 16;
constexpr std::size_t flush_buffer_bytes = 16 * 65536;
// Datagrams waiting to be sent on one connection. A private link takes a
// burst of up to 1024 packets from the tunnel's pipe at once, faster than
// QUIC encrypts and sends them, and a tunnelled stream that outruns the
// congestion window waits here too: room for two such bursts. With room for
// one, such a stream on a busy computer lost thousands of packets a run
// here, each time a late turn had let its packets wait in the pipe.
constexpr std::size_t datagrams_waiting_limit = 2048;
// Empty buffers a connection keeps from its readers for what arrives next.
constexpr std::size_t arrival_empties = 64;
// Datagrams of a batch of arrivals after which their reader is woken: a
// burst of a tunnelled stream (50 or more) goes on to the reader in pieces
// while the rest of it is still decrypted, not as a whole at its end.
constexpr std::size_t arrival_wake_piece = 16;
// A sender's thread writes and sends what it handed over itself, when the
// connection is free at that moment, up to this many datagrams (an answer):
// a thread busy with the connection's arrivals need not take it up, and an
// idle one need not be woken for it. More, a burst, goes to the strand.
constexpr std::size_t answer_datagrams = 8;

// Packets of one flush, all sent with one system call. The rooms are lent
// from one pool, the last one given back first, so that a process touches
// only as many as flushes ran side by side: a server with thousands of
// connections keeps a few, and a quiet daemon one, whose pages are backed
// only as far as its flushes wrote.
class FlushRooms {
 public:
  std::unique_ptr<FlushRoom> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<FlushRoom>();
    auto room = std::move(free_.back());
    free_.pop_back();
    return room;
  }
  void give(std::unique_ptr<FlushRoom> room) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(room));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<FlushRoom>> free_;
};

FlushRooms& flush_rooms() {
  static FlushRooms rooms;
  return rooms;
}

struct LentRoom {
  LentRoom() : room(flush_rooms().take()) {}
  ~LentRoom() { flush_rooms().give(std::move(room)); }
  LentRoom(const LentRoom&) = delete;
  LentRoom& operator=(const LentRoom&) = delete;
  std::unique_ptr<FlushRoom> room;
};
}  // namespace

Signal::Signal(const Strand& strand) : timer_(strand) {
  timer_.expires_at(boost::asio::steady_timer::time_point::max());
}

Task<bool> Signal::wait() {
  co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() == boost::asio::cancellation_type::none;
}

StreamCore::StreamCore(const Strand& strand, std::int64_t id_, bool local_)
    : id(id_), bidi(quic::Conn::is_bidi(id_)), local(local_), readable(strand), writable(strand) {}

std::string CloseReason::text() const {
  switch (kind) {
    case Kind::application:
      return fmt::format("closed by peer: {} (code {})", reason, code);
    case Kind::local:
      return fmt::format("closed locally: {} (code {})", reason, code);
    case Kind::timed_out:
      return "timed out";
    case Kind::reset:
      return "reset by peer";
    case Kind::transport:
      return fmt::format("connection error: {} (code {:#x})", reason.empty() ? "no reason given" : reason, code);
  }
  return "closed";
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep_, bool server_, std::uint64_t virtual_index,
                   ConnectionOptions options_)
    : ep(std::move(ep_)),
      strand(boost::asio::make_strand(ep->strand.get_inner_executor())),
      paths(virtual_index),
      server(server_),
      options(options_),
      resend_timer(strand),
      datagrams_handed(datagrams_waiting_limit),
      bodies_back(datagrams_waiting_limit),
      datagrams_in(ep->options.datagram_queue),
      empties_in(arrival_empties),
      changed(strand),
      timer(strand),
      lost_timer(strand),
      answer_timer(strand) {}

ConnCore::~ConnCore() = default;

void ConnCore::keep_alive_as_asked_locked() {
  if (options.keep_alive.count() > 0) {
    quic->set_keep_alive(static_cast<std::uint64_t>(options.keep_alive.count()) * 1'000'000);
    answer_limit = ep->options.answer_limit;
  }
}

std::shared_ptr<StreamCore> ConnCore::new_stream_locked(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamCore>(strand, id, local);
  streams[id] = s;
  return s;
}

void ConnCore::drop_unread_locked(StreamCore& s) {
  if (!close_reason && !s.recv.empty()) quic->consumed_after_close(s.recv.size());
  s.recv.clear();
}

Error ConnCore::error_locked() const {
  if (!close_reason) return Error("connection lost");
  ErrorKind kind =
      close_reason->kind == CloseReason::Kind::timed_out ? ErrorKind::timed_out : ErrorKind::connection_reset;
  return Error(close_reason->text(), kind);
}

// --- events from the library ---

void ConnCore::on_handshake_confirmed() {
  const auto& check = quic->peer_check();
  auto alpn = quic->alpn();
  if (!check.verified || !alpn) {
    handshake_failure = !check.verified ? "the peer's key was not checked" : "no protocol name was agreed";
    return;
  }
  remote_id = *check.verified;
  protocol = *alpn;
  if (auto* rp = paths.relay_path(); rp != nullptr && rp->peer() != remote_id) {
    // Relayed from one device with the key of another: the relay path
    // would answer the wrong device.
    handshake_failure = "the relayed packets came from another device than the peer";
    wrong_relay_sender = true;
    return;
  }
  confirmed = true;
  handshake_done.store(true, std::memory_order_relaxed);
  // A fallback for a direct connection: the peer's relay (a relay client is
  // started only for a connection that has no relay path yet). Not for one
  // in large packets, which no relay carries: it stays on this machine.
  if (!paths.relay_index() && !within_machine)
    if (auto carrier = ep->carrier_for(remote_id)) paths.add_relay(std::move(carrier), remote_id);
  if (paths.relay_index() && ep->options.direct_paths) start_path_loop_locked();
  if (server) {
    // Authenticated now: it no longer counts against the clients that are not.
    handshake.release();
    {
      std::lock_guard lock(ep->accept_mu);
      ep->accept_queue.push_back(shared_from_this());
    }
    boost::asio::post(ep->strand, [ep = ep] { ep->accepted.notify(); });
  }
  changed.notify();
}

void ConnCore::on_remote_stream(quic::StreamId id) {
  auto s = new_stream_locked(id, false);
  (s->bidi ? incoming_bi : incoming_uni).push_back(s);
  changed.notify();
}

void ConnCore::on_stream_data(quic::StreamId id, std::span<const std::uint8_t> data, bool fin) {
  auto it = streams.find(id);
  if (it == streams.end() || it->second->read_stopped) {
    // Nobody will read these bytes: give their room back at once.
    quic->consumed(id, data.size());
    return;
  }
  StreamCore& s = *it->second;
  s.recv.append(data);
  if (fin) s.recv_fin = true;
  if (!reading_arrivals) {
    s.readable.notify();
    return;
  }
  ++stream_pieces_arrived;
  if (s.readable.notify()) reader_woken = true;
}

void ConnCore::on_stream_reset(quic::StreamId id, std::uint64_t code) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  it->second->reset_code = code;
  // A read fails from now on, whatever arrived before the reset.
  drop_unread_locked(*it->second);
  it->second->readable.notify();
}

void ConnCore::on_stream_closed(quic::StreamId id, std::optional<std::uint64_t> code) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto s = it->second;
  s->closed = true;
  s->close_code = code;
  if (code && !s->reset_by_us && !s->everything_acked()) s->shut = true;
  // The library holds no pointer into the send buffer any more.
  s->chunks.clear();
  s->buffered = 0;
  s->unsent = 0;
  streams.erase(it);
  s->readable.notify();
  s->writable.notify();
}

void ConnCore::on_stream_acked(quic::StreamId id, std::uint64_t bytes) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  StreamCore& s = *it->second;
  s.buffered -= std::min<std::size_t>(s.buffered, bytes);
  s.acked += bytes;
  s.acked_front += bytes;
  while (!s.chunks.empty() && s.acked_front >= s.chunks.front().size() &&
         (s.unsent_chunk > 0 || s.unsent_off >= s.chunks.front().size())) {
    s.acked_front -= s.chunks.front().size();
    s.chunks.pop_front();
    if (s.unsent_chunk > 0) {
      --s.unsent_chunk;
    } else {
      s.unsent_off = 0;
    }
  }
  s.writable.notify();
}

void ConnCore::on_stream_credit(quic::StreamId id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  it->second->blocked = false;
  enqueue_locked(*it->second);
}

void ConnCore::on_stream_limit() { changed.notify(); }

void ConnCore::on_datagram(std::span<const std::uint8_t> data) {
  // In a buffer of the readers' thread, else in the room of a datagram
  // whose reader is done with it, when one is kept.
  std::vector<std::uint8_t> bytes;
  if (auto* empty = empties_in.front()) {
    bytes = std::move(*empty);
    empties_in.pop();
  } else {
    bytes = take_recycled_buffer(data.size());
  }
  bytes.assign(data.begin(), data.end());
  // The room of the next datagram, which the readers' thread used last, is
  // fetched while the library reads on: its copy then writes lines that are
  // here already rather than wait for each one.
  if (auto* next = empties_in.front(); next != nullptr && next->capacity() > 0) {
    prefetch_to_write(next->data(), std::min(next->capacity(), data.size()));
  }
  if (!datagrams_in.try_push(bytes)) {
    // Full: the oldest goes, as from a full router queue.
    std::lock_guard reading(reading_mu);
    if (auto* oldest = datagrams_in.front()) {
      recycle_buffer(std::move(*oldest));
      datagrams_in.pop();
    }
    (void)datagrams_in.try_push(bytes);
  }
  if (reading_arrivals && ++datagrams_arrived < arrival_wake_piece) return;
  datagrams_arrived = 0;
  datagrams_ready.notify_all();
}

void ConnCore::on_new_cid(const quic::Cid& cid) {
  cids.push_back(cid);
  std::lock_guard lock(ep->routes_mu);
  ep->routes[cid] = shared_from_this();
}

void ConnCore::on_retired_cid(const quic::Cid& cid) {
  std::erase(cids, cid);
  std::lock_guard lock(ep->routes_mu);
  ep->routes.erase(cid);
}

void ConnCore::enqueue_locked(StreamCore& s) {
  if (s.queued || s.blocked || !s.has_outgoing()) return;
  s.queued = true;
  send_queue.push_back(s.id);
}

bool ConnCore::next_outgoing(quic::Outgoing& out) {
  while (!send_queue.empty()) {
    auto it = streams.find(send_queue.front());
    if (it == streams.end() || it->second->blocked || !it->second->has_outgoing()) {
      if (it != streams.end()) it->second->queued = false;
      send_queue.pop_front();
      continue;
    }
    StreamCore& s = *it->second;
    pieces.clear();
    std::size_t off = s.unsent_off;
    for (std::size_t i = s.unsent_chunk; i < s.chunks.size() && pieces.size() < stream_pieces_per_write; ++i) {
      auto& c = s.chunks[i];
      if (off < c.size()) pieces.push_back({c.data() + off, c.size() - off});
      off = 0;
    }
    std::size_t covered = 0;
    for (auto& p : pieces) covered += p.iov_len;
    out.id = s.id;
    out.pieces = pieces;
    out.fin = s.fin_wanted && !s.fin_sent && covered == s.unsent;
    return true;
  }
  return false;
}

void ConnCore::sent(quic::StreamId id, std::size_t bytes, bool fin) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  StreamCore& s = *it->second;
  s.unsent -= std::min(s.unsent, bytes);
  while (bytes > 0 && s.unsent_chunk < s.chunks.size()) {
    std::size_t left = s.chunks[s.unsent_chunk].size() - s.unsent_off;
    std::size_t take = std::min(left, bytes);
    s.unsent_off += take;
    bytes -= take;
    if (s.unsent_off == s.chunks[s.unsent_chunk].size()) {
      ++s.unsent_chunk;
      s.unsent_off = 0;
    }
  }
  if (fin) s.fin_sent = true;
  if (s.awaiting_sent) s.writable.notify();
  // Round robin: a stream with more to send goes behind the others.
  if (!send_queue.empty() && send_queue.front() == id) {
    send_queue.pop_front();
    s.queued = false;
    enqueue_locked(s);
  }
}

void ConnCore::blocked(quic::StreamId id) {
  auto it = streams.find(id);
  if (it == streams.end() || it->second->blocked) return;
  it->second->blocked = true;
  it->second->blocked_at = std::chrono::steady_clock::now();
}

void ConnCore::shut(quic::StreamId id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  it->second->shut = true;
  it->second->writable.notify();
}

void ConnCore::take_handed_locked() {
  while (auto* handed = datagrams_handed.front()) {
    datagrams_out.push_back(std::move(*handed));
    datagrams_handed.pop();
  }
  while (datagrams_out.size() > datagrams_waiting_limit) {
    give_body_back(std::move(datagrams_out.front().body));
    datagrams_out.pop_front();
  }
}

void ConnCore::give_body_back(std::vector<std::uint8_t>&& body) {
  if (!bodies_back.try_push(body)) recycle_buffer(std::move(body));
}

void ConnCore::give_bodies_done_back() {
  for (auto& body : bodies_done) give_body_back(std::move(body));
  bodies_done.clear();
}

void ConnCore::flush_handed() {
  // Senders that hand over more while this flush writes see a flush on its
  // way and post none: this one writes them too, and past a second round
  // goes behind the strand's other work first.
  for (int round = 0; round < 2; ++round) {
    flush();
    datagrams_posted.exchange(false);
    if (datagrams_handed.empty() || datagrams_posted.exchange(true)) return;
  }
  boost::asio::defer(strand, [self = shared_from_this()] { self->flush_handed(); });
}

std::optional<quic::OutgoingDatagram> ConnCore::next_datagram() {
  // The senders' ring is looked at only once the line runs dry (a flush
  // takes it whole first): each look reads the index that the senders keep
  // moving, from their processor's cache, and a write asks twice a packet.
  // One too large for the path is dropped and counted in the write.
  if (datagrams_out.empty()) take_handed_locked();
  if (datagrams_out.empty()) return std::nullopt;
  const auto& d = datagrams_out.front();
  // The next one's bytes were written on the sender's processor: fetched
  // while this one is sealed and sent, they are at hand when the library
  // copies them into its packet, which otherwise waits for every line.
  if (datagrams_out.size() > 1) {
    const auto& next = datagrams_out[1].body;
    prefetch_to_read(next.data(), next.size());
  }
  return quic::OutgoingDatagram{std::span<const std::uint8_t>(d.head.data(), d.head_len), d.body};
}

void ConnCore::datagram_done() {
  if (datagrams_out.empty()) return;
  // The library copied it into its packet: the buffer goes back to the
  // thread that read it from the tunnel's pipe, for its next packet, once
  // this write is over.
  bodies_done.push_back(std::move(datagrams_out.front().body));
  datagrams_out.pop_front();
}

// --- packets, timer, sending ---

void ConnCore::on_arrivals(const Arrivals& a) {
  reading_arrivals = true;
  for (const auto& p : a.packets) {
    std::span<const std::uint8_t> data(p.held != nullptr ? p.held : a.bytes.data() + p.offset, p.len);
    if (p.probe) {
      on_probe(data, p.from);
    } else {
      on_packet(data, p.from);
    }
  }
  reading_arrivals = false;
  if (datagrams_arrived > 0) {
    datagrams_arrived = 0;
    datagrams_ready.notify_all();
  }
  arriving_bytes.fetch_sub(a.size, std::memory_order_relaxed);
  // One piece of stream bytes that woke its reader (a keystroke, a request)
  // leaves the flush to that reader, once it took them, after its own work
  // on this strand: what it answers at once (a shell's next keystroke, a
  // reply) goes out with the acknowledgement in one packet, and what it does
  // first (a keystroke written to a terminal) does not wait behind a send.
  // A batch of several pieces, a stream in full flow, is acknowledged at
  // once, as its sender waits for that.
  const bool one_piece = std::exchange(stream_pieces_arrived, 0) == 1;
  if (std::exchange(reader_woken, false) && one_piece) return;
  flush();
}

void ConnCore::on_packet(std::span<const std::uint8_t> data, const SocketAddr& from) {
  std::lock_guard lock(mu);
  ++packets_received;
  bytes_received += data.size();
  if (close_reason) {
    // Repeat our close to a peer that did not hear it, a few times.
    if (!close_packet.empty() && close_resends < max_close_resends) {
      ++close_resends;
      Transmit t{close_packet.data(), close_packet.size(), 0, from};
      std::lock_guard turn(send_mu);
      ep->send({&t, 1});
    }
    return;
  }
  auto r = quic->read(data, quic::now());
  if (r) {
    heard_peer_locked();
    if (wrong_relay_sender) {
      close_locked(0, "relayed by another device");
      return;
    }
    paths.confirmed(from);
    // From here on every connection answers the peer's pings, with or
    // without probes of its own: a peer that pings its path (one of this
    // machine that keeps the ordinary sizes, as an older release does, or
    // one that heard this side from an address it did not dial) would
    // otherwise take the silence for a lost path. Taken here, after the
    // library's read rather than inside its callback.
    if (confirmed && !probe_secrets) (void)take_probe_secrets_locked();
    if (!paths.has_selection()) heard_elsewhere_locked(from);
    return;
  }
  if (server && !confirmed && quic->dropped()) {
    // Nothing of a client in its first packet (junk, or an Initial that does
    // not decrypt): the connection goes now, and nothing is sent to an
    // address that anyone may have written into the packet.
    end_locked({CloseReason::Kind::transport, 0, quic->failure()}, false);
    return;
  }
  if (quic->draining()) {
    auto pc = quic->peer_close();
    CloseReason reason;
    if (pc && pc->kind == quic::CloseError::Kind::application) {
      reason = {CloseReason::Kind::application, pc->code, pc->reason};
    } else if (pc && pc->kind == quic::CloseError::Kind::reset) {
      reason = {CloseReason::Kind::reset, 0, {}};
    } else {
      reason = {CloseReason::Kind::transport, pc ? pc->code : 0, pc ? pc->reason : std::string()};
    }
    if (!confirmed) handshake_failure = reason.kind == CloseReason::Kind::transport ? reason.reason : reason.text();
    end_locked(std::move(reason), true);
    return;
  }
  fail_locked(std::move(r).error());
}

void ConnCore::fail_locked(const Error& error) {
  if (close_reason) return;
  if (!confirmed) handshake_failure = quic->failure();
  close_packet = quic->close_packet({quic::CloseError::Kind::transport, 0, {}}, quic::now());
  if (!close_packet.empty()) {
    std::vector<Transmit> ts;
    paths.transmit(ts, close_packet.data(), close_packet.size(), 0);
    std::lock_guard turn(send_mu);
    ep->send(ts);
  }
  end_locked({CloseReason::Kind::transport, 0, quic->failure()}, true);
}

void ConnCore::close_locked(std::uint64_t code, std::string_view reason) {
  if (close_reason) return;
  close_packet =
      quic->close_packet({quic::CloseError::Kind::application, code, std::string(reason)}, quic::now());
  if (!close_packet.empty()) {
    std::vector<Transmit> ts;
    paths.transmit(ts, close_packet.data(), close_packet.size(), 0);
    std::lock_guard turn(send_mu);
    ep->send(ts);
  }
  if (!confirmed && handshake_failure.empty()) handshake_failure = "closed before the handshake was done";
  end_locked({CloseReason::Kind::local, code, std::string(reason)}, true);
}

void ConnCore::end_locked(CloseReason reason, bool linger) {
  if (close_reason) return;
  close_reason = std::move(reason);
  for (auto& [id, s] : streams) {
    s->readable.notify();
    s->writable.notify();
  }
  ended = true;
  datagram_room = 0;
  changed.notify();
  datagrams_ready.notify_all();
  boost::asio::post(ep->strand, [e = ep] { e->accepted.notify(); });
  send_queue.clear();
  take_handed_locked();
  datagrams_out.clear();
  {
    std::lock_guard turn(send_mu);
    pending.clear();
    pending_transmits.clear();
    sends_waiting = false;
  }
  lost_timer.cancel();
  answer_timer.cancel();
  resend_timer.cancel();
  auto self = shared_from_this();
  if (!linger) {
    timer.cancel();
    ep->remove_later(self);
    return;
  }
  timer.expires_after(std::chrono::nanoseconds(std::max<std::uint64_t>(quic->drain_ns(), 1'000'000)));
  timer_at = quic::never;
  timer.async_wait(boost::asio::bind_executor(strand, [self](boost::system::error_code ec) {
    if (!ec) self->ep->remove_later(self);
  }));
}

// The timer only ever moves earlier. The library's expiry moves later with
// nearly every packet acknowledged, and moving a waiting timer cancels its
// wait, which costs a hand-over to another thread each time; a timer left
// early fires once, finds nothing due and waits again.
void ConnCore::arm_timer_locked() {
  if (close_reason) return;
  if (answer_limit.count() > 0) expect_answer_locked();
  const bool idle =
      send_queue.empty() && datagrams_out.empty() && datagrams_handed.empty() && !sends_waiting.load();
  quic::Timestamp at = idle ? quic->expiry_when_idle() : quic->expiry();
  if (at >= timer_at) return;
  timer_at = at;
  timer.expires_at(steady_at(at));
  std::weak_ptr<ConnCore> weak = shared_from_this();
  timer.async_wait(boost::asio::bind_executor(strand, [weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  }));
}

void ConnCore::on_timer() {
  {
    std::lock_guard lock(mu);
    if (close_reason) return;
    timer_at = quic::never;
    const quic::Timestamp now = quic::now();
    if (quic->expiry() > now) {
      arm_timer_locked();
      return;
    }
    auto r = quic->handle_expiry(now);
    if (!r) {
      // The idle and handshake time-outs close in silence.
      if (quic->timed_out()) {
        if (!confirmed) handshake_failure = "timed out";
        end_locked({CloseReason::Kind::timed_out, 0, {}}, false);
      } else {
        fail_locked(std::move(r).error());
      }
      return;
    }
  }
  flush();
}

void ConnCore::expect_answer_locked() {
  if (!confirmed) return;
  const auto now = Clock::now();
  if (!answer_owed_since) {
    if (quic->bytes_in_flight() == 0) return;
    answer_owed_since = now;
  }
  if (!unheard_since) unheard_since = answer_owed_since;
  if (answer_timer_armed) return;
  answer_timer_armed = true;
  answer_timer.expires_at(*answer_owed_since + answer_limit);
  std::weak_ptr<ConnCore> weak = shared_from_this();
  answer_timer.async_wait(boost::asio::bind_executor(strand, [weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_answer_timer();
  }));
}

void ConnCore::on_answer_timer() {
  std::lock_guard lock(mu);
  answer_timer_armed = false;
  if (close_reason || !answer_owed_since) return;
  if (Clock::now() - *answer_owed_since < answer_limit) {
    // Heard meanwhile, and owed again since: wait for that answer.
    expect_answer_locked();
    return;
  }
  // As after the idle time: nothing is sent, the peer does not hear it.
  end_locked({CloseReason::Kind::timed_out, 0, {}}, false);
}

void ConnCore::flush_soon() {
  if (flush_wanted.exchange(true)) return;
  boost::asio::post(strand, [self = shared_from_this()] {
    // Nothing left to do when send_now() flushed meanwhile.
    if (self->flush_wanted.exchange(false)) self->flush();
  });
}

void ConnCore::flush() {
  std::lock_guard lock(mu);
  if (close_reason || !quic) {
    take_handed_locked();
    datagrams_out.clear();
    return;
  }
  // Whatever else keeps this flush from writing, what was handed over so
  // far is in the line afterwards.
  take_handed_locked();
  datagrams_lined.store(datagrams_out.size(), std::memory_order_relaxed);
  {
    // Waits, if at all, for the system call of a sender's thread that wrote
    // before (write_handed_here).
    std::lock_guard turn(send_mu);
    if (!pending_transmits.empty()) {
      std::size_t n = ep->send(pending_transmits);
      pending_transmits.erase(pending_transmits.begin(), pending_transmits.begin() + n);
      if (!pending_transmits.empty()) {
        ep->wait_writable(shared_from_this());
        return;
      }
      pending.clear();
      sends_waiting = false;
    }
  }
  LentRoom lent;
  // Write in rounds so that one busy connection does not starve the others
  // or the receive loop; more rounds follow through flush_soon().
  for (int round = 0; round < 4; ++round) {
    auto more = write_round_locked(*lent.room);
    if (!more) {
      fail_locked(std::move(more).error());
      return;
    }
    if (lent.room->transmits.empty()) break;
    std::lock_guard turn(send_mu);
    if (!send_round_locked(*lent.room)) break;
    if (!*more) break;
    if (round == 3) flush_soon();
  }
  datagrams_lined.store(datagrams_out.size(), std::memory_order_relaxed);
  datagram_room.store(quic->max_datagram(), std::memory_order_release);
  arm_timer_locked();
}

Result<bool> ConnCore::write_round_locked(FlushRoom& room) {
  auto& buf = room.buf;
  auto& transmits = room.transmits;
  buf.reserve(flush_buffer_bytes);
  transmits.clear();
  std::size_t off = 0;
  const std::size_t mtu = quic->max_udp_payload();
  const std::size_t per_batch =
      std::max<std::size_t>(1, std::min(UdpSocket::max_segments, UdpSocket::max_gso_bytes / mtu));
  while (buf.size() - off >= mtu) {
    auto b = quic->write(buf.span().subspan(off, std::min(buf.size() - off, per_batch * mtu)), per_batch,
                         quic::now());
    give_bodies_done_back();
    if (!b) return fail(std::move(b).error());
    if (b->bytes == 0) break;
    if (!server && !first_flight_written) {
      for (std::size_t at = 0; at < b->bytes; at += b->segment ? b->segment : b->bytes) {
        const std::size_t len = std::min(b->bytes - at, b->segment ? b->segment : b->bytes);
        first_flight.emplace_back(buf.data() + off + at, buf.data() + off + at + len);
      }
    }
    paths.transmit(transmits, buf.data() + off, b->bytes, b->segment);
    packets_sent += b->segment ? (b->bytes + b->segment - 1) / b->segment : 1;
    bytes_sent += b->bytes;
    off += b->bytes;
  }
  if (off > 0) first_flight_written = true;
  // The room ran out before the library did: it may have more to send.
  return off >= buf.size() - mtu;
}

void ConnCore::resend_first_flight_later_locked() {
  resend_timer.expires_after(handshake_resend);
  resend_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = ec ? nullptr : weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu);
    if (self->close_reason || self->confirmed || self->heard_locked() > 0 || self->first_flight.empty()) {
      self->first_flight.clear();
      return;
    }
    // The relay has not brought the peer's answer: its direct addresses
    // may be the only way there.
    if (++self->first_flight_resends >= resends_before_full_reach) self->paths.limit_unproven_hops(0);
    self->send_first_flight_again_locked();
    self->resend_first_flight_later_locked();
  });
}

void ConnCore::send_first_flight_again_locked() {
  std::vector<Transmit> ts;
  for (const auto& d : first_flight) paths.transmit(ts, d.data(), d.size(), 0);
  std::lock_guard turn(send_mu);
  ep->send(ts);
}

bool ConnCore::send_round_locked(FlushRoom& room) {
  const auto& transmits = room.transmits;
  const std::size_t n = ep->send(transmits);
  if (n == transmits.size()) return true;
  // Keep what the socket did not take in a buffer of its own: the room is
  // rewritten by the next flush.
  std::size_t total = 0;
  for (std::size_t i = n; i < transmits.size(); ++i) total += transmits[i].len;
  pending.resize(total);
  std::size_t at = 0;
  for (std::size_t i = n; i < transmits.size(); ++i) {
    auto t = transmits[i];
    std::memcpy(pending.data() + at, t.data, t.len);
    t.data = pending.data() + at;
    at += t.len;
    pending_transmits.push_back(t);
  }
  sends_waiting = true;
  ep->wait_writable(shared_from_this());
  return false;
}

bool ConnCore::write_handed_here() {
  if (datagrams_handed.size() > answer_datagrams) return false;
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Only what touches nothing of the strand's own: no stream has bytes to
  // go (their writes wake the streams' tasks).
  if (close_reason || !quic || !confirmed || !send_queue.empty()) return false;
  // The strand writes while another sender's thread still sends what it
  // wrote, or while packets wait for room in the socket (asked under the
  // turn, which that thread's send may have left them waiting in).
  std::unique_lock turn(send_mu, std::try_to_lock);
  if (!turn.owns_lock() || sends_waiting) return false;
  take_handed_locked();
  LentRoom lent;
  auto more = write_round_locked(*lent.room);
  if (more) {
    sender_writes.fetch_add(1, std::memory_order_relaxed);
    datagrams_lined.store(datagrams_out.size(), std::memory_order_relaxed);
    datagram_room.store(quic->max_datagram(), std::memory_order_release);
    arm_timer_locked();
    // The connection reads on while the socket sends; the send's turn, kept,
    // holds later writes' sends behind this one.
    lock.unlock();
    if (!lent.room->transmits.empty() && send_round_locked(*lent.room) && *more) flush_soon();
  } else {
    // Ended on the strand, where whatever waits for the connection is.
    boost::asio::post(strand, [self = shared_from_this(), error = std::move(more).error()] {
      std::lock_guard lock(self->mu);
      self->fail_locked(error);
    });
  }
  turn.unlock();
  if (lock.owns_lock()) lock.unlock();
  // As flush_handed: what was handed over while this wrote posted nothing.
  datagrams_posted.exchange(false);
  if (!datagrams_handed.empty() && !datagrams_posted.exchange(true))
    boost::asio::defer(strand, [self = shared_from_this()] { self->flush_handed(); });
  return true;
}

// --- the public handle ---

Connection::Connection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}

Connection::~Connection() {
  auto core = core_;
  boost::asio::post(core->strand, [core] {
    std::lock_guard lock(core->mu);
    core->close_locked(0, "");
  });
}

const EndpointId& Connection::remote_id() const { return core_->remote_id; }

std::shared_ptr<void> take_admission(Connection& connection) {
  std::lock_guard lock(connection.core()->mu);
  return std::move(connection.core()->admission);
}
boost::asio::any_io_executor connection_strand(const Connection& conn) { return conn.core()->strand; }

namespace {
Task<void> run_on(Strand strand, Task<void> task) {
  auto body = [task = std::move(task)]() mutable -> Task<Result<void>> {
    co_await std::move(task);
    co_return Result<void>{};
  };
  (void)co_await on_strand<void>(strand, std::move(body));
}
}  // namespace

// The strand is taken now: the caller need not keep the connection until
// the task starts.
Task<void> on_connection_strand(const Connection& conn, Task<void> task) {
  return run_on(conn.core()->strand, std::move(task));
}

void send_now(const Connection& conn) {
  const auto& core = conn.core();
  if (core->strand.running_in_this_thread()) {
    // A flush that flush_soon() queued before finds this one done: it need
    // not run again (a write after this point queues a flush of its own).
    core->flush_wanted = false;
    core->flush();
  } else {
    core->flush_soon();
  }
}

const std::string& Connection::protocol() const { return core_->protocol; }
bool Connection::is_server() const { return core_->server; }

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto core = core_;
  boost::asio::post(core->strand, [core, code, r = std::string(reason)] {
    std::lock_guard lock(core->mu);
    core->close_locked(code, r);
  });
}

Watch<bool> Connection::endpoint_closing() const { return core_->ep->closing; }

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lock(core_->mu);
  return core_->close_reason;
}

Task<CloseReason> Connection::closed() {
  auto core = core_;
  auto op = [core]() -> Task<Result<CloseReason>> {
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        if (core->close_reason) co_return *core->close_reason;
      }
      if (auto woke = co_await core->changed.wait(); !woke) co_return fail("cancelled", ErrorKind::cancelled);
    }
  };
  auto r = co_await on_strand<CloseReason>(core->strand, std::move(op));
  if (r) co_return *r;
  co_return CloseReason{CloseReason::Kind::local, 0, "cancelled"};
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> data) {
  return send_owned_datagram(*this, std::vector<std::uint8_t>(data.begin(), data.end()));
}

Result<void> send_owned_datagram(const Connection& conn, std::vector<std::uint8_t> data) {
  return send_owned_datagram(conn, {}, std::move(data));
}

namespace {
// Whether the connection takes a datagram of `size` bytes now, with the
// connection's error when it ended.
Result<void> check_datagram_size(ConnCore& core, std::size_t head, std::size_t size) {
  if (head > max_datagram_head) return fail("a datagram's header is over the limit");
  std::size_t max = core.datagram_room.load(std::memory_order_acquire);
  if (max == 0) {
    // Before the first write, or ended: the connection itself says.
    std::lock_guard lock(core.mu);
    if (core.close_reason) return fail(core.error_locked());
    max = core.quic->max_datagram();
    if (max == 0) return fail("the peer takes no datagrams");
  }
  if (size > max) return fail(fmt::format("datagram of {} bytes is over the limit of {}", size, max));
  return {};
}

// The bodies the library copied come back to this thread's kept buffers.
// Under `handing_mu`.
void take_bodies_back_locked(ConnCore& core) {
  while (auto* back = core.bodies_back.front()) {
    recycle_buffer(std::move(*back));
    core.bodies_back.pop();
  }
}

// Queued at once, and written by one visit to the strand however many come
// meanwhile. Those the congestion window holds back wait; past the bound
// the oldest goes, as a full router queue drops. A full ring (the
// connection wrote nothing for a whole queue) moves into the line here.
// Under `handing_mu`.
void hand_datagram_locked(ConnCore& core, QueuedDatagram& queued) {
  if (core.datagrams_handed.try_push(queued)) return;
  std::lock_guard lock(core.mu);
  core.take_handed_locked();
  // The line grew without a write: datagram_send_room reads its length.
  core.datagrams_lined.store(core.datagrams_out.size(), std::memory_order_relaxed);
  (void)core.datagrams_handed.try_push(queued);
}
// `burst_end`: the sender has handed over all it has for now (a burst's
// release), so that a write of its own sends the whole of it.
void release_handed(const std::shared_ptr<ConnCore>& core, bool burst_end = false) {
  if (core->datagrams_posted.exchange(true)) return;
  if (burst_end && core->write_handed_here()) return;
  // Deferred, not posted: a sender on one of the run time's threads (a
  // private link that hands over a burst from the tunnel's pipe) goes on
  // with its burst, and the flush follows once it gives the thread up,
  // without waking another thread for every datagram or two.
  boost::asio::defer(core->strand, [core] { core->flush_handed(); });
}
}  // namespace

Result<void> send_owned_datagram(const Connection& conn, std::span<const std::uint8_t> head,
                                 std::vector<std::uint8_t> body) {
  const auto& core = conn.core();
  if (auto checked = check_datagram_size(*core, head.size(), head.size() + body.size()); !checked) return checked;
  QueuedDatagram queued;
  std::copy(head.begin(), head.end(), queued.head.begin());
  queued.head_len = static_cast<std::uint8_t>(head.size());
  queued.body = std::move(body);
  {
    std::lock_guard handing(core->handing_mu);
    take_bodies_back_locked(*core);
    hand_datagram_locked(*core, queued);
  }
  release_handed(core);
  return {};
}

Result<void> DatagramBurst::hold(const Connection& conn, std::span<const std::uint8_t> head,
                                 std::vector<std::uint8_t> body) {
  const auto& core = conn.core();
  if (auto checked = check_datagram_size(*core, head.size(), head.size() + body.size()); !checked) return checked;
  if (cores_.empty() || cores_.back() != core) {
    if (std::find(cores_.begin(), cores_.end(), core) == cores_.end()) cores_.push_back(core);
  }
  auto& held = held_.emplace_back();
  held.core = core.get();
  std::copy(head.begin(), head.end(), held.head.begin());
  held.head_len = static_cast<std::uint8_t>(head.size());
  held.body = std::move(body);
  return {};
}

void DatagramBurst::release() {
  for (const auto& core : cores_) {
    {
      std::lock_guard handing(core->handing_mu);
      take_bodies_back_locked(*core);
      for (auto& held : held_) {
        if (held.core != core.get()) continue;
        QueuedDatagram queued;
        queued.head = held.head;
        queued.head_len = held.head_len;
        queued.body = std::move(held.body);
        hand_datagram_locked(*core, queued);
      }
    }
    release_handed(core, true);
  }
  held_.clear();
  cores_.clear();
}

std::size_t Connection::datagram_send_room() const {
  // Without `mu`, which a write or a batch of arrivals holds throughout: a
  // sender that asks before every burst (a forwarded conversation) slept on
  // it behind the connection's work, and the connection woke it each time.
  // The line as the last write left it, and what was handed over since.
  const auto& core = *core_;
  std::size_t max = core.datagram_room.load(std::memory_order_acquire);
  std::size_t queued = core.datagrams_lined.load(std::memory_order_relaxed) + core.datagrams_handed.size();
  if (max == 0) {
    // Before the first write, or ended: the connection itself says.
    std::lock_guard lock(core.mu);
    if (core.close_reason) return 0;
    max = core.quic->max_datagram();
    queued = core.datagrams_out.size() + core.datagrams_handed.size();
  }
  if (queued >= datagrams_waiting_limit) return 0;
  return (datagrams_waiting_limit - queued) * max;
}

Task<Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
  std::vector<std::vector<std::uint8_t>> one;
  auto read = co_await read_datagrams(*this, one, 1);
  if (!read) co_return fail(std::move(read).error());
  co_return std::move(one.front());
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  // As of the last write, without the lock that a write holds throughout.
  if (const std::size_t room = core_->datagram_room.load(std::memory_order_acquire)) return room;
  std::lock_guard lock(core_->mu);
  if (core_->close_reason) return std::nullopt;
  std::size_t n = core_->quic->max_datagram();
  if (n == 0) return std::nullopt;
  return n;
}

Result<std::vector<std::uint8_t>> Connection::export_keying_material(std::size_t length, std::string_view label,
                                                                     std::span<const std::uint8_t> context) const {
  std::lock_guard lock(core_->mu);
  return core_->quic->export_keying_material(length, label, context);
}

std::optional<TlsParameters> Connection::tls_parameters() const {
  std::lock_guard lock(core_->mu);
  return core_->quic->tls_parameters();
}

void Connection::set_keep_alive(std::chrono::milliseconds interval) {
  auto core = core_;
  boost::asio::post(core->strand, [core, interval] {
    {
      std::lock_guard lock(core->mu);
      if (core->close_reason) return;
      core->quic->set_keep_alive(static_cast<std::uint64_t>(interval.count()) * 1'000'000);
      core->answer_limit = interval.count() > 0 ? core->ep->options.answer_limit : std::chrono::milliseconds(0);
      if (core->answer_limit.count() == 0) {
        core->answer_owed_since.reset();
        core->unheard_since.reset();
      }
    }
    core->flush();
  });
}

std::chrono::milliseconds Connection::unanswered_for() const {
  std::lock_guard lock(core_->mu);
  if (!core_->unheard_since || core_->close_reason) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(ConnCore::Clock::now() - *core_->unheard_since);
}

std::size_t Connection::open_streams() const {
  std::lock_guard lock(core_->mu);
  return core_->streams.size();
}

std::size_t Connection::stalled_streams(std::chrono::milliseconds at_least) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(core_->mu);
  return static_cast<std::size_t>(std::count_if(core_->streams.begin(), core_->streams.end(), [&](const auto& s) {
    return s.second->blocked && now - s.second->blocked_at >= at_least;
  }));
}

ConnectionStats Connection::stats() const {
  std::lock_guard lock(core_->mu);
  auto st = core_->quic->stats();
  ConnectionStats out;
  out.rtt = std::chrono::microseconds(st.smoothed_rtt_ns / 1000);
  out.min_rtt = std::chrono::microseconds(st.min_rtt_ns / 1000);
  out.cwnd = st.cwnd;
  out.bytes_sent = core_->bytes_sent;
  out.bytes_received = core_->bytes_received;
  out.packets_sent = core_->packets_sent;
  out.packets_received = core_->packets_received;
  out.max_udp_payload = st.max_udp_payload;
  out.datagrams_too_large = st.datagrams_too_large;
  return out;
}

std::vector<PathInfo> ConnCore::path_info() {
  std::lock_guard lock(mu);
  auto st = quic->stats();
  return paths.info(std::chrono::microseconds(st.smoothed_rtt_ns / 1000), Clock::now(), ep->options.direct_silence);
}

std::vector<PathInfo> Connection::paths() const { return core_->path_info(); }

}  // namespace quorvel::p2p
