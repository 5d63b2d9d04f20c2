/*
 * Keeps one device connected to a relay: it looks up and connects, does TLS when the setting asks
 * for it, upgrades an HTTP request to a framed link and proves the device's key. Three loops on
 * one strand then share a ClientState that outlives the client object until they end: one turns
 * frames into events, one writes queued frames in batches, one pings and watches for silence.
 * Callers touch only the byte queue, the event channel and the counters, so sending never waits
 * for the network. Closing sets a flag and a reason once, lets the writer drain the queue, and
 * cuts the link after two seconds if that has not ended. Address discovery runs beside this over
 * UDP, with the token the relay gave in its welcome.
 */
#include "p2p/relay/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "base/channel.hpp"
#include "base/notifier.hpp"
#include "base/socket_open.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "p2p/on_strand.hpp"
#include "p2p/relay/link.hpp"

namespace quorvel::p2p::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Whether a coroutine's locals are still there, for a timer's handler that
// reaches them: cancelling a wait whose time had already come, its handler
// queued, does not stop that handler, which then runs after the coroutine
// ended.
class LocalsAlive {
 public:
  // Declare it after the objects the handler reaches: locals go in reverse order, so the flag
  // turns false before any of those objects is destroyed. The handler holds its own share of the
  // flag and can read it after the coroutine is gone. A plain bool is enough because handler and
  // coroutine run on the same strand.
  LocalsAlive() : alive_(std::make_shared<bool>(true)) {}
  ~LocalsAlive() { *alive_ = false; }
  // A copy's destructor would turn the shared flag false while the first object's locals were
  // still there.
  LocalsAlive(const LocalsAlive&) = delete;
  LocalsAlive& operator=(const LocalsAlive&) = delete;
  std::shared_ptr<const bool> flag() const { return alive_; }

 private:
  std::shared_ptr<bool> alive_;
};

// Steady time, so a change of the wall clock cannot make the relay look silent. Only differences
// between two values mean anything.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Expects an IPv6 address without brackets, since inet_pton refuses them. The answer decides
// whether the certificate is checked against an address or a name.
bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A colon in the host can only mean IPv6, which needs brackets to keep its colons apart from the
// port's. With TLS, 2001:db8::1 and port 443 give [2001:db8::1], and port 8443 gives
// [2001:db8::1]:8443; without TLS, port 443 is not the default and is written out.
std::string host_header(const RelaySetting& relay) {
  const bool v6 = relay.host.find(':') != std::string::npos;
  const auto host = v6 ? "[" + relay.host + "]" : relay.host;
  const bool default_port = relay.port == (relay.tls() ? 443 : 80);
  return default_port ? host : host + ":" + std::to_string(relay.port);
}

// Copies the raw socket address, family included, so one template serves TCP and UDP and both IPv4
// and IPv6. The order of the addresses is kept.
template <class Endpoint>
std::vector<Endpoint> asio_endpoints(const std::vector<SocketAddr>& addrs) {
  std::vector<Endpoint> out;
  for (const auto& a : addrs) {
    Endpoint e;
    std::memcpy(e.data(), a.sa(), a.len());
    e.resize(a.len());
    out.push_back(e);
  }
  return out;
}

// A type of its own, so that connect can tell a failed lookup from a network error and attach a
// NameNotFound detail to it.
struct NameLookupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A view into the caller's text, which must outlive it. Longer text is cut at max_reason_bytes,
// counted in bytes, not characters.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), std::min(text.size(), max_reason_bytes)};
}

}  // namespace

struct ClientState : std::enable_shared_from_this<ClientState> {
  // The parameters have the members' names and are moved from, so id and events are made from
  // this->key and this->options. That relies on key being declared before id, and options before
  // events: members are initialised in the order of their declaration.
  ClientState(asio::any_io_executor strand, RelaySetting relay, SecretKey key, RelayClientOptions options)
      : strand(std::move(strand)),
        relay(std::move(relay)),
        key(std::move(key)),
        id(this->key.public_key()),
        options(std::move(options)),
        events(this->options.receive_queue) {
    if (!this->options.resolver) this->options.resolver = ResolverHandle::build();
    // Silence is counted from here until the read loop hears its first frame; otherwise the ping
    // loop would measure from zero and find the relay silent at its first look.
    heard_ms = now_ms();
  }

