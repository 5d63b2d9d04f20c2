#include "ip/user_tcp.hpp"

#include <algorithm>
#include <cstring>

#include "base/recycled_buffers.hpp"

namespace quorvel::ip {
namespace {

constexpr std::uint8_t proto_tcp = 6;
constexpr std::size_t tcp_header_bytes = 20;
constexpr std::uint64_t min_rto = 200'000;
constexpr std::uint64_t max_rto = 60'000'000;
constexpr unsigned max_backoffs = 12;
constexpr std::uint64_t time_wait_us = 60'000'000;
// Segments a poll handles: a burst received at once (50 or more from a
// private link) is taken and acknowledged in pieces, so that the peer's
// window opens again while the rest of the burst is still on its way.
constexpr std::size_t segments_a_poll = 32;
constexpr std::size_t max_later_segments = 512;  // kept past a gap: a window of full segments and more
// The buffer that bytes too few to keep their own packet's are copied into.
constexpr std::size_t copied_piece_bytes = 16384;

bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put16(std::uint8_t* b, std::uint16_t v) {
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b + 2, static_cast<std::uint16_t>(v));
}

std::uint32_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

bool synchronized(TcpState s) { return s != TcpState::closed && s != TcpState::listen && s != TcpState::syn_received; }

}  // namespace

UserTcp::UserTcp(UserTcpSettings settings) : settings_(std::move(settings)) {
  const std::size_t ip_header = settings_.local.ip.is_v4() ? 20 : 40;
  mss_ = settings_.packet_limit > ip_header + tcp_header_bytes + 64
             ? settings_.packet_limit - ip_header - tcp_header_bytes
             : 536;
}

void UserTcp::enter(TcpState state) {
  state_ = state;
  if (state == TcpState::time_wait) time_wait_until_ = now_ + time_wait_us;
  if (state == TcpState::closed) {
    rto_at_.reset();
    time_wait_until_.reset();
  }
}

void HeldBytes::append(std::vector<std::uint8_t>&& buffer, std::size_t offset, std::size_t length) {
  if (length == 0) return;
  if (2 * length < buffer.capacity()) return append(std::span<const std::uint8_t>(buffer).subspan(offset, length));
  buffer.resize(offset + length);
  close_newest();
  pieces_.push_back(Piece{std::move(buffer), offset});
  size_ += length;
}

void HeldBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  // Behind the newest piece while its buffer has the room: a buffer that
  // holds bytes never grows, so what was read in place stays where it is.
  if (!pieces_.empty()) {
    auto& newest = pieces_.back().buffer;
    if (newest.capacity() - newest.size() >= bytes.size()) {
      newest.insert(newest.end(), bytes.begin(), bytes.end());
      return;
    }
  }
  close_newest();
  Piece piece;
  piece.buffer.reserve(std::max(bytes.size(), copied_piece_bytes));
  piece.buffer.assign(bytes.begin(), bytes.end());
  pieces_.push_back(std::move(piece));
}

void HeldBytes::close_newest() {
  if (pieces_.empty()) return;
  auto& newest = pieces_.back().buffer;
  if (newest.capacity() - newest.size() > newest.size()) newest.shrink_to_fit();
}

void HeldBytes::drop_front(std::size_t n, std::vector<std::vector<std::uint8_t>>& done) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    auto& oldest = pieces_.front();
    const std::size_t left = oldest.buffer.size() - oldest.begin;
    if (n < left) {
      oldest.begin += n;
      return;
    }
    n -= left;
    done.push_back(std::move(oldest.buffer));
    pieces_.pop_front();
  }
}

std::size_t HeldBytes::spans(std::span<std::span<const std::uint8_t>> out) const {
  std::size_t filled = 0;
  for (auto piece = pieces_.begin(); piece != pieces_.end() && filled < out.size(); ++piece)
    out[filled++] = std::span<const std::uint8_t>(piece->buffer).subspan(piece->begin);
  return filled;
}

std::size_t HeldBytes::copy_front(std::span<std::uint8_t> out) const {
  std::size_t n = 0;
  for (auto piece = pieces_.begin(); piece != pieces_.end() && n < out.size(); ++piece) {
    const std::size_t take = std::min(out.size() - n, piece->buffer.size() - piece->begin);
    std::memcpy(out.data() + n, piece->buffer.data() + piece->begin, take);
    n += take;
  }
  return n;
}

