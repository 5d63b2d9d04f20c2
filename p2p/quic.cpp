#include "p2p/quic.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>

#include "p2p/packet_protection.hpp"

namespace quorvel::p2p::quic {

Timestamp now() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Cid Cid::random(std::size_t len) {
  Cid c;
  c.len = static_cast<std::uint8_t>(len);
  randombytes_buf(c.data.data(), len);
  return c;
}

std::size_t CidHash::operator()(const Cid& c) const noexcept {
  // Ids are random: their first bytes are hash enough.
  std::size_t h = c.len;
  std::memcpy(&h, c.data.data(), std::min<std::size_t>(c.len, sizeof h));
  return h ^ c.len;
}

namespace {

// How far ahead of its pacing deadline the library lets a packet go: its
// allowance for the lateness of an event loop's timers (one millisecond in
// this release, private to the library).
constexpr Timestamp pacing_allowance = 1'000'000;

Cid cid_of(const std::uint8_t* data, std::size_t len) {
  Cid c;
  c.len = static_cast<std::uint8_t>(std::min<std::size_t>(len, 20));
  std::memcpy(c.data.data(), data, c.len);
  return c;
}

ngtcp2_cid to_ngtcp2(const Cid& c) {
  ngtcp2_cid out;
  ngtcp2_cid_init(&out, c.data.data(), c.len);
  return out;
}

}  // namespace

std::optional<PacketHeader> parse_header(std::span<const std::uint8_t> packet) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), cid_len);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  PacketHeader h;
  h.long_form = (packet[0] & 0x80) != 0;
  h.version = vc.version;
  h.dcid = cid_of(vc.dcid, vc.dcidlen);
  if (h.long_form) h.scid = cid_of(vc.scid, vc.scidlen);
  return h;
}

std::optional<ClientInitial> client_initial(std::span<const std::uint8_t> packet) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL ||
      hd.version != NGTCP2_PROTO_VER_V1)
    return std::nullopt;
  ClientInitial out;
  out.dcid = cid_of(hd.dcid.data, hd.dcid.datalen);
  out.scid = cid_of(hd.scid.data, hd.scid.datalen);
  out.version = hd.version;
  // The header points into the packet.
  if (hd.token.len > 0) out.token = {hd.token.base, hd.token.len};
  return out;
}

RetryTokens::RetryTokens() { randombytes_buf(secret_.data(), secret_.size()); }

std::optional<std::vector<std::uint8_t>> RetryTokens::retry(const ClientInitial& initial, const sockaddr* from,
                                                            socklen_t len, Timestamp ts) const {
  const Cid retry_scid = Cid::random(cid_len);
  const ngtcp2_cid scid = to_ngtcp2(retry_scid), dcid = to_ngtcp2(initial.scid), odcid = to_ngtcp2(initial.dcid);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize token_len =
      ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), initial.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from), len, &scid, &odcid, ts);
  if (token_len < 0) return std::nullopt;
  // A Retry is smaller than the Initial it answers: it gives an address
  // that did not send the Initial less than that Initial cost its sender.
  // Type and version, two ids with their lengths, the token, a 16-byte tag.
  std::vector<std::uint8_t> packet(5 + 2 * (1 + NGTCP2_MAX_CIDLEN) + token.size() + 16);
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), initial.version, &dcid, &scid, &odcid,
                                                   token.data(), static_cast<std::size_t>(token_len));
  if (n < 0) return std::nullopt;
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

std::optional<std::vector<std::uint8_t>> refusal_packet(const ClientInitial& initial) {
  const ngtcp2_cid dcid = to_ngtcp2(initial.scid), scid = to_ngtcp2(initial.dcid);
  std::vector<std::uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), initial.version, &dcid,
                                                              &scid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n < 0) return std::nullopt;
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

std::optional<Cid> RetryTokens::validate(const ClientInitial& initial, const sockaddr* from, socklen_t len,
                                         Timestamp ts) const {
  if (initial.token.empty() || initial.token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  const ngtcp2_cid dcid = to_ngtcp2(initial.dcid);
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(&odcid, initial.token.data(), initial.token.size(), secret_.data(),
                                       secret_.size(), initial.version, reinterpret_cast<const ngtcp2_sockaddr*>(from),
                                       len, &dcid, retry_token_life_ns, ts) != 0)
    return std::nullopt;
  return cid_of(odcid.data, odcid.datalen);
}