  asio::any_io_executor strand;
  asio::steady_timer ping_timer{strand};  // used on the strand only
  // The closing fallback's: the writer ends its wait once it has closed the
  // link, so that a closed client holds its run time no longer.
  asio::steady_timer close_timer{strand};
  bool link_closed = false;  // strand only
  RelaySetting relay;
  SecretKey key;
  EndpointId id;
  RelayClientOptions options;
  DiscoveryToken token{};
  // Null until upgrade succeeds, and set before the loops start, which use it without a check.
  std::unique_ptr<ByteLink> link;
  // Shared by upgrade, establish and the read loop in turn, so bytes that arrived early pass from
  // one stage to the next.
  FrameReader reader;

  // Guards out, closing and reason, which callers on other threads share with the loops.
  mutable std::mutex mu;
  std::vector<std::uint8_t> out;
  bool closing = false;
  std::string reason;
  Notifier wake;
  Channel<RelayEvent> events;
  std::atomic<std::int64_t> heard_ms;
  std::atomic<std::uint64_t> sent{0}, received{0}, dropped{0};

  // Refuses once closing is set, under the same lock that sets it, so no frame can follow the
  // closing frame in the queue. It does not look at send_queue_bytes: pings and pongs are queued
  // even when datagrams are being dropped.
  bool enqueue(FrameKind kind, std::span<const std::uint8_t> payload) {
    {
      std::lock_guard lock(mu);
      if (closing) return false;
      append_frame(out, kind, payload);
    }
    wake.notify_all();
    return true;
  }

  // The first call wins, and its reason is the one reported. When the device closes, the read loop
  // later fails on the closed link and calls this again with "closed", which changes nothing.
  void close(std::string why, bool tell_relay) {
    {
      std::lock_guard lock(mu);
      if (closing) return;
      closing = true;
      reason = why;
      // Appended behind the frames already queued, so the writer sends those first and the reason
      // last.
      if (tell_relay) append_frame(out, FrameKind::closing, text_bytes(why));
    }
    wake.notify_all();
    // The timers and link_closed belong to the strand, while close may be called from any thread.
    // The captured pointer keeps the state alive through the wait, even when the client object is
    // being destroyed.
    asio::co_spawn(
        strand,
        [self = shared_from_this()]() -> Task<void> {
          self->ping_timer.cancel();  // the ping loop ends at once
          if (self->link_closed) co_return;
          self->close_timer.expires_after(std::chrono::seconds(2));
          co_await self->close_timer.async_wait(asio::as_tuple(asio::use_awaitable));
          // Reached also when the writer cancelled the wait; link_closed then says there is
          // nothing left to do. Otherwise a write is still stuck after two seconds, and closing
          // the link makes it fail so that the writer can end.
          if (self->link && !self->link_closed) self->link->close();
        },
        asio::detached);
  }

  template <class Stream>
  Task<Result<void>> upgrade(Stream& stream, std::shared_ptr<void> keep);
  Task<Result<void>> establish();
  Task<void> read_loop();
  Task<void> write_loop();
  Task<void> ping_loop();
};

// Moves the stream into a link only when the relay answers 101; on a refusal the stream stays with
// the caller. `keep` travels with the link and holds what the stream depends on, for TLS its
// context.
template <class Stream>
Task<Result<void>> ClientState::upgrade(Stream& stream, std::shared_ptr<void> keep) {
  http::request<http::empty_body> req{http::verb::get, relay.upgrade_target(), 11};
  req.set(http::field::host, host_header(relay));
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, upgrade_protocol);
  req.set(http::field::user_agent, "quorvel");
  if (relay.access_key) req.set(http::field::authorization, "Bearer " + *relay.access_key);
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(max_request_head_bytes));
  parser.body_limit(max_reason_bytes);
  parser.skip(false);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  if (parser.get().result() != http::status::switching_protocols) {
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);  // the reason, when there is one
    auto body = std::string(trim(parser.get().body()));
    // A refusal with an empty body still gets a text: a bare 503 becomes "it answered HTTP 503".
    if (body.empty()) body = fmt::format("it answered HTTP {}", parser.get().result_int());
    co_return fail(std::move(body), ErrorKind::permission_denied);
  }
  // The relay may send its challenge right behind the response header, and one read can take in
  // both. Those bytes are no longer in the socket, so the frame reader must start with them or the
  // handshake would wait for a challenge already received.
  const auto data = buffer.data();
  reader = FrameReader(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
  link = std::make_unique<StreamLink<Stream>>(std::move(stream), std::move(keep));
  co_return Result<void>{};
}