std::size_t UserTcp::peek(std::span<std::uint8_t> out) const { return received_.copy_front(out); }

void UserTcp::consume(std::size_t n) {
  n = std::min(n, received_.size());
  received_.drop_front(n, spent_);
  // Tell the peer once the window opened noticeably: from less than a
  // segment, or from half the buffer or less to twice what it was. A window
  // that still lets the peer send half a buffer grows with the next ACK, so a
  // burst taken by the owner at once costs one ACK instead of two.
  const std::size_t before = std::size_t{last_window_} << rcv_scale_;
  const std::size_t now_open = settings_.receive_buffer - received_.size();
  if (synchronized(state_) &&
      (before < mss_ || (2 * before <= settings_.receive_buffer && now_open >= 2 * before)))
    ack_due_ = true;
}

void UserTcp::take_spent(std::vector<Packet>& into) {
  for (auto& buffer : spent_) into.push_back(std::move(buffer));
  spent_.clear();
}

std::size_t UserTcp::send_room() const {
  if (state_ != TcpState::established && state_ != TcpState::close_wait) return 0;
  if (close_wanted_) return 0;
  return settings_.send_buffer - std::min(settings_.send_buffer, sending_.size());
}

std::size_t UserTcp::write(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), send_room());
  sending_.insert(sending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void UserTcp::close() {
  if (state_ == TcpState::listen || state_ == TcpState::syn_received) {
    abort();
    return;
  }
  if (state_ == TcpState::established || state_ == TcpState::close_wait) close_wanted_ = true;
}

void UserTcp::abort() {
  if (state_ != TcpState::closed && state_ != TcpState::listen && remote_) emit(snd_nxt_, tcp_rst | tcp_ack, {});
  reset_ = true;
  sending_.clear();
  enter(TcpState::closed);
}

std::uint16_t UserTcp::advertised_window() const {
  const std::size_t open = settings_.receive_buffer - std::min(settings_.receive_buffer, received_.size());
  return static_cast<std::uint16_t>(std::min<std::size_t>(open >> rcv_scale_, 0xFFFF));
}

std::uint32_t UserTcp::fin_seq() const { return snd_una_ + static_cast<std::uint32_t>(sending_.size()); }

void UserTcp::emit(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload, bool syn_options) {
  if (!remote_) return;
  // SACK blocks go on pure ACKs only, so data segments keep their size.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
  if (!syn_options && payload.empty() && sack_permitted_ && (flags & tcp_ack) && !(flags & (tcp_fin | tcp_rst))) {
    for (const auto& [seq, bytes] : later_) {
      const std::uint32_t end = seq + static_cast<std::uint32_t>(bytes.size());
      bool merged = false;
      for (auto& b : blocks) {
        if (seq_le(seq, b.second) && seq_le(b.first, end)) {
          if (seq_lt(seq, b.first)) b.first = seq;
          if (seq_gt(end, b.second)) b.second = end;
          merged = true;
          break;
        }
      }
      if (!merged) blocks.emplace_back(seq, end);
    }
    // The newest blocks count most; at most three fit beside the header.
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return seq_gt(a.first, b.first); });
    if (blocks.size() > 3) blocks.resize(3);
  }
  std::size_t options = 0;
  if (syn_options) options = 4 + (window_scaling_ ? 4 : 0) + (sack_permitted_ ? 4 : 0);
  if (!blocks.empty()) options = 4 + 8 * blocks.size();
  std::vector<std::uint8_t> segment(tcp_header_bytes + options + payload.size());
  std::uint8_t* h = segment.data();
  put16(h, settings_.local.port);
  put16(h + 2, remote_->port);
  put32(h + 4, seq);
  put32(h + 8, (flags & tcp_ack) ? rcv_nxt_ : 0);
  h[12] = static_cast<std::uint8_t>(((tcp_header_bytes + options) / 4) << 4);
  h[13] = flags;
  const std::uint16_t window = syn_options
                                   ? static_cast<std::uint16_t>(std::min<std::size_t>(settings_.receive_buffer, 0xFFFF))
                                   : advertised_window();
  put16(h + 14, window);
  if (syn_options) {
    std::uint8_t* o = h + tcp_header_bytes;
    o[0] = 2;
    o[1] = 4;
    put16(o + 2, static_cast<std::uint16_t>(mss_));
    o += 4;
    if (window_scaling_) {
      o[0] = 1;
      o[1] = 3;
      o[2] = 3;
      o[3] = rcv_scale_;
      o += 4;
    }
    if (sack_permitted_) {
      o[0] = 1;
      o[1] = 1;
      o[2] = 4;
      o[3] = 2;
    }
  } else if (!blocks.empty()) {
    std::uint8_t* o = h + tcp_header_bytes;
    o[0] = 1;
    o[1] = 1;
    o[2] = 5;
    o[3] = static_cast<std::uint8_t>(2 + 8 * blocks.size());
    o += 4;
    for (const auto& b : blocks) {
      put32(o, b.first);
      put32(o + 4, b.second);
      o += 8;
    }
  }
  if (!payload.empty()) std::memcpy(h + tcp_header_bytes + options, payload.data(), payload.size());
  auto packet = wrap_in_ip(settings_.local.ip, remote_->ip, proto_tcp, segment, 16);
  if (!packet) return;
  output_.push_back(std::move(*packet));
  if (budget_ > 0) --budget_;
  if (flags & tcp_ack) {
    ack_due_ = false;
    ack_held_ = false;
    last_window_ = window;
  }
}