struct Conn::State {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  TlsPeerCheck check;
  Handler* handler = nullptr;
  bool server = false;
  bool confirmed = false;
  bool reset_received = false;
  int last_error = 0;
  std::string failure;
  sockaddr_in6 local{};
  sockaddr_in6 remote{};
  std::vector<ngtcp2_vec> vecs;
  // The pacing deadline that the last write set (never: none), which the
  // library forgets only when its timer is handled, and the expiry it hid
  // then, known until a packet is read, the timer handled or the keep-alive
  // set, which may move the other deadlines.
  Timestamp paced_at = never;
  Timestamp unpaced_expiry = never;
  bool unpaced_known = false;
  // When the pacer holds packets back: the moment the library lets them go,
  // which is its pacing deadline less the allowance it gives an event loop
  // (never: the pacer holds nothing back past that allowance).
  Timestamp paced_release = never;
  std::size_t path_limit = 0;  // see Conn::limit_path
  std::uint64_t datagrams_too_large = 0;

  // Within what the path is known to carry.
  std::size_t limited(std::size_t bytes) const { return path_limit ? std::min(bytes, path_limit) : bytes; }

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = sizeof local;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = sizeof remote;
    return p;
  }

  Error error_of(int rv, std::string_view doing) {
    last_error = rv;
    if (rv == NGTCP2_ERR_CRYPTO && !check.failure.empty()) {
      failure = check.failure;
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      auto alert = ngtcp2_conn_get_tls_alert(conn);
      failure = std::string("TLS handshake failed: ") +
                (gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))
                     ? gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))
                     : "unknown alert");
    } else {
      failure = ngtcp2_strerror(rv);
    }
    return Error(std::string(doing) + ": " + failure);
  }

  static State* of(void* user_data) { return static_cast<State*>(user_data); }

  // Callbacks from the library into the handler.
  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* s = of(ud);
    // A server has checked the client's certificate by now, so for it the
    // handshake is as good as confirmed; a client must wait for the server.
    if (s->server && !s->confirmed) {
      s->confirmed = true;
      s->handler->on_handshake_confirmed();
    }
    return 0;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto* s = of(ud);
    if (!s->confirmed) {
      s->confirmed = true;
      s->handler->on_handshake_confirmed();
    }
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void*) {
    of(ud)->handler->on_stream_data(id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }
  static int stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    of(ud)->handler->on_remote_stream(id);
    return 0;
  }
  static int stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    std::optional<std::uint64_t> c;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) c = code;
    of(ud)->handler->on_stream_closed(id, c);
    // The library leaves the peer's stream limit to us: a closed stream of
    // the peer's makes room for the next.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if ((id & 2) == 0)
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    return 0;
  }
  static int stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    of(ud)->reset_received = true;
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    of(ud)->handler->on_stream_reset(id, code);
    return 0;
  }
  static int acked(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
    of(ud)->handler->on_stream_acked(id, len);
    return 0;
  }
  static int extend_stream(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    of(ud)->handler->on_stream_credit(id);
    return 0;
  }
  static int extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
    of(ud)->handler->on_stream_limit();
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
    of(ud)->handler->on_datagram({data, len});
    return 0;
  }
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
    Cid c = Cid::random(len);
    ngtcp2_cid_init(cid, c.data.data(), c.len);
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    of(ud)->handler->on_new_cid(c);
    return 0;
  }
  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    of(ud)->handler->on_retired_cid(cid_of(cid->data, cid->datalen));
    return 0;
  }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<State*>(static_cast<TlsPeerCheck*>(ref->user_data)->owner)->conn;
  }

  ~State() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }
};