// Runs after upgrade and before the loops, since it reads and writes the link directly: challenge
// in, hello made from the key and that challenge out, welcome in. The payload sizes are checked
// before the copies, because the targets have a fixed size.
Task<Result<void>> ClientState::establish() {
  auto challenge = co_await reader.next(*link);
  if (!challenge) co_return fail(std::move(challenge).error());
  if (challenge->kind != FrameKind::challenge || challenge->payload.size() != challenge_bytes)
    co_return fail("the relay did not send a challenge", ErrorKind::invalid_data);
  Challenge c;
  std::copy(challenge->payload.begin(), challenge->payload.end(), c.begin());
  const auto hello = make_frame(FrameKind::hello, make_hello(key, c));
  co_await link->write(hello);
  auto welcome = co_await reader.next(*link);
  if (!welcome) co_return fail(std::move(welcome).error());
  // A relay that turns the device away says why in a closing frame, so its payload becomes the
  // error text, under the same error kind as an HTTP refusal.
  if (welcome->kind == FrameKind::closing)
    co_return fail(std::string(reinterpret_cast<const char*>(welcome->payload.data()), welcome->payload.size()),
                   ErrorKind::permission_denied);
  if (welcome->kind != FrameKind::welcome || welcome->payload.size() != token_bytes)
    co_return fail("the relay did not welcome the device", ErrorKind::invalid_data);
  std::copy(welcome->payload.begin(), welcome->payload.end(), token.begin());
  co_return Result<void>{};
}

// The single reader of the link, and the one place that closes the event channel. Every way out of
// the loop ends in the same three steps below.
Task<void> ClientState::read_loop() {
  std::string why;
  try {
    for (;;) {
      auto frame = co_await reader.next(*link);
      if (!frame) {
        why = frame.error().kind() == ErrorKind::unexpected_eof ? "the relay closed the connection"
                                                                : frame.error().text();
        break;
      }
      // Any frame is a sign of life, not just a pong, which is why the pong branch has nothing to
      // do.
      heard_ms.store(now_ms(), std::memory_order_relaxed);
      const auto payload = frame->payload;
      // Both kinds begin with the peer's 32-byte id. Without this check the copy below, and the
      // datagram's start at byte 32, would lie past the payload's end. A received frame of 100
      // bytes is an id and a datagram of 68.
      if ((frame->kind == FrameKind::received || frame->kind == FrameKind::peer_gone) && payload.size() < 32) {
        why = "a relay frame without an endpoint id";
        break;
      }
      EndpointId peer;
      if (payload.size() >= 32) std::copy_n(payload.begin(), 32, peer.begin());
      if (frame->kind == FrameKind::received) {
        ++received;
        // Waiting here holds the relay back through TCP, not other devices:
        // the relay drops what this device's queue there cannot take.
        // Named first: g++ 12 destroys a temporary argument of a coroutine twice.
        RelayEvent event = RelayDatagram{peer, {payload.begin() + 32, payload.end()}};
        auto sent_ok = co_await events.send(std::move(event));
        if (!sent_ok) break;
      } else if (frame->kind == FrameKind::peer_gone) {
        RelayEvent event = PeerGone{peer};
        auto sent_ok = co_await events.send(std::move(event));
        if (!sent_ok) break;
      } else if (frame->kind == FrameKind::ping) {
        // Echoes the payload so that the relay can match it to its ping; a ping of another size is
        // ignored, not treated as an error.
        if (payload.size() == 8) enqueue(FrameKind::pong, payload);
      } else if (frame->kind == FrameKind::pong) {
      } else if (frame->kind == FrameKind::closing) {
        why = "closed by the relay: " + std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
        break;
      } else {
        why = fmt::format("the relay sent a frame of kind {} out of turn", static_cast<int>(frame->kind));
        break;
      }
    }
  } catch (const boost::system::system_error& e) {
    why = e.code() == asio::error::operation_aborted ? "closed" : e.code().message();
  }
  // The reason is set before the channel closes, so a receive woken by that closing finds it. No
  // closing frame is queued, as the link is shut in the next step.
  close(why, false);
  link->close();
  events.close();
}