void UserTcp::send_reset_for(const Segment& segment) {
  if (segment.flags & tcp_rst) return;
  if (segment.flags & tcp_ack) {
    emit(segment.ack, tcp_rst, {});
  } else {
    const auto saved = rcv_nxt_;
    rcv_nxt_ = segment.seq + static_cast<std::uint32_t>(segment.payload.size()) + ((segment.flags & tcp_syn) ? 1 : 0) +
               ((segment.flags & tcp_fin) ? 1 : 0);
    emit(0, tcp_rst | tcp_ack, {});
    rcv_nxt_ = saved;
  }
}

void UserTcp::poll(std::uint64_t now_us, std::size_t budget) {
  // What the owner did not take goes back for the next datagram that
  // arrives on this thread.
  for (auto& buffer : spent_) recycle_buffer(std::move(buffer));
  spent_.clear();
  now_ = now_us;
  budget_ = budget;
  // What the last poll held for the owner, who could take it since, is
  // acknowledged before the next piece of a burst comes in.
  if (ack_held_ && ack_due_ && synchronized(state_) && !input_.empty()) send_ack();
  const std::size_t held_before = received_.size();
  for (std::size_t handled = 0; handled < segments_a_poll && !input_.empty(); ++handled) {
    auto [packet, at] = std::move(input_.front());
    input_.pop_front();
    handle(packet, at);
    if (packet.capacity() > 0) spent_.push_back(std::move(packet));
  }
  run_timers();
  send_data();
  if (!ack_due_ || !synchronized(state_)) return;
  // Bytes that came in order are for the owner, who takes them before it
  // polls again: that poll acknowledges them with the window they leave, so
  // the peer is not offered a window short of what the owner took at once.
  if (received_.size() > held_before && !ack_held_) {
    ack_held_ = true;
    return;
  }
  send_ack();
}