Conn::Conn(std::unique_ptr<State> state) : s_(std::move(state)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::create(const Config& config, Handler& handler, const TlsIdentity& identity,
                                           Timestamp ts) {
  auto s = std::make_unique<State>();
  s->handler = &handler;
  s->server = config.server;
  s->local = config.local;
  s->remote = config.remote;
  s->check.expected = config.expected;
  s->check.owner = s.get();
  s->ref.get_conn = State::get_conn;
  s->ref.user_data = &s->check;

  ngtcp2_callbacks cb{};
  if (config.server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  // Packet protection by our own AES-128-GCM where it applies, by the
  // helper elsewhere (p2p/packet_protection.hpp).
  cb.encrypt = protect_packet;
  cb.decrypt = unprotect_packet;
  cb.hp_mask = header_mask;
  cb.update_key = update_packet_keys;
  cb.delete_crypto_aead_ctx = delete_packet_key;
  cb.delete_crypto_cipher_ctx = delete_header_key;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = State::handshake_completed;
  cb.handshake_confirmed = State::handshake_confirmed;
  cb.recv_stream_data = State::recv_stream_data;
  cb.stream_open = State::stream_open;
  cb.stream_close = State::stream_close;
  cb.stream_reset = State::stream_reset;
  cb.recv_stateless_reset = State::stateless_reset;
  cb.acked_stream_data_offset = State::acked;
  cb.extend_max_stream_data = State::extend_stream;
  cb.extend_max_local_streams_bidi = State::extend_streams;
  cb.extend_max_local_streams_uni = State::extend_streams;
  cb.recv_datagram = State::recv_datagram;
  cb.rand = State::rand;
  cb.get_new_connection_id = State::new_cid;
  cb.remove_connection_id = State::remove_cid;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ts;
  // BBR2 rather than Cubic: Cubic caps its window at a few times the
  // largest delivery rate over the smallest round trip ever seen, tens of
  // microseconds between two machines nearby, which a loaded path's round
  // trip of several hundred outgrows, so that the window alone holds a
  // private link back once the threads at both ends keep up.
  settings.cc_algo = config.congestion == Config::Congestion::cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR2;
  settings.max_window = config.max_conn_window;
  settings.max_stream_window = config.max_stream_window;
  if (config.handshake_timeout_ns) settings.handshake_timeout = config.handshake_timeout_ns;
  if (config.packet_bytes > 0) {
    settings.max_tx_udp_payload_size = config.packet_bytes;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  params.initial_max_stream_data_uni = config.stream_window;
  params.initial_max_data = config.conn_window;
  params.initial_max_streams_bidi = config.max_streams_bidi;
  params.initial_max_streams_uni = config.max_streams_uni;
  params.max_idle_timeout = config.idle_timeout_ns;
  params.max_datagram_frame_size = config.max_datagram_frame;
  if (config.server) params.original_dcid = to_ngtcp2(config.odcid);
  if (config.server && config.retry_scid) {
    params.retry_scid = to_ngtcp2(*config.retry_scid);
    params.retry_scid_present = 1;
  }
  // The library copies it.
  if (config.server && !config.token.empty())
    settings.token = {const_cast<std::uint8_t*>(config.token.data()), config.token.size()};

  ngtcp2_cid dcid = to_ngtcp2(config.dcid);
  ngtcp2_cid scid = to_ngtcp2(config.scid);
  ngtcp2_path path = s->path();
  int rv = config.server ? ngtcp2_conn_server_new(&s->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                                  &settings, &params, nullptr, s.get())
                         : ngtcp2_conn_client_new(&s->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                                  &settings, &params, nullptr, s.get());
  if (rv != 0) return fail(std::string("creating the QUIC connection: ") + ngtcp2_strerror(rv));

  unsigned flags = (config.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int r = gnutls_init(&s->session, flags); r < 0)
    return fail(std::string("creating the TLS session: ") + gnutls_strerror(r));
  if (config.server) s->check.served = config.alpn;
  if (auto r = configure_tls_session(s->session, identity, config.server, config.alpn); !r)
    return fail(std::move(r).error());
  rv = config.server ? ngtcp2_crypto_gnutls_configure_server_session(s->session)
                     : ngtcp2_crypto_gnutls_configure_client_session(s->session);
  if (rv != 0) return fail("setting up TLS for QUIC");
  use_own_packet_protection(s->session);
  gnutls_session_set_ptr(s->session, &s->ref);
  ngtcp2_conn_set_tls_native_handle(s->conn, s->session);
  return std::unique_ptr<Conn>(new Conn(std::move(s)));
}

Result<void> Conn::read(std::span<const std::uint8_t> packet, Timestamp ts) {
  ngtcp2_path path = s_->path();
  ngtcp2_pkt_info pi{};
  s_->unpaced_known = false;
  int rv = ngtcp2_conn_read_pkt(s_->conn, &path, &pi, packet.data(), packet.size(), ts);
  if (rv == 0) return {};
  return fail(s_->error_of(rv, "reading a packet"));
}

Result<Batch> Conn::write(std::span<std::uint8_t> buf, std::size_t max_packets, Timestamp ts) {
  auto* conn = s_->conn;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // The first packet of a batch gets the room of the largest packet this
  // side ever sends: the library keeps its ordinary packets to what the
  // path is known to carry, and needs the larger room for its probes of
  // the path's MTU; without it the path stays at 1,200 bytes, and a
  // private link's 1,280-byte packets each go in two halves.
  const std::size_t pmtu = s_->limited(std::max(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn),
                                                ngtcp2_conn_get_max_tx_udp_payload_size(conn)));
  // A pacing deadline that has passed holds nothing back, but the library
  // counts it as due until its timer is handled: handled here, with the
  // packets this write sends, an idle connection does not wake for it. A
  // failure is met again, and answered, when the timer handles it.
  if (s_->paced_at <= ts) (void)handle_expiry(ts);
  // Fixed for the write: the path and the peer's limit change between writes.
  const std::size_t largest_datagram = max_datagram();
  Batch batch;
  std::size_t count = 0;
  bool datagram_tried = false;
  while (count < max_packets) {
    const std::size_t room = count == 0 ? pmtu : batch.segment;
    if (buf.size() - batch.bytes < room) break;
    std::uint8_t* dest = buf.data() + batch.bytes;
    ngtcp2_ssize nwrite = 0;

    const std::optional<OutgoingDatagram> dgram =
        datagram_tried ? std::nullopt : s_->handler->next_datagram();
    if (dgram && dgram->head.size() + dgram->body.size() > largest_datagram) {
      drop_datagram();
      continue;
    }
    if (dgram) {
      datagram_tried = true;
      int accepted = 0;
      std::array<ngtcp2_vec, 2> v{};
      std::size_t parts = 0;
      for (auto part : {dgram->head, dgram->body}) {
        if (!part.empty()) v[parts++] = {const_cast<std::uint8_t*>(part.data()), part.size()};
      }
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, dest, room, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, v.data(), parts, ts);
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        s_->handler->datagram_done();
        continue;
      }
      if (nwrite < 0 && nwrite != NGTCP2_ERR_INVALID_ARGUMENT) return fail(s_->error_of(int(nwrite), "writing"));
      if (nwrite < 0) {
        drop_datagram();
        datagram_tried = false;
        continue;
      }
      // One that the congestion window or the pacer holds back stays first
      // in line for the next flush (an acknowledgement or the timer brings
      // it), as stream data does: dropping it threw away a packet of every
      // burst that outran the window.
      if (accepted) s_->handler->datagram_done();
    } else {
      Outgoing out;
      bool have = s_->handler->next_outgoing(out);
      ngtcp2_ssize ndatalen = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::size_t total = 0;
      s_->vecs.clear();
      if (have) {
        for (const auto& piece : out.pieces) {
          s_->vecs.push_back({static_cast<std::uint8_t*>(piece.iov_base), piece.iov_len});
          total += piece.iov_len;
        }
        if (out.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, room, &ndatalen, flags, have ? out.id : -1,
                                         s_->vecs.data(), s_->vecs.size(), ts);
      if (have && ndatalen >= 0)
        s_->handler->sent(out.id, static_cast<std::size_t>(ndatalen), out.fin && std::size_t(ndatalen) == total);
      if (nwrite < 0) {
        switch (nwrite) {
          case NGTCP2_ERR_WRITE_MORE:
            continue;
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            if (have) s_->handler->blocked(out.id);
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            if (have) s_->handler->shut(out.id);
            continue;
          default:
            return fail(s_->error_of(int(nwrite), "writing"));
        }
      }
    }
    if (nwrite == 0) break;
    if (count == 0) batch.segment = static_cast<std::size_t>(nwrite);
    batch.bytes += static_cast<std::size_t>(nwrite);
    ++count;
    datagram_tried = false;
    if (static_cast<std::size_t>(nwrite) < batch.segment) break;
  }
  // Pacing starts with the handshake done: before it, the library paces by
  // its initial RTT guess of 333 ms, which holds the client's second flight
  // back for tens of milliseconds.
  if (count > 0 && ngtcp2_conn_get_handshake_completed(conn)) {
    const Timestamp before = ngtcp2_conn_get_expiry(conn);
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    const Timestamp after = ngtcp2_conn_get_expiry(conn);
    const bool paced = after < before && before > ts;
    s_->paced_at = paced ? after : never;
    s_->unpaced_expiry = before;
    s_->unpaced_known = paced;
    s_->paced_release = paced && after > ts + pacing_allowance ? after - pacing_allowance : never;
  }
  return batch;
}

// The library names its pacing deadline as the expiry, but lets packets go
// from its allowance before it: a wait until the deadline itself held every
// paced packet back that much longer than the pacer asks.
Timestamp Conn::expiry() const {
  const Timestamp at = ngtcp2_conn_get_expiry(s_->conn);
  if (at == s_->paced_at && s_->paced_release != never) return s_->paced_release;
  return at;
}

Timestamp Conn::expiry_when_idle() const {
  const Timestamp at = ngtcp2_conn_get_expiry(s_->conn);
  if (s_->unpaced_known && at == s_->paced_at) return s_->unpaced_expiry;
  return at;
}

Result<void> Conn::handle_expiry(Timestamp ts) {
  s_->paced_at = never;
  s_->paced_release = never;
  s_->unpaced_known = false;
  int rv = ngtcp2_conn_handle_expiry(s_->conn, ts);
  if (rv == 0) return {};
  return fail(s_->error_of(rv, "timer"));
}

std::vector<std::uint8_t> Conn::close_packet(const CloseError& error, Timestamp ts) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  const auto* reason = reinterpret_cast<const std::uint8_t*>(error.reason.data());
  if (error.kind == CloseError::Kind::application)
    ngtcp2_connection_close_error_set_application_error(&ccerr, error.code, reason, error.reason.size());
  else if (s_->last_error != 0)
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, s_->last_error, reason, error.reason.size());
  else
    ngtcp2_connection_close_error_set_transport_error(&ccerr, error.code, reason, error.reason.size());
  std::vector<std::uint8_t> buf(std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(s_->conn), 1200));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(s_->conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, ts);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