// Swaps the whole queue out under the lock and writes it without the lock, so callers go on
// queueing during a slow write and many small frames leave in one.
Task<void> ClientState::write_loop() {
  std::vector<std::uint8_t> batch;
  try {
    for (;;) {
      // Taken before the queue is looked at: a frame queued between the look and the wait has then
      // moved the epoch on, and the wait does not sleep through it.
      const auto seen = wake.epoch();
      {
        std::lock_guard lock(mu);
        if (!out.empty()) {
          batch.swap(out);
        } else if (closing) {
          break;
        }
      }
      if (batch.empty()) {
        co_await wake.wait(seen);
        continue;
      }
      co_await link->write(batch);
      batch.clear();
      // The two vectors trade places at each swap, so room grown in a burst would otherwise stay
      // for the connection's life. Up to 256 KiB is kept for reuse.
      if (batch.capacity() > (256u << 10)) batch.shrink_to_fit();
    }
  } catch (const boost::system::system_error&) {
  }
  link->close();
  link_closed = true;
  close_timer.cancel();
}

// Silence is checked only when the interval has passed, so it may be noticed up to one interval
// late: with pings every 15 s and a limit of 40 s, a relay last heard at 0 s passes at 30 s and is
// closed at 45 s.
Task<void> ClientState::ping_loop() {
  auto& timer = ping_timer;
  auto ended = [this] {
    std::lock_guard lock(mu);
    return closing;
  };
  for (;;) {
    if (ended()) co_return;
    timer.expires_after(options.ping_interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Asked again because close cancels the wait, whose error is not looked at.
    if (ended()) co_return;
    if (now_ms() - heard_ms.load() > options.silence.count()) {
      close(fmt::format("the relay was silent for {} s", options.silence.count() / 1000), true);
      co_return;
    }
    // A ping needs no secret: without random bytes it carries zeros.
    enqueue(FrameKind::ping, crypto::random_array<8>().value_or(std::array<std::uint8_t, 8>{}));
  }
}

// One timer limits all steps, from the lookup to the welcome. The body runs on the strand and
// reports failures as a result; the loops start only after it succeeded.
Task<Result<std::shared_ptr<RelayClient>>> RelayClient::connect(asio::any_io_executor executor, RelaySetting relay,
                                                                 SecretKey key, RelayClientOptions options) {
  auto strand = asio::make_strand(executor);
  auto state = std::make_shared<ClientState>(strand, std::move(relay), std::move(key), std::move(options));
  auto body = [state]() -> Task<Result<void>> {
    auto& relay = state->relay;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    // What the timer closes at the limit. It must follow the connection as it moves from socket to
    // TLS stream to link, because a moved-from object can no longer end the pending operation.
    std::function<void()> close_now = [&socket] { close_stream(socket); };
    bool timed_out = false;
    const LocalsAlive locals;
    asio::steady_timer timer(ex);
    timer.expires_after(state->options.connect_timeout);
    timer.async_wait([&, alive = locals.flag()](boost::system::error_code ec) {
      if (ec || !*alive) return;
      timed_out = true;
      if (close_now) close_now();
    });
    Result<void> result;
    try {
      auto resolver = state->options.resolver;
      auto resolving = resolve_host(*resolver, relay.host, relay.port, state->options.connect_timeout);
      auto addrs = co_await std::move(resolving);
      // A lookup that took the whole time is the reason, not the time.
      if (!addrs) throw NameLookupError(addrs.error().text());
      // At the time limit during the lookup there was no open connection to close, so the flag
      // must be looked at before connecting.
      if (timed_out) throw boost::system::system_error(asio::error::timed_out);
      const auto found = asio_endpoints<tcp::endpoint>(*addrs);
      if (auto failed = co_await connect_first(socket, found)) throw boost::system::system_error(failed);
      // Small frames such as pings and short datagrams go out at once instead of waiting for
      // earlier bytes to be acknowledged.
      socket.set_option(tcp::no_delay(true));
      if (relay.tls()) {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
        if (state->options.ca_file) {
          ctx->load_verify_file(*state->options.ca_file);
        } else {
          ctx->set_default_verify_paths();
        }
        ctx->set_verify_mode(asio::ssl::verify_peer);
        TlsStream stream(std::move(socket), *ctx);
        close_now = [&stream] { close_stream(stream); };
        SSL* ssl = stream.native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // An address is matched against the certificate's IP entries and is not sent as a server
        // name, which TLS allows for host names only. Without one of these two checks, a valid
        // certificate for any other host would be accepted.
        if (is_ip_literal(relay.host)) {
          X509_VERIFY_PARAM_set1_ip_asc(param, relay.host.c_str());
        } else {
          SSL_set_tlsext_host_name(ssl, relay.host.c_str());
          X509_VERIFY_PARAM_set1_host(param, relay.host.c_str(), 0);
        }
        std::optional<std::string> untrusted;
        try {
          co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        } catch (const boost::system::system_error&) {
          // A certificate refused here is no relay that does not answer.
          const long verified = SSL_get_verify_result(ssl);
          // Only a failed verification is kept as a certificate error. A handshake that failed
          // otherwise, or was cut by the timer, goes on to the outer handler.
          if (timed_out || verified == X509_V_OK) throw;
          untrusted = X509_verify_cert_error_string(verified);
        }
        if (untrusted) {
          Error refused("this computer does not trust its certificate: " + *untrusted);
          refused.set_detail(std::make_shared<UntrustedCertificate>(*untrusted));
          result = fail(std::move(refused));
        } else {
          result = co_await state->upgrade(stream, ctx);
        }
      } else {
        std::shared_ptr<void> nothing;
        result = co_await state->upgrade(socket, nothing);
      }
      if (result) {
        // The stream has moved into the link by now. The state owns the link and the body holds
        // the state, so the plain pointer stays valid while the timer can use it.
        auto* link = state->link.get();
        close_now = [link] { link->close(); };
        result = co_await state->establish();
      }
    } catch (const boost::system::system_error& e) {
      // Closing at the limit makes the pending step fail with an error such as "operation
      // aborted"; the flag gives the true cause.
      result = fail(timed_out ? Error("no answer in time", ErrorKind::timed_out) : Error(e.code().message()));
    } catch (const NameLookupError& e) {
      Error not_found(e.what());
      not_found.set_detail(std::make_shared<NameNotFound>(e.what()));
      result = fail(std::move(not_found));
    }
    // On some paths it still refers to the TLS stream, which ended with its block. Nothing
    // suspends between there and here, so the timer's handler cannot run on the strand before this
    // is cleared.
    close_now = nullptr;
    timer.cancel();
    if (!result && state->link) state->link->close();
    co_return result;
  };
  // On the state's strand, with a cancellation of the caller carried over
  // by a signal of its own (a caller's slot handed to co_spawn itself can be
  // used after the caller has let go of it).
  Result<void> done = co_await on_strand<void>(strand, std::move(body));
  if (!done) co_return fail(std::move(done).error().context("relay " + state->relay.url));
  // The loops keep the state alive until they end, which close() brings about.
  asio::co_spawn(strand, [s = state]() -> Task<void> { co_await s->read_loop(); }, asio::detached);
  asio::co_spawn(strand, [s = state]() -> Task<void> { co_await s->write_loop(); }, asio::detached);
  asio::co_spawn(strand, [s = state]() -> Task<void> { co_await s->ping_loop(); }, asio::detached);
  co_return std::shared_ptr<RelayClient>(new RelayClient(std::move(state)));
}

RelayClient::~RelayClient() { close(); }

// Id, relay and token do not change once connect has returned, so they are read without the lock.
// The references are good as long as the state is.
const EndpointId& RelayClient::id() const { return state_->id; }
const RelaySetting& RelayClient::relay() const { return state_->relay; }
const DiscoveryToken& RelayClient::discovery_token() const { return state_->token; }

// True means queued, not delivered. A datagram that is too large, comes after the close or finds
// no room is counted as dropped and gone; the caller is not made to wait.
bool RelayClient::send(const EndpointId& to, std::span<const std::uint8_t> datagram) {
  auto& s = *state_;
  if (datagram.size() > max_datagram_bytes) {
    ++s.dropped;
    return false;
  }
  {
    std::lock_guard lock(s.mu);
    // Counts the whole frame, header and 32-byte id included, so a datagram of 1200 bytes needs
    // 1232 and a header. Bytes the writer has already swapped out are not counted, so more than
    // this limit can be in memory.
    if (s.closing || s.out.size() + frame_header_bytes + 32 + datagram.size() > s.options.send_queue_bytes) {
      ++s.dropped;
      return false;
    }
    append_datagram_frame(s.out, FrameKind::send, to, datagram);
  }
  ++s.sent;
  s.wake.notify_all();
  return true;
}

Task<Result<RelayEvent>> RelayClient::receive() {
  auto state = state_;
  auto event = co_await state->events.recv();
  if (!event) co_return fail(close_reason());
  co_return std::move(*event);
}

std::optional<RelayEvent> RelayClient::try_receive() { return state_->events.try_recv(); }

// Asks each address in turn from a fresh UDP socket, repeating the request about every 250 ms, and
// returns the first answer that parses for this token and transaction.
Task<Result<SocketAddr>> RelayClient::discover_address(std::chrono::milliseconds limit) {
  auto state = state_;
  auto body = [state, limit]() -> Task<Result<SocketAddr>> {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + limit;
    auto resolver = state->options.resolver;
    auto resolving = resolve_host(*resolver, state->relay.host, state->relay.discovery_port, limit);
    auto found = co_await std::move(resolving);
    if (!found) co_return fail(std::move(found).error());
    const auto targets = asio_endpoints<udp::endpoint>(*found);
    std::string last = "no answer";
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      // Shares the time left among the addresses left. With 3 s and three addresses the first gets
      // 1 s; if it fails at once, the second gets half of the rest, about 1.5 s, so an early
      // failure gives its time to the others.
      const auto slice_end = now + (deadline - now) / static_cast<long>(targets.size() - i);
      udp::socket socket(ex);
      boost::system::error_code ec = open_socket(socket, targets[i].protocol());
      if (ec) {
        last = ec.message();
        continue;
      }
      const auto drawn = crypto::random_array<12>();
      if (!drawn) {
        last = drawn.error().text();
        continue;
      }
      // Kept for all rounds to this address, so a late answer to an earlier request still counts.
      const auto transaction = *drawn;
      const auto request = make_discovery_request(state->token, transaction);
      std::array<std::uint8_t, 512> buf;
      udp::endpoint from;
      while (Clock::now() < slice_end) {
        socket.send_to(asio::buffer(request), targets[i], 0, ec);
        if (ec) {
          last = ec.message();
          break;
        }
        // This round's: a wait whose time came with the answer must not
        // cancel the next round's receive, or reach the socket once it is gone.
        const LocalsAlive round;
        asio::steady_timer timer(ex);
        timer.expires_at(std::min(slice_end, Clock::now() + std::chrono::milliseconds(250)));
        timer.async_wait([&socket, alive = round.flag()](boost::system::error_code e) {
          if (!e && *alive) socket.cancel();
        });
        // A datagram that does not parse is skipped without sending again; the round ends when the
        // timer cancels the receive or the receive fails.
        for (;;) {
          auto [rec2, n] =
              co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
          if (rec2) break;
          if (auto seen = parse_discovery_answer(std::span(buf.data(), n), state->token, transaction)) {
            timer.cancel();
            co_return *seen;
          }
        }
        timer.cancel();
      }
    }
    co_return fail("the relay's address discovery did not answer: " + last, ErrorKind::timed_out);
  };
  const Strand on = asio::make_strand(state->strand);
  auto seen = co_await on_strand<SocketAddr>(on, std::move(body));
  co_return seen;
}

// Returns at once; the loops finish on the strand. Calling it again, as the destructor does,
// changes nothing.
void RelayClient::close() { state_->close("closed by the device", true); }

bool RelayClient::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closing;
}

std::string RelayClient::close_reason() const {
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

// The counters are read one after another without a lock, so they may belong to slightly different
// moments.
RelayClientStats RelayClient::stats() const {
  return {state_->sent.load(), state_->received.load(), state_->dropped.load()};
}

}  // namespace quorvel::p2p::relay