void UserTcp::handle(Packet& buffer, std::size_t at) {
  if (buffer.size() <= at) return;
  const std::span<const std::uint8_t> p(buffer.data() + at, buffer.size() - at);
  std::size_t transport = 0;
  proto::IpAddr source, destination;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20 || p[0] != 0x45 || p[9] != proto_tcp || be16(p, 2) != p.size()) return;
    if ((be16(p, 6) & 0x3FFF) != 0) return;
    source = proto::IpAddr::v4({p[12], p[13], p[14], p[15]});
    destination = proto::IpAddr::v4({p[16], p[17], p[18], p[19]});
    transport = 20;
  } else if (version == 6) {
    if (p.size() < 40 || p[6] != proto_tcp || 40u + be16(p, 4) != p.size()) return;
    std::array<std::uint8_t, 16> s{}, d{};
    std::copy_n(p.begin() + 8, 16, s.begin());
    std::copy_n(p.begin() + 24, 16, d.begin());
    source = proto::IpAddr::v6(s);
    destination = proto::IpAddr::v6(d);
    transport = 40;
  } else {
    return;
  }
  std::span<const std::uint8_t> t(p.data() + transport, p.size() - transport);
  if (t.size() < tcp_header_bytes) return;
  const std::size_t offset = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (offset < tcp_header_bytes || offset > t.size()) return;
  if (destination != settings_.local.ip || be16(t, 2) != settings_.local.port) return;
  const proto::SocketAddr from{source, be16(t, 0)};

  Segment s;
  s.seq = be32(t, 4);
  s.ack = be32(t, 8);
  s.flags = t[13];
  s.window = be16(t, 14);
  s.payload = t.subspan(offset);
  s.packet = &buffer;
  for (std::size_t i = tcp_header_bytes; i < offset;) {
    const std::uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= offset || t[i + 1] < 2 || i + t[i + 1] > offset) break;
    if (kind == 2 && t[i + 1] == 4) s.mss = be16(t, i + 2);
    if (kind == 3 && t[i + 1] == 3) s.scale = t[i + 2];
    if (kind == 4 && t[i + 1] == 2) s.sack_permitted = true;
    i += t[i + 1];
  }
  if (remote_ && *remote_ != from) {
    // No socket of this endpoint has that conversation.
    auto mine = std::exchange(remote_, from);
    send_reset_for(s);
    remote_ = mine;
    return;
  }
  if (!remote_) {
    if ((s.flags & (tcp_syn | tcp_rst | tcp_ack)) != tcp_syn) {
      // Only a SYN may begin; anything else is answered with a reset.
      remote_ = from;
      send_reset_for(s);
      remote_.reset();
      return;
    }
    remote_ = from;
  }
  handle_segment(s);
}

void UserTcp::handle_segment(const Segment& s) {
  last_heard_ = now_;
  keep_alive_at_ = 0;
  switch (state_) {
    case TcpState::closed:
      send_reset_for(s);
      return;
    case TcpState::listen: {
      if (s.flags & tcp_rst) return;
      if (s.flags & tcp_ack) return send_reset_for(s);
      if (!(s.flags & tcp_syn)) return;
      irs_ = s.seq;
      rcv_nxt_ = s.seq + 1;
      if (s.scale) {
        window_scaling_ = true;
        snd_scale_ = std::min<std::uint8_t>(*s.scale, 14);
        while ((settings_.receive_buffer >> rcv_scale_) > 0xFFFF && rcv_scale_ < 14) ++rcv_scale_;
      }
      sack_permitted_ = s.sack_permitted;
      if (s.mss && *s.mss >= 64) mss_ = std::min<std::size_t>(mss_, *s.mss);
      snd_wnd_ = s.window;
      iss_ = mix(settings_.seed ^ (std::uint64_t{s.seq} << 16) ^ now_);
      snd_una_ = iss_;
      snd_nxt_ = iss_ + 1;
      snd_max_ = snd_nxt_;
      cwnd_ = 10 * mss_;
      enter(TcpState::syn_received);
      emit(iss_, tcp_syn | tcp_ack, {}, true);
      timing_ = {snd_nxt_, now_};
      rto_at_ = now_ + rto_;
      return;
    }
    default:
      break;
  }

  const std::uint32_t length = static_cast<std::uint32_t>(s.payload.size()) + ((s.flags & tcp_fin) ? 1 : 0);
  if (s.flags & tcp_rst) {
    const std::uint32_t window = std::max<std::uint32_t>(std::uint32_t{advertised_window()} << rcv_scale_, 1);
    if (seq_lt(s.seq, rcv_nxt_) || !seq_lt(s.seq, rcv_nxt_ + window)) return;
    if (state_ == TcpState::syn_received) {
      // The peer gave up the handshake.
      remote_.reset();
      rto_at_.reset();
      state_ = TcpState::listen;
      return;
    }
    reset_ = true;
    sending_.clear();
    enter(TcpState::closed);
    return;
  }
  if (s.flags & tcp_syn) {
    if (state_ == TcpState::syn_received && s.seq == irs_) {
      emit(iss_, tcp_syn | tcp_ack, {}, true);
    } else {
      ack_due_ = true;
    }
    return;
  }
  if (!(s.flags & tcp_ack)) return;
  if (state_ == TcpState::syn_received) {
    if (s.ack != iss_ + 1) return send_reset_for(s);
    snd_una_ = s.ack;
    snd_wnd_ = s.window << snd_scale_;
    if (timing_) {
      const std::uint64_t r = now_ - timing_->second;
      srtt_ = r;
      rttvar_ = r / 2;
      rto_ = std::clamp<std::uint64_t>(srtt_ + std::max<std::uint64_t>(1000, 4 * rttvar_), min_rto, max_rto);
      timing_.reset();
    }
    rto_at_.reset();
    backoffs_ = 0;
    enter(TcpState::established);
  }
  handle_ack(s);
  if (state_ == TcpState::closed) return;

  // The payload and FIN.
  if (length == 0) return;
  if (seq_gt(s.seq, rcv_nxt_)) {
    keep_for_later(s);
    send_ack();  // a duplicate ACK for each one asks for the gap
    return;
  }
  if (seq_le(s.seq + length, rcv_nxt_)) {
    ack_due_ = true;  // an old segment, or a keep-alive probe
    if (state_ == TcpState::time_wait && (s.flags & tcp_fin)) time_wait_until_ = now_ + time_wait_us;
    return;
  }
  take_payload(s);
}