bool Conn::closing() const { return ngtcp2_conn_is_in_closing_period(s_->conn) != 0; }
bool Conn::draining() const { return ngtcp2_conn_is_in_draining_period(s_->conn) != 0; }

std::optional<CloseError> Conn::peer_close() const {
  if (!draining()) return std::nullopt;
  if (s_->reset_received) return CloseError{CloseError::Kind::reset, 0, {}};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(s_->conn, &ccerr);
  CloseError out;
  out.code = ccerr.error_code;
  if (ccerr.reason) out.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      out.kind = CloseError::Kind::application;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      out.kind = CloseError::Kind::idle;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      out.kind = CloseError::Kind::version;
      break;
    default:
      out.kind = CloseError::Kind::transport;
      // TLS alerts travel as transport codes 0x100 + alert.
      if (out.reason.empty() && out.code >= 0x100 && out.code < 0x200) {
        const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(out.code - 0x100));
        out.reason = std::string("TLS alert: ") + (name ? name : "unknown");
      }
  }
  return out;
}

std::uint64_t Conn::drain_ns() const { return 3 * ngtcp2_conn_get_pto(s_->conn); }

Result<StreamId> Conn::open_stream(bool bidi) {
  int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(s_->conn, &id, nullptr)
                : ngtcp2_conn_open_uni_stream(s_->conn, &id, nullptr);
  if (rv != 0) return fail(std::string("opening a stream: ") + ngtcp2_strerror(rv));
  return id;
}