void UserTcp::take_payload(const Segment& s) {
  const std::uint32_t skip = rcv_nxt_ - s.seq;
  auto payload = s.payload.subspan(std::min<std::size_t>(skip, s.payload.size()));
  const bool open_for_data =
      state_ == TcpState::established || state_ == TcpState::fin_wait_1 || state_ == TcpState::fin_wait_2;
  if (!open_for_data) {
    ack_due_ = true;
    return;
  }
  const std::size_t room = settings_.receive_buffer - std::min(settings_.receive_buffer, received_.size());
  const std::size_t taken = std::min(room, payload.size());
  const auto at = static_cast<std::size_t>(payload.data() - s.packet->data());
  received_.append(std::move(*s.packet), at, taken);
  rcv_nxt_ += static_cast<std::uint32_t>(taken);
  ack_due_ = true;
  bool fin = (s.flags & tcp_fin) && taken == payload.size();
  if (!fin && taken == payload.size()) {
    fill_from_later();
    fin = later_fin_ && *later_fin_ == rcv_nxt_;
  }
  if (fin) {
    later_.clear();
    later_bytes_ = 0;
    later_fin_.reset();
    rcv_nxt_ += 1;
    switch (state_) {
      case TcpState::established: enter(TcpState::close_wait); break;
      case TcpState::fin_wait_1: enter(TcpState::closing); break;
      case TcpState::fin_wait_2: enter(TcpState::time_wait); break;
      default: break;
    }
  }
}

void UserTcp::keep_for_later(const Segment& s) {
  if (state_ != TcpState::established && state_ != TcpState::fin_wait_1 && state_ != TcpState::fin_wait_2) return;
  const std::size_t room = settings_.receive_buffer - std::min(settings_.receive_buffer, received_.size());
  const std::uint32_t end = s.seq + static_cast<std::uint32_t>(s.payload.size());
  if (static_cast<std::size_t>(end - rcv_nxt_) > room) return;
  if (s.flags & tcp_fin) later_fin_ = end;
  if (s.payload.empty() || later_.contains(s.seq)) return;
  // What is kept past a gap stays within the window, however the peer cuts
  // or overlaps its segments; the peer sends again what is not kept.
  if (later_bytes_ + s.payload.size() > room || later_.size() >= max_later_segments) return;
  later_.emplace(s.seq, std::vector<std::uint8_t>(s.payload.begin(), s.payload.end()));
  later_bytes_ += s.payload.size();
}