std::uint64_t Conn::streams_left(bool bidi) const {
  return bidi ? ngtcp2_conn_get_streams_bidi_left(s_->conn) : ngtcp2_conn_get_streams_uni_left(s_->conn);
}

void Conn::consumed(StreamId id, std::size_t bytes) {
  ngtcp2_conn_extend_max_stream_offset(s_->conn, id, bytes);
  ngtcp2_conn_extend_max_offset(s_->conn, bytes);
}

void Conn::consumed_after_close(std::size_t bytes) { ngtcp2_conn_extend_max_offset(s_->conn, bytes); }

void Conn::reset_stream(StreamId id, std::uint64_t code) { ngtcp2_conn_shutdown_stream_write(s_->conn, id, code); }
void Conn::stop_sending(StreamId id, std::uint64_t code) { ngtcp2_conn_shutdown_stream_read(s_->conn, id, code); }
bool Conn::is_local(StreamId id) const { return ngtcp2_conn_is_local_stream(s_->conn, id) != 0; }

std::size_t Conn::max_udp_payload() const { return ngtcp2_conn_get_max_tx_udp_payload_size(s_->conn); }

// One that can never fit (larger than the peer takes, or than the path
// carries since the connection moved to a smaller one) is dropped, as a lost
// one would be, and counted; the next in line is asked for at once, so that
// the line goes on within this write.
void Conn::drop_datagram() {
  ++s_->datagrams_too_large;
  s_->handler->datagram_done();
}