void UserTcp::fill_from_later() {
  while (!later_.empty()) {
    auto it = later_.begin();
    // The map is ordered by raw numbers; past a wrap the first is not the oldest.
    for (auto i = later_.begin(); i != later_.end(); ++i)
      if (seq_lt(i->first, it->first)) it = i;
    if (seq_gt(it->first, rcv_nxt_)) return;
    const std::size_t bytes = it->second.size();
    const std::uint32_t end = it->first + static_cast<std::uint32_t>(bytes);
    if (seq_gt(end, rcv_nxt_)) {
      const std::size_t skip = rcv_nxt_ - it->first;
      received_.append(std::move(it->second), skip, bytes - skip);
      rcv_nxt_ = end;
    }
    later_bytes_ -= bytes;
    later_.erase(it);
  }
}

void UserTcp::handle_ack(const Segment& s) {
  if (seq_gt(s.ack, snd_max_)) {
    ack_due_ = true;  // acknowledges what was never sent
    return;
  }
  if (seq_lt(s.ack, snd_una_)) return;
  const std::uint32_t window = s.window << snd_scale_;
  if (seq_gt(s.ack, snd_una_)) {
    const std::uint32_t fin_at = fin_seq();
    const bool fin_acked = fin_sent_ && seq_gt(s.ack, fin_at);
    const std::size_t acked_bytes = std::min<std::size_t>(s.ack - snd_una_, sending_.size());
    sending_.erase(sending_.begin(), sending_.begin() + static_cast<std::ptrdiff_t>(acked_bytes));
    snd_una_ = s.ack;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (timing_ && seq_le(timing_->first, s.ack)) {
      const std::uint64_t r = now_ - timing_->second;
      if (srtt_ == 0) {
        srtt_ = r;
        rttvar_ = r / 2;
      } else {
        const std::uint64_t diff = srtt_ > r ? srtt_ - r : r - srtt_;
        rttvar_ = (3 * rttvar_ + diff) / 4;
        srtt_ = (7 * srtt_ + r) / 8;
      }
      rto_ = std::clamp<std::uint64_t>(srtt_ + std::max<std::uint64_t>(1000, 4 * rttvar_), min_rto, max_rto);
      timing_.reset();
    }
    if (cwnd_ < ssthresh_) {
      cwnd_ += std::min<std::size_t>(acked_bytes, mss_);
    } else {
      cwnd_ += std::max<std::size_t>(1, mss_ * mss_ / cwnd_);
    }
    duplicate_acks_ = 0;
    backoffs_ = 0;
    rto_at_ = snd_una_ == snd_max_ ? std::nullopt : std::optional<std::uint64_t>(now_ + rto_);
    if (fin_acked) {
      switch (state_) {
        case TcpState::fin_wait_1: enter(TcpState::fin_wait_2); break;
        case TcpState::closing: enter(TcpState::time_wait); break;
        case TcpState::last_ack: enter(TcpState::closed); break;
        default: break;
      }
    }
  } else if (s.payload.empty() && !(s.flags & tcp_fin) && window == snd_wnd_ && snd_una_ != snd_max_) {
    if (++duplicate_acks_ == 3) {
      const std::size_t flight = snd_max_ - snd_una_;
      ssthresh_ = std::max(flight / 2, 2 * mss_);
      cwnd_ = ssthresh_;
      snd_nxt_ = snd_una_;
      timing_.reset();
    }
  }
  snd_wnd_ = window;
}

void UserTcp::send_data() {
  const bool may_send = state_ == TcpState::established || state_ == TcpState::close_wait ||
                        state_ == TcpState::fin_wait_1 || state_ == TcpState::closing || state_ == TcpState::last_ack;
  if (!may_send) return;
  std::vector<std::uint8_t> chunk;
  while (budget_ > 0) {
    const std::size_t offset = snd_nxt_ - snd_una_;
    const std::size_t in_flight = offset;
    const std::size_t window = std::min<std::size_t>(snd_wnd_, cwnd_);
    if (offset < sending_.size()) {
      if (in_flight >= window) break;
      const std::size_t n = std::min({mss_, sending_.size() - offset, window - in_flight});
      chunk.assign(sending_.begin() + static_cast<std::ptrdiff_t>(offset),
                   sending_.begin() + static_cast<std::ptrdiff_t>(offset + n));
      const bool last = offset + n == sending_.size();
      const bool with_fin = last && close_wanted_;
      if (snd_nxt_ == snd_max_ && !timing_) timing_ = {snd_nxt_ + static_cast<std::uint32_t>(n), now_};
      emit(snd_nxt_, static_cast<std::uint8_t>(tcp_ack | (last ? 0x08 : 0) | (with_fin ? tcp_fin : 0)), chunk);
      snd_nxt_ += static_cast<std::uint32_t>(n) + (with_fin ? 1 : 0);
      if (with_fin && !fin_sent_) {
        fin_sent_ = true;
        enter(state_ == TcpState::close_wait ? TcpState::last_ack : TcpState::fin_wait_1);
      }
    } else if (close_wanted_ && snd_nxt_ == fin_seq()) {
      emit(snd_nxt_, tcp_ack | tcp_fin, {});
      snd_nxt_ += 1;
      if (!fin_sent_) {
        fin_sent_ = true;
        enter(state_ == TcpState::close_wait ? TcpState::last_ack : TcpState::fin_wait_1);
      }
    } else {
      break;
    }
    if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    if (!rto_at_) rto_at_ = now_ + rto_;
  }
  // Data waits for a closed window: the retransmission timer probes it.
  if (!rto_at_ && snd_wnd_ == 0 && snd_nxt_ - snd_una_ < sending_.size()) rto_at_ = now_ + rto_;
}

void UserTcp::retransmit() {
  if (++backoffs_ > max_backoffs) {
    abort();
    return;
  }
  rto_ = std::min(rto_ * 2, max_rto);
  timing_.reset();
  if (state_ == TcpState::syn_received) {
    emit(iss_, tcp_syn | tcp_ack, {}, true);
    rto_at_ = now_ + rto_;
    return;
  }
  if (snd_wnd_ == 0 && !sending_.empty()) {
    // A window probe: one byte past what the peer took.
    const std::uint8_t byte = sending_.front();
    emit(snd_una_, tcp_ack, std::span<const std::uint8_t>(&byte, 1));
    if (seq_lt(snd_nxt_, snd_una_ + 1)) snd_nxt_ = snd_una_ + 1;
    if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    rto_at_ = now_ + rto_;
    backoffs_ = 0;  // a peer that keeps its window shut is still there
    return;
  }
  if (snd_una_ == snd_max_) {
    rto_at_.reset();
    return;
  }
  const std::size_t flight = snd_max_ - snd_una_;
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  cwnd_ = mss_;
  snd_nxt_ = snd_una_;
  rto_at_ = now_ + rto_;
}

void UserTcp::run_timers() {
  if (state_ == TcpState::closed || state_ == TcpState::listen) return;
  if (time_wait_until_ && now_ >= *time_wait_until_) {
    enter(TcpState::closed);
    return;
  }
  if (rto_at_ && now_ >= *rto_at_) {
    rto_at_.reset();
    retransmit();
    if (state_ == TcpState::closed) return;
  }
  if (!synchronized(state_)) return;
  const auto idle = static_cast<std::uint64_t>(settings_.idle_limit.count());
  const auto keep_alive = static_cast<std::uint64_t>(settings_.keep_alive.count());
  if (now_ - last_heard_ >= idle) {
    abort();
    return;
  }
  if (state_ != TcpState::time_wait && now_ - last_heard_ >= keep_alive && now_ >= keep_alive_at_) {
    emit(snd_una_ - 1, tcp_ack, {});
    keep_alive_at_ = now_ + keep_alive;
  }
}

std::optional<std::uint64_t> UserTcp::next_poll_us() const {
  if (!input_.empty() || ack_due_) return now_;
  if (state_ == TcpState::closed || state_ == TcpState::listen) return std::nullopt;
  std::optional<std::uint64_t> at = rto_at_;
  auto earliest = [&](std::uint64_t t) { at = at ? std::min(*at, t) : t; };
  if (time_wait_until_) earliest(*time_wait_until_);
  if (synchronized(state_)) {
    earliest(last_heard_ + static_cast<std::uint64_t>(settings_.idle_limit.count()));
    if (state_ != TcpState::time_wait)
      earliest(std::max(last_heard_ + static_cast<std::uint64_t>(settings_.keep_alive.count()), keep_alive_at_));
  }
  return at;
}

}  // namespace quorvel::ip