void Conn::limit_path(std::size_t bytes) { s_->path_limit = bytes; }
std::size_t Conn::path_limit() const { return s_->path_limit; }

std::size_t Conn::max_datagram() const {
  const auto* params = ngtcp2_conn_get_remote_transport_params(s_->conn);
  if (params == nullptr || params->max_datagram_frame_size == 0) return 0;
  // Short header (flags, the peer's id, a 4-byte packet number), the AEAD tag,
  // and the frame's type and length.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(s_->conn)->datalen + 4 + 16 + 1 + 2;
  std::size_t room = s_->limited(ngtcp2_conn_get_path_max_tx_udp_payload_size(s_->conn));
  room = room > overhead ? room - overhead : 0;
  return std::min<std::size_t>(room, params->max_datagram_frame_size > 3 ? params->max_datagram_frame_size - 3 : 0);
}

void Conn::set_keep_alive(std::uint64_t ns) {
  s_->unpaced_known = false;
  ngtcp2_conn_set_keep_alive_timeout(s_->conn, ns);
}

std::uint64_t Conn::bytes_in_flight() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(s_->conn, &st);
  return st.bytes_in_flight;
}

ConnStats Conn::stats() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(s_->conn, &st);
  ConnStats out{st.smoothed_rtt, st.min_rtt, st.latest_rtt, st.cwnd, st.bytes_in_flight, st.max_tx_udp_payload_size};
  out.datagrams_too_large = s_->datagrams_too_large;
  return out;
}

bool Conn::handshake_completed() const { return ngtcp2_conn_get_handshake_completed(s_->conn) != 0; }

Result<void> Conn::update_keys(Timestamp ts) {
  if (!ngtcp2_conn_get_handshake_completed(s_->conn)) return fail("the handshake is not complete");
  int rv = ngtcp2_conn_initiate_key_update(s_->conn, ts);
  if (rv != 0) return fail(std::string("updating the keys: ") + ngtcp2_strerror(rv));
  return {};
}

bool Conn::own_packet_protection() const { return quic::own_packet_protection(s_->conn); }

std::optional<std::string> Conn::alpn() const { return tls_selected_alpn(s_->session); }

std::optional<TlsParameters> Conn::tls_parameters() const {
  if (!handshake_completed()) return std::nullopt;
  return p2p::tls_parameters(s_->session);
}

Result<std::vector<std::uint8_t>> Conn::export_keying_material(std::size_t length, std::string_view label,
                                                               std::span<const std::uint8_t> context) const {
  if (!handshake_completed()) return fail("the handshake is not complete");
  return tls_export(s_->session, length, label, context);
}

const TlsPeerCheck& Conn::peer_check() const { return s_->check; }
const std::string& Conn::failure() const { return s_->failure; }
bool Conn::timed_out() const {
  return s_->last_error == NGTCP2_ERR_IDLE_CLOSE || s_->last_error == NGTCP2_ERR_HANDSHAKE_TIMEOUT;
}
bool Conn::dropped() const { return s_->last_error == NGTCP2_ERR_DROP_CONN || s_->last_error == NGTCP2_ERR_RETRY; }

}  // namespace quorvel::p2p::quic
