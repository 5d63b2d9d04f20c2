#include "p2p/relay/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/socket_open.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay/fair_shares.hpp"
#include "p2p/relay/handshake_turns.hpp"
#include "p2p/relay/link.hpp"
#include "p2p/relay/reopens.hpp"

namespace quorvel::p2p::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Of the pending connections on the HTTPS port, the ones that hold a TLS
// session (a client gets one once its whole hello is here), in all and from
// one address and one network: each costs some 70 KiB until the device is
// let in. Handshakes under way and sessions whose handshake is done have
// places apart, so that a flood of handshakes that never finish leaves room
// for the clients that finish theirs. An address's and a network's
// handshakes beyond their shares wait for their turns (handshake_turns.hpp)
// rather than take the places of their own older ones; a session leaves
// its place once its device's request is let in.
constexpr FairShares::Limits tls_handshake_limits{.places = 256, .per_address = 16, .per_network = 32};
constexpr FairShares::Limits tls_session_limits = tls_handshake_limits;
// The handshakes that sources which keep reopening connections may start,
// all of them together: a real client's get the rest of the relay's time.
constexpr double reopener_handshakes_per_sec = 64;
constexpr std::string_view displaced_text = "its place went to a newer connection";
constexpr std::string_view no_place_text = "the relay is full, and its own network's connections came first";
constexpr std::string_view device_displaced_text =
    "this relay is full, and the place went to a device of a network that has fewer here";
constexpr std::string_view reopener_text = "its network keeps reopening connections, and the relay is full";
constexpr std::string_view full_text = "this relay is full";
constexpr std::string_view full_for_network_text = "this relay is full for devices from your network";

const Logger& server_log() {
  static const Logger log = log_for(server_log_target);
  return log;
}
const Logger& http_log() {
  static const Logger log = log_for(http_log_target);
  return log;
}
const Logger& client_log() {
  static const Logger log = log_for(client_log_target);
  return log;
}

// Endpoint ids and tokens are uniformly random: their first bytes hash well.
struct BytesHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& a) const {
    std::size_t h;
    std::memcpy(&h, a.data(), sizeof h);
    return h;
  }
};

template <class Endpoint>
Endpoint to_asio(const SocketAddr& addr) {
  Endpoint ep;
  std::memcpy(ep.data(), addr.sa(), addr.len());
  ep.resize(addr.len());
  return ep;
}

template <class Endpoint>
SocketAddr from_asio(const Endpoint& ep) {
  return SocketAddr::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size())).unmapped();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Runs on the strand of one connection; closes whatever the connection is
// using at the moment (the raw stream first, the device later).
struct ConnControl {
  std::function<void()> close_now;
  bool timed_out = false;
  std::uint64_t id = 0;
  PlaceSource source;  // for its share of the pending connections
  bool pending = true;
  bool device_place = false;  // holds a place among the devices
  bool answered = false;      // a request was read on it
  // It ended waiting aside, behind its own source's handshakes, with none
  // of its own started, or it was given no place in a full pool where its
  // own network's connections came first: no work of the relay's went to
  // it, and its network is no flood for it. One given no place because
  // those that wait stand better counts as any that got nowhere.
  bool ended_aside = false;
  bool behind_its_own = false;
  // Its TLS handshake's turn has come; set once, by whoever gave it.
  std::atomic<bool> turn{false};
  std::function<void()> turn_came;  // wakes its wait for the turn; strand only
  bool tls_handshake = false;  // holds a place among the TLS handshakes
  bool tls_session = false;    // among the sessions whose handshake is done
  // Its place went to a newer connection; set once, by whoever took it.
  std::atomic<bool> displaced{false};
};

// Why a connection whose place went to another, or that got none, ended.
std::string_view displaced_why(const ConnControl& control) {
  return control.behind_its_own ? no_place_text : displaced_text;
}

struct TokenBucket {
  double tokens = 0;
  Clock::time_point last = Clock::now();
  // How long to wait before going on after taking n bytes.
  Clock::duration take(std::size_t n, std::uint64_t rate, std::uint64_t burst) {
    const auto now = Clock::now();
    tokens = std::min<double>(static_cast<double>(burst),
                              tokens + std::chrono::duration<double>(now - last).count() * static_cast<double>(rate));
    last = now;
    tokens -= static_cast<double>(n);
    if (tokens >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(-tokens / static_cast<double>(rate)));
  }
};

// What waits for the writers of all devices together, in bytes.
struct QueueBudget {
  std::atomic<std::size_t> queued{0};
  std::size_t in_all = 0;
  std::size_t floor = 0;
  std::int64_t stalled_after_ms = 0;
};

}  // namespace

struct Device : std::enable_shared_from_this<Device> {
  Device(asio::any_io_executor strand, std::unique_ptr<ByteLink> link, EndpointId id, std::size_t queue_limit,
         const DiscoveryToken& token, std::shared_ptr<QueueBudget> budget)
      : strand(std::move(strand)), link(std::move(link)), id(id), token(token), queue_limit(queue_limit),
        budget(std::move(budget)), silence_timer(this->strand) {
    heard_ms = now_ms();
  }
  ~Device() { budget->queued -= queued; }

  asio::any_io_executor strand;
  std::unique_ptr<ByteLink> link;
  const EndpointId id;
  DiscoveryToken token;
  const std::size_t queue_limit;
  const std::shared_ptr<QueueBudget> budget;
  asio::steady_timer silence_timer;  // the watchdog's; strand only
  // The closing fallback's: the writer ends its wait once it has closed the
  // link, so that a device that took the closing frame holds nothing up.
  asio::steady_timer close_timer{strand};
  bool link_closed = false;  // strand only

  std::mutex mu;
  std::vector<std::uint8_t> out;  // frames for the writer
  // Bytes in `out` and in the batch the writer is writing, counted in the
  // budget of all devices too.
  std::size_t queued = 0;
  bool closing = false;
  bool writer_ended = false;  // nothing queued from then on is written
  Notifier wake;
  // When the writer's write under way began; 0 while none is.
  std::atomic<std::int64_t> writing_since_ms{0};

  std::atomic<std::int64_t> heard_ms;
  std::atomic<std::int64_t> discovery_second{0};
  std::atomic<unsigned> discovery_count{0};
  std::vector<std::pair<EndpointId, Clock::time_point>> gone_told;  // reader only
  TokenBucket bucket;  // reader only; starts full (see run_device)

  bool enqueue_datagram(const EndpointId& from, std::span<const std::uint8_t> data) {
    const std::size_t bytes = frame_header_bytes + 32 + data.size();
    {
      std::lock_guard lock(mu);
      if (closing || writer_ended || queued + bytes > queue_limit) return false;
      // Once the devices hold the whole budget, only a device whose writer
      // keeps up takes more: one that does not read keeps what it holds.
      const bool spent = budget->queued.load(std::memory_order_relaxed) + bytes > budget->in_all;
      if (spent && (queued + bytes > budget->floor || stalled())) return false;
      append_datagram_frame(out, FrameKind::received, from, data);
      count_queued(bytes);
    }
    wake.notify_all();
    return true;
  }

  bool enqueue_frame(FrameKind kind, std::span<const std::uint8_t> payload) {
    const std::size_t bytes = frame_header_bytes + payload.size();
    {
      std::lock_guard lock(mu);
      if (closing || writer_ended || queued + bytes > queue_limit) return false;
      append_frame(out, kind, payload);
      count_queued(bytes);
    }
    wake.notify_all();
    return true;
  }

  bool stalled() const {
    const auto since = writing_since_ms.load(std::memory_order_relaxed);
    return since != 0 && now_ms() - since > budget->stalled_after_ms;
  }

  // With mu held.
  void count_queued(std::size_t bytes) {
    queued += bytes;
    budget->queued += bytes;
  }
  void count_written(std::size_t bytes) {
    queued -= bytes;
    budget->queued -= bytes;
  }

  // Says why in a closing frame, and closes the link once that is written,
  // or after two seconds when the device does not take it.
  void close(std::string_view why) {
    {
      std::lock_guard lock(mu);
      if (closing) return;
      closing = true;
      const auto len = std::min(why.size(), max_reason_bytes);
      if (!writer_ended) {
        append_frame(out, FrameKind::closing, std::span(reinterpret_cast<const std::uint8_t*>(why.data()), len));
        count_queued(frame_header_bytes + len);
      }
    }
    wake.notify_all();
    asio::co_spawn(
        strand,
        [self = shared_from_this()]() -> Task<void> {
          self->silence_timer.cancel();  // the watchdog ends at once
          if (self->link_closed) co_return;
          self->close_timer.expires_after(std::chrono::seconds(2));
          co_await self->close_timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (!self->link_closed) self->link->close();
        },
        asio::detached);
  }

  bool allow_discovery(unsigned per_second) {
    const auto second = now_ms() / 1000;
    if (discovery_second.exchange(second) != second) discovery_count = 0;
    return ++discovery_count <= per_second;
  }
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::any_io_executor ex, RelayServerConfig cfg)
      : ex(ex), config(std::move(cfg)), strand(asio::make_strand(ex)), http(strand) {}

  asio::any_io_executor ex;
  RelayServerConfig config;
  asio::strand<asio::any_io_executor> strand;  // listeners
  tcp::acceptor http;
  std::optional<tcp::acceptor> https;
  std::optional<udp::socket> discovery;
  SocketAddr http_addr;
  std::optional<SocketAddr> https_addr, discovery_addr;

  mutable std::shared_mutex table_mu;
  std::unordered_map<EndpointId, std::shared_ptr<Device>, BytesHash> devices;
  std::unordered_map<DiscoveryToken, std::weak_ptr<Device>, BytesHash> tokens;

  std::mutex conns_mu;
  std::map<std::uint64_t, std::pair<asio::any_io_executor, std::shared_ptr<ConnControl>>> conns;
  std::uint64_t next_conn = 0;

  std::atomic<std::size_t> pending{0};
  std::mutex pending_mu;
  FairShares pending_places{FairShares::Limits{.places = config.limits.max_pending,
                                               .per_address = config.limits.max_pending_per_address,
                                               .per_network = config.limits.max_pending_per_network}};
  FairShares tls_handshakes{tls_handshake_limits};
  FairShares tls_sessions{tls_session_limits};
  Reopens reopens;  // pending_mu
  HandshakeTurns turns{HandshakeTurns::Limits{.per_sec = static_cast<double>(config.limits.tls_handshakes_per_sec),
                                              .burst = static_cast<double>(config.limits.tls_handshakes_per_sec),
                                              .reopeners_per_sec = reopener_handshakes_per_sec,
                                              .per_address = tls_handshake_limits.per_address,
                                              .per_network = tls_handshake_limits.per_network}};  // pending_mu
  Notifier turns_waited;  // a connection joined the line without its turn
  std::mutex device_places_mu;
  FairShares device_places{FairShares::Limits{.places = config.limits.max_devices}};
  const std::shared_ptr<QueueBudget> queue_budget = [this] {
    auto b = std::make_shared<QueueBudget>();
    b->in_all = config.limits.queued_bytes_in_all;
    b->floor = config.limits.device_queue_floor_bytes;
    b->stalled_after_ms = config.limits.device_stalled_after.count();
    return b;
  }();
  // The heaps are to give back their free pages soon (see note_ended).
  std::atomic<bool> trim_due{false};
  std::atomic<std::uint64_t> forwarded{0}, forwarded_bytes{0}, dropped{0}, refused{0}, admitted{0};
  std::atomic<std::size_t> tasks{0};
  Notifier tasks_changed;
  std::atomic<bool> stopping{false};

  std::mutex supervision_mu;
  std::optional<Result<void>> supervision;
  Notifier supervision_changed;

  void spawn(asio::any_io_executor on, Task<void> task) {
    ++tasks;
    // Named, not a temporary: g++ 12 destroys a temporary argument of a
    // coroutine twice, which here would drop a reference too many.
    auto keep = shared_from_this();
    asio::co_spawn(
        on,
        [](std::shared_ptr<ServerState> self, Task<void> t) -> Task<void> {
          try {
            co_await std::move(t);
          } catch (const std::exception& e) {
            server_log().warn("relay task failed: {}", e.what());
          }
          --self->tasks;
          self->tasks_changed.notify_all();
        }(std::move(keep), std::move(task)),
        asio::detached);
  }

  void finish_supervision(Result<void> result) {
    {
      std::lock_guard lock(supervision_mu);
      if (supervision) return;
      supervision = std::move(result);
    }
    supervision_changed.notify_all();
  }

  void register_conn(asio::any_io_executor on, const std::shared_ptr<ConnControl>& control) {
    std::lock_guard lock(conns_mu);
    control->id = next_conn++;
    conns.emplace(control->id, std::pair{std::move(on), control});
  }
  void unregister_conn(std::uint64_t id) {
    std::lock_guard lock(conns_mu);
    conns.erase(id);
  }

  // The connection whose place another took ends on its own strand; one
  // that has not started yet sees the mark when it does.
  void displace(std::optional<std::uint64_t> id) {
    if (!id) return;
    std::shared_ptr<ConnControl> control;
    asio::any_io_executor on;
    {
      std::lock_guard lock(conns_mu);
      const auto it = conns.find(*id);
      if (it == conns.end()) return;
      on = it->second.first;
      control = it->second.second;
    }
    control->displaced = true;
    asio::post(on, [control] {
      if (control->close_now) control->close_now();
    });
  }

  // Where a pool gave `control` no place (fair_shares.hpp), it ends;
  // otherwise the holder whose place it took does.
  void settle_place(ConnControl& control, std::optional<std::uint64_t> displaced) {
    if (displaced == control.id) {
      control.displaced = true;
    } else {
      displace(displaced);
    }
  }

  // A place among the pending connections, always given: beyond the
  // source's share or in a full pool, an older connection's (see
  // fair_shares.hpp), which is closed.
  void take_pending(ConnControl& control) {
    std::optional<std::uint64_t> displaced;
    {
      std::lock_guard lock(pending_mu);
      displaced = pending_places.take(control.id, control.source, &reopens, Clock::now(), &control.behind_its_own);
      pending = pending_places.size();
    }
    settle_place(control, displaced);
  }
  // Once per connection: when it becomes a device, or ends without. False
  // when its place went to another meanwhile: it is not let in then.
  bool release_pending(ConnControl& control) {
    if (!control.pending) return true;
    control.pending = false;
    bool held;
    std::vector<std::uint64_t> due;
    {
      std::lock_guard lock(pending_mu);
      control.ended_aside = turns.aside(control.id);
      due = leave_turns(control);
      if (control.tls_handshake) tls_handshakes.give_back(control.id);
      if (control.tls_session) tls_sessions.give_back(control.id);
      control.tls_handshake = control.tls_session = false;
      held = pending_places.give_back(control.id);
      pending = pending_places.size();
    }
    give_turns(due);
    return held;
  }

  // A place for a TLS session (its library state and record buffers),
  // taken from an older one when need be: among the handshakes until the
  // handshake is done, then among the done ones until the device is let in
  // or the connection ends.
  void take_tls_handshake(ConnControl& control) {
    std::optional<std::uint64_t> displaced;
    {
      std::lock_guard lock(pending_mu);
      displaced = tls_handshakes.take(control.id, control.source, &reopens, Clock::now(), &control.behind_its_own);
      control.tls_handshake = displaced != control.id;
    }
    settle_place(control, displaced);
  }
  void tls_handshake_done(ConnControl& control) {
    std::optional<std::uint64_t> displaced;
    std::vector<std::uint64_t> due;
    {
      std::lock_guard lock(pending_mu);
      due = leave_turns(control);
      tls_handshakes.give_back(control.id);
      control.tls_handshake = false;
      displaced = tls_sessions.take(control.id, control.source, &reopens, Clock::now(), &control.behind_its_own);
      control.tls_session = displaced != control.id;
    }
    settle_place(control, displaced);
    give_turns(due);
  }
  // The session of a device whose request was let in costs what a device
  // does from then on (take_device_place).
  void tls_session_let_in(ConnControl& control) {
    if (!control.tls_session) return;
    std::lock_guard lock(pending_mu);
    tls_sessions.give_back(control.id);
    control.tls_session = false;
  }

  // Into the line for a turn to start a TLS handshake (handshake_turns.hpp):
  // true when the turn came at once. Otherwise the hand-out task gives it
  // later, or the connection ends first and leaves the line.
  bool ask_turn(ConnControl& control) {
    std::vector<std::uint64_t> due;
    bool now_mine = false;
    {
      std::lock_guard lock(pending_mu);
      turns.join(control.id, reopens.standing(control.source, Clock::now()), control.source);
      due = turns.due(Clock::now());
      now_mine = std::erase(due, control.id) > 0;
    }
    give_turns(due);
    if (!now_mine) turns_waited.notify_all();
    return now_mine;
  }
  // With pending_mu held: the connection's handshake is done, or it ended
  // before; a connection of its source that waited aside may have its turn
  // now, which the caller gives once it has let go of the lock, or later,
  // from the hand-out task.
  std::vector<std::uint64_t> leave_turns(const ConnControl& control) {
    if (!turns.leave(control.id)) return {};
    const auto now = Clock::now();
    auto due = turns.due(now);
    if (turns.next_due(now)) turns_waited.notify_all();
    return due;
  }
  // The turn is theirs before their strands hear of it, so that one about to
  // wait for it does not.
  void give_turns(const std::vector<std::uint64_t>& due) {
    for (const auto id : due) {
      std::shared_ptr<ConnControl> control;
      asio::any_io_executor on;
      {
        std::lock_guard lock(conns_mu);
        const auto it = conns.find(id);
        if (it == conns.end()) continue;
        on = it->second.first;
        control = it->second.second;
      }
      control->turn = true;
      asio::post(on, [control] {
        if (control->turn_came) control->turn_came();
      });
    }
  }
  Task<void> hand_out_turns();

  bool refuse_reopener(const ConnControl& control) {
    if (control.source.network.empty()) return false;
    std::lock_guard lock(pending_mu);
    return pending_places.size() >= config.limits.max_pending && reopens.reopening(control.source, Clock::now());
  }
  // A connection that ended before a request was read on it, after the
  // relay had started work on it: one that waited aside behind its own
  // source's handshakes until its time ran out is a source's queue, an
  // office's behind its NAT, not one reopened.
  void note_unfinished(const ConnControl& control) {
    if (control.answered || control.ended_aside || control.behind_its_own || control.source.network.empty()) return;
    std::lock_guard lock(pending_mu);
    reopens.note(control.source, Clock::now());
  }
  // A connection let in as a device: its source is one of devices.
  void note_let_in(const ConnControl& control) {
    if (control.source.network.empty()) return;
    std::lock_guard lock(pending_mu);
    reopens.note_let_in(control.source, Clock::now());
  }

  // A place among the devices for the connection about to become one, or
  // why there is none: the relay is full, and no network holds more of it
  // than the device's would with it (fair_shares.hpp). A device whose place
  // it takes is closed.
  std::optional<std::string_view> take_device_place(ConnControl& control, const PlaceSource& from) {
    FairShares::Fair fair;
    {
      std::lock_guard lock(device_places_mu);
      fair = device_places.take_fairly(control.id, from);
      if (!fair.taken)
        return from.address.empty() || device_places.held_by_network(from.network) == 0 ? full_text
                                                                                       : full_for_network_text;
    }
    control.device_place = true;
    tls_session_let_in(control);
    displace(fair.displaced);
    return std::nullopt;
  }
  void release_device_place(ConnControl& control) {
    if (!control.device_place) return;
    control.device_place = false;
    std::lock_guard lock(device_places_mu);
    device_places.give_back(control.id);
  }

  // The allocator keeps what a burst of connections freed in its per-thread
  // heaps, where no other thread's allocations reuse it: stalled handshakes
  // by the thousand left the process hundreds of MiB larger for good. So an
  // ended connection asks for the heaps' free pages to be given back, a
  // moment later, once for all the connections that end meanwhile: by then
  // the ended connections' tasks, sockets and buffers are freed as well.
  void note_ended() {
    if (trim_due.exchange(true)) return;
    // Not on the listeners' strand: a trim of large heaps takes tens of
    // milliseconds, which a busy accept loop would wait out.
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ex), std::chrono::milliseconds(200));
    timer->async_wait([timer, weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->trim_due = false;
      ::malloc_trim(0);
    });
  }

  void forward(Device& from, const EndpointId& to, std::span<const std::uint8_t> data) {
    std::shared_ptr<Device> dest;
    {
      std::shared_lock lock(table_mu);
      if (auto it = devices.find(to); it != devices.end()) dest = it->second;
    }
    if (!dest) {
      tell_gone(from, to);
      return;
    }
    if (dest->enqueue_datagram(from.id, data)) {
      forwarded.fetch_add(1, std::memory_order_relaxed);
      forwarded_bytes.fetch_add(data.size(), std::memory_order_relaxed);
    } else {
      dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // At most once a second per destination, so that a device sending a burst
  // to a peer that left gets one answer, not one per datagram.
  static void tell_gone(Device& from, const EndpointId& to) {
    const auto now = Clock::now();
    auto it = std::find_if(from.gone_told.begin(), from.gone_told.end(), [&](const auto& e) { return e.first == to; });
    if (it != from.gone_told.end()) {
      if (now - it->second < std::chrono::seconds(1)) return;
      it->second = now;
    } else {
      if (from.gone_told.size() >= 64) from.gone_told.erase(from.gone_told.begin());
      from.gone_told.emplace_back(to, now);
    }
    from.enqueue_frame(FrameKind::peer_gone, to);
  }

  void add_device(const std::shared_ptr<Device>& d) {
    std::shared_ptr<Device> old;
    {
      std::unique_lock lock(table_mu);
      auto& slot = devices[d->id];
      old = std::move(slot);
      slot = d;
      tokens[d->token] = d;
    }
    ++admitted;
    if (old) old->close("another connection of this device took its place");
  }
  void remove_device(const std::shared_ptr<Device>& d) {
    std::unique_lock lock(table_mu);
    tokens.erase(d->token);
    if (auto it = devices.find(d->id); it != devices.end() && it->second == d) devices.erase(it);
  }
  std::size_t device_count() const {
    std::shared_lock lock(table_mu);
    return devices.size();
  }

  Task<void> accept_loop(tcp::acceptor& acceptor, bool tls);
  void admit(tcp::socket socket, bool tls);
  Task<void> handle_connection(tcp::socket socket, bool tls, std::shared_ptr<ConnControl> control);
  template <class Stream>
  Task<void> serve_http(Stream& stream, SocketAddr peer, std::shared_ptr<ConnControl> control,
                        asio::steady_timer& timer, bool& established, std::shared_ptr<void> keep);
  Task<void> run_device(std::unique_ptr<ByteLink> link, std::vector<std::uint8_t> leftover,
                        std::shared_ptr<ConnControl> control, asio::steady_timer& timer, bool& established);
  Task<void> writer(std::shared_ptr<Device> d);
  Task<void> watchdog(std::shared_ptr<Device> d);
  Task<void> discovery_loop();
};

namespace {

template <class Socket, class Endpoint>
Result<void> bind_socket(Socket& socket, const SocketAddr& addr, bool listen) {
  boost::system::error_code ec;
  const auto ep = to_asio<Endpoint>(addr);
  auto failed = [&] { return fail(Error::from_errno(ec.value(), "binding " + addr.text())); };
  ec = open_socket(socket, ep.protocol());
  if (ec) return failed();
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (addr.is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
  socket.bind(ep, ec);
  if (ec) return failed();
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
    if (listen) socket.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed();
  }
  return {};
}

bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto part = trim(value.substr(0, comma));
    if (beast::iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer ";
  if (authorization.size() < scheme.size() || !beast::iequals(authorization.substr(0, scheme.size()), scheme))
    return std::nullopt;
  return trim(authorization.substr(scheme.size()));
}

// The last address of X-Forwarded-For: earlier ones come from the device's
// own headers and prove nothing.
std::optional<SocketAddr> forwarded_for(std::string_view value) {
  const auto comma = value.rfind(',');
  auto ip = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (ip.empty() || ip.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  auto addr = SocketAddr::parse(ip.find(':') == std::string_view::npos ? fmt::format("{}:0", ip)
                                                                        : fmt::format("[{}]:0", ip));
  if (!addr) return std::nullopt;
  return *addr;
}

// The answer to a request head that could not be read, or none when the
// client went away (or the read was cut off) rather than sent nonsense.
std::optional<http::status> malformed_request_status(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return http::status::request_header_fields_too_large;
  return http::status::bad_request;
}

// After the answer to a request it could not read: stops sending and takes
// what the client still sends (its unread head) until it closes, or for as
// long as the handshake timer lets it. Closing with unread bytes would reset
// the connection, and the client could lose the answer with it. Under TLS
// the raw bytes are dropped unread.
Task<void> drain(tcp::socket& socket) {
  constexpr std::size_t max_drained_bytes = 64 * 1024;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<std::uint8_t, 4096> sink;
  for (std::size_t drained = 0; !ec && drained < max_drained_bytes;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (read_ec || n == 0) break;
    drained += n;
  }
}

// Waits, without reading, until the first TLS record (the client's hello)
// is whole in the socket's receive buffer, or the connection ends: the
// kernel holds the bytes meanwhile, and the socket's low-water mark keeps
// it from waking this task for less. A first record that announces more
// than a record may hold is left for the TLS library to refuse.
Task<void> first_record_arrived(tcp::socket& socket) {
  constexpr int header_bytes = 5;
  constexpr int most_record_bytes = header_bytes + 16384 + 256;
  const int fd = socket.native_handle();
  auto readable_with = [&](int bytes) -> Task<void> {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  };
  co_await readable_with(header_bytes);
  std::array<std::uint8_t, header_bytes> header{};
  if (::recv(fd, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT) == header_bytes) {
    const int record = header_bytes + ((header[3] << 8) | header[4]);
    if (record > header_bytes && record <= most_record_bytes) co_await readable_with(record);
  }
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
}

}  // namespace

Task<void> ServerState::accept_loop(tcp::acceptor& acceptor, bool tls) {
  // Beside each accept that waits, the connections already queued are
  // taken without waiting: one round through the run time's queue for
  // each would leave a queue of connections that reopen as soon as they
  // are closed, and a newcomer behind them, waiting in the kernel.
  constexpr int accepts_at_once = 64;
  for (;;) {
    auto [ec, socket] = co_await accept_socket(acceptor, asio::make_strand(ex));
    if (ec) {
      if (stopping) co_return;
      if (transient_accept_error(ec)) {
        server_log().warn("accepting a connection: {}", ec.message());
        asio::steady_timer pause(strand, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      finish_supervision(fail(Error::from_errno(ec.value(), "accepting connections")));
      co_return;
    }
    admit(std::move(socket), tls);
    for (int i = 0; i < accepts_at_once && !stopping; ++i) {
      tcp::socket more(asio::make_strand(ex));
      // Nothing queued, or a failure that the next wait reports.
      if (accept_waiting(acceptor, more)) break;
      admit(std::move(more), tls);
    }
  }
}

void ServerState::admit(tcp::socket socket, bool tls) {
  auto control = std::make_shared<ConnControl>();
  if (!config.trust_forwarded_for) {
    boost::system::error_code peer_ec;
    control->source = place_source(from_asio(socket.remote_endpoint(peer_ec)));
  }
  // A network that keeps reopening connections gets no place in a full
  // pool: what it would take is another of its own, and every round of
  // closing and taking them is one that a newcomer waits behind. Refused so,
  // a connection costs the relay no handshake and does not count against
  // its network: counted, it would keep a network that tries again, an
  // office's devices, refused for as long as the pool stays full.
  if (refuse_reopener(*control)) {
    boost::system::error_code peer_ec;
    const auto peer = from_asio(socket.remote_endpoint(peer_ec));
    close_stream(socket);
    http_log().info("{}: {}: {}", unused_ended_text, peer.text(), reopener_text);
    return;
  }
  auto on = socket.get_executor();
  register_conn(on, control);
  take_pending(*control);
  spawn(on, handle_connection(std::move(socket), tls, std::move(control)));
}

Task<void> ServerState::handle_connection(tcp::socket socket, bool tls, std::shared_ptr<ConnControl> taken) {
  boost::system::error_code ec;
  const auto peer = from_asio(socket.remote_endpoint(ec));
  socket.set_option(tcp::no_delay(true), ec);
  // A local, not the parameter (see serve_http).
  auto control = std::move(taken);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(config.limits.handshake_timeout);
  timer.async_wait([control](boost::system::error_code e) {
    if (e) return;
    control->timed_out = true;
    if (control->close_now) control->close_now();
  });
  bool established = false;
  std::string why;
  try {
    if (control->displaced) {
      why = displaced_why(*control);
    } else if (tls) {
      control->close_now = [&socket] { close_stream(socket); };
      // No TLS session for a client until its whole first record is here:
      // one that sends part of its hello and stops holds only its socket.
      co_await first_record_arrived(socket);
      if (!ask_turn(*control)) {
        // Until the turn comes, or the connection's time runs out.
        asio::steady_timer wait(socket.get_executor(), timer.expiry());
        control->turn_came = [&wait] { wait.cancel(); };
        control->close_now = [&socket, &wait] {
          close_stream(socket);
          wait.cancel();
        };
        if (!control->turn) co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        control->turn_came = nullptr;
        control->close_now = [&socket] { close_stream(socket); };
        if (!control->turn || control->displaced || control->timed_out || stopping)
          throw boost::system::system_error(asio::error::operation_aborted);
      }
      take_tls_handshake(*control);
      if (control->displaced) throw boost::system::system_error(asio::error::operation_aborted);
      auto ctx = config.tls->certificates->current();
      TlsStream stream(std::move(socket), *ctx);
      control->close_now = [&stream] { close_stream(stream); };
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      tls_handshake_done(*control);
      if (control->displaced) throw boost::system::system_error(asio::error::operation_aborted);
      co_await serve_http(stream, peer, control, timer, established, ctx);
    } else {
      control->close_now = [&socket] { close_stream(socket); };
      std::shared_ptr<void> nothing;
      co_await serve_http(socket, peer, control, timer, established, nothing);
    }
  } catch (const boost::system::system_error& e) {
    why = e.code().message();
  }
  control->close_now = nullptr;
  timer.cancel();
  unregister_conn(control->id);
  release_pending(*control);
  release_device_place(*control);
  note_unfinished(*control);
  note_ended();
  if (!established) {
    if (control->displaced) why = displaced_why(*control);
    if (!why.empty()) {
      if (control->timed_out) why = "did not reach established state in time";
      http_log().info("{}: {}: {}", unused_ended_text, peer.text(), why);
    }
  }
}

template <class Stream>
Task<void> ServerState::serve_http(Stream& stream, SocketAddr socket_peer, std::shared_ptr<ConnControl> control,
                                   asio::steady_timer& timer, bool& established, std::shared_ptr<void> keep) {
  // A local, not the parameter: g++ 12 loses stores to a coroutine's
  // by-value parameters in some builds.
  SocketAddr peer = socket_peer;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(max_request_head_bytes));
  boost::system::error_code read_ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, read_ec));
  if (read_ec) {
    // A client that sent something we cannot read learns so before the
    // connection closes; one that went away or ran out of time does not.
    const auto status = malformed_request_status(read_ec);
    if (status) {
      http::response<http::string_body> res{*status, 11};
      res.set(http::field::server, "quorvel-relay");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(false);
      res.body() =
          *status == http::status::request_header_fields_too_large ? "request head too large\n" : "bad request\n";
      res.prepare_payload();
      boost::system::error_code write_ec;
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, write_ec));
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        if (!write_ec) co_await drain(stream.next_layer());
      } else {
        if (!write_ec) co_await drain(stream);
      }
      close_stream(stream);
    }
    throw boost::system::system_error(read_ec);
  }
  control->answered = true;
  const auto& req = parser.get();
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  // Behind a proxy a device is told apart by the address the proxy saw, or
  // not at all.
  PlaceSource source = control->source;
  if (config.trust_forwarded_for) {
    if (auto forwarded = forwarded_for(std::string_view(req["X-Forwarded-For"]))) {
      peer = *forwarded;
      source = place_source(peer);
    }
  }

  // Bodies are named before the call: g++ 12 destroys a temporary argument of
  // a coroutine twice.
  auto respond = [&](http::status status, const std::string& body) -> Task<void> {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::server, "quorvel-relay");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(false);
    res.body() = body;
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
    close_stream(stream);
  };

  const bool upgrade = header_has_token(std::string_view(req[http::field::connection]), "upgrade") &&
                       beast::iequals(req[http::field::upgrade], upgrade_protocol);
  if (req.method() != http::verb::get) {
    const std::string body = "GET only\n";
    co_return co_await respond(http::status::method_not_allowed, body);
  }
  if (upgrade && target.ends_with("/relay")) {
    const auto token = bearer_token(std::string_view(req[http::field::authorization]));
    AccessDecision decision{true, {}};
    if (config.access) decision = config.access->check(token);
    if (!decision.allowed) {
      ++refused;
      http_log().debug("device refused at {}: {}", peer.text(), decision.reason);
      const std::string body = decision.reason;
      co_return co_await respond(http::status::forbidden, body);
    }
    const auto no_place = take_device_place(*control, source);
    if (no_place) {
      ++refused;
      http_log().debug("device refused at {}: {}", peer.text(), *no_place);
      const std::string body(*no_place);
      co_return co_await respond(http::status::service_unavailable, body);
    }
    http::response<http::empty_body> res{http::status::switching_protocols, req.version()};
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::upgrade, upgrade_protocol);
    co_await http::async_write(stream, res, asio::use_awaitable);
    const auto data = buffer.data();
    std::vector<std::uint8_t> leftover(static_cast<const std::uint8_t*>(data.data()),
                                       static_cast<const std::uint8_t*>(data.data()) + data.size());
    auto link = std::make_unique<StreamLink<Stream>>(std::move(stream), std::move(keep));
    co_return co_await run_device(std::move(link), std::move(leftover), control, timer, established);
  }
  // No declarations in if-statements around a co_await: g++ 12 gets their
  // lifetimes in the coroutine frame wrong.
  static constexpr std::string_view acme = "/.well-known/acme-challenge/";
  std::optional<std::string> challenge_answer;
  if (target.starts_with(acme) && config.tls)
    challenge_answer = config.tls->certificates->http_challenge(target.substr(acme.size()));
  if (challenge_answer) {
    const std::string body = std::move(*challenge_answer);
    co_return co_await respond(http::status::ok, body);
  }
  if (target == "/cdn-cgi/trace") {
    auto host = peer.text();
    host = host.substr(0, host.rfind(':'));
    if (peer.is_v6()) host = host.substr(1, host.size() - 2);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto body = fmt::format("ip={}\nts={}\nvisit_scheme={}\nhttp=http/1.1\n", host, now.count(),
                                  std::is_same_v<Stream, TlsStream> ? "https" : "http");
    co_return co_await respond(http::status::ok, body);
  }
  if (target == "/generate_204") {
    const std::string body = "";
    co_return co_await respond(http::status::no_content, body);
  }
  if (target == "/") {
    const std::string body = "quorvel-relay\n";
    co_return co_await respond(http::status::ok, body);
  }
  {
    const std::string body = "not found\n";
    co_return co_await respond(http::status::not_found, body);
  }
}

Task<void> ServerState::run_device(std::unique_ptr<ByteLink> link, std::vector<std::uint8_t> leftover,
                                   std::shared_ptr<ConnControl> control, asio::steady_timer& timer,
                                   bool& established) {
  auto* raw = link.get();
  control->close_now = [raw] { raw->close(); };
  // The challenge and the device's discovery token are drawn first: without
  // random bytes this device is not admitted, and the relay goes on.
  const auto drawn = crypto::random_array<challenge_bytes>();
  DiscoveryToken token{};
  if (!drawn || !crypto::random_bytes(token)) {
    http_log().warn("device refused: {}", crypto::random_failed_text);
    const auto closing = make_frame(FrameKind::closing, crypto::as_bytes(crypto::random_failed_text));
    co_await link->write(closing);
    link->close();
    control->close_now = nullptr;
    co_return;
  }
  const auto challenge = *drawn;
  const auto challenge_frame = make_frame(FrameKind::challenge, challenge);
  co_await link->write(challenge_frame);
  FrameReader reader(leftover);
  auto hello = co_await reader.next(*link);
  Result<EndpointId> id = fail("the device did not say hello");
  if (!hello) {
    id = fail(std::move(hello).error());
  } else if (hello->kind == FrameKind::hello) {
    id = check_hello(hello->payload, challenge);
  }
  if (!id) {
    ++refused;
    const auto why = id.error().text();
    http_log().debug("device refused: {}", why);
    const auto len = std::min(why.size(), max_reason_bytes);
    const auto closing =
        make_frame(FrameKind::closing, std::span(reinterpret_cast<const std::uint8_t*>(why.data()), len));
    co_await link->write(closing);
    link->close();
    control->close_now = nullptr;
    co_return;
  }
  if (!release_pending(*control)) {
    link->close();
    control->close_now = nullptr;
    co_return;
  }
  timer.cancel();
  established = true;

  auto executor = co_await asio::this_coro::executor;
  auto device =
      std::make_shared<Device>(executor, std::move(link), *id, config.limits.device_queue_bytes, token, queue_budget);
  device->bucket.tokens = static_cast<double>(config.limits.device_burst_bytes);
  device->enqueue_frame(FrameKind::welcome, device->token);
  add_device(device);
  note_let_in(*control);
  // Runs on this strand, for as long as the connection holds `control`.
  control->close_now = [device, c = control.get()] {
    device->close(c->displaced ? device_displaced_text : "the relay is shutting down");
  };
  spawn(executor, writer(device));
  spawn(executor, watchdog(device));
  const auto id_text = endpoint_id_text(device->id);
  client_log().debug("device {} connected", id_text);

  std::string why;
  asio::steady_timer pause(executor);
  const auto& limits = config.limits;
  try {
    for (;;) {
      auto frame = co_await reader.next(*device->link);
      if (!frame) {
        why = frame.error().kind() == ErrorKind::unexpected_eof ? "the device closed the connection"
                                                                : frame.error().text();
        break;
      }
      device->heard_ms.store(now_ms(), std::memory_order_relaxed);
      const auto payload = frame->payload;
      if (frame->kind == FrameKind::send) {
        if (payload.size() < 32) {
          why = "a send frame without a destination";
          break;
        }
        EndpointId to;
        std::copy_n(payload.begin(), 32, to.begin());
        forward(*device, to, payload.subspan(32));
        if (limits.device_bytes_per_sec > 0) {
          const auto wait =
              device->bucket.take(payload.size(), limits.device_bytes_per_sec, limits.device_burst_bytes);
          if (wait > Clock::duration::zero()) {
            pause.expires_after(wait);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
      } else if (frame->kind == FrameKind::ping) {
        if (payload.size() != 8) {
          why = "a ping frame holds 8 bytes";
          break;
        }
        device->enqueue_frame(FrameKind::pong, payload);
      } else if (frame->kind == FrameKind::pong) {
      } else if (frame->kind == FrameKind::closing) {
        why = "closed by the device: " + std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
        break;
      } else {
        why = fmt::format("the device sent a frame of kind {}, which only relays send", static_cast<int>(frame->kind));
        break;
      }
    }
  } catch (const boost::system::system_error& e) {
    why = e.code() == asio::error::operation_aborted ? "closed by the relay" : e.code().message();
  }
  control->close_now = nullptr;
  remove_device(device);
  device->close(why);
  client_log().info("{}: {}: {}", device_ended_text, id_text, why);
}

Task<void> ServerState::writer(std::shared_ptr<Device> d) {
  std::vector<std::uint8_t> batch;
  try {
    for (;;) {
      const auto seen = d->wake.epoch();
      {
        std::lock_guard lock(d->mu);
        if (!d->out.empty()) {
          batch.swap(d->out);
        } else if (d->closing) {
          break;
        }
      }
      if (batch.empty()) {
        co_await d->wake.wait(seen);
        continue;
      }
      d->writing_since_ms.store(now_ms(), std::memory_order_relaxed);
      co_await d->link->write(batch);
      d->writing_since_ms.store(0, std::memory_order_relaxed);
      {
        std::lock_guard lock(d->mu);
        d->count_written(batch.size());
      }
      batch.clear();
      // A burst is over: an idle device keeps no large buffer.
      if (batch.capacity() > (256u << 10)) batch.shrink_to_fit();
    }
  } catch (const boost::system::system_error&) {
  }
  {
    // What is left is never written: its bytes go back to the budget now.
    std::lock_guard lock(d->mu);
    d->writer_ended = true;
    d->count_written(d->queued);
    std::vector<std::uint8_t>().swap(d->out);
  }
  d->link->close();
  d->link_closed = true;
  d->close_timer.cancel();
}

Task<void> ServerState::watchdog(std::shared_ptr<Device> d) {
  auto& timer = d->silence_timer;
  const auto silence = config.limits.device_silence;
  for (;;) {
    timer.expires_after(silence / 4);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    bool closing;
    {
      std::lock_guard lock(d->mu);
      closing = d->closing;
    }
    if (closing || stopping) co_return;
    if (now_ms() - d->heard_ms.load() > silence.count()) {
      d->close(fmt::format("the device was silent for {} s", silence.count() / 1000));
      co_return;
    }
  }
}

// Gives the turns of connections waiting in line as they come due; it sleeps
// while nobody waits.
Task<void> ServerState::hand_out_turns() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stopping) {
    const auto seen = turns_waited.epoch();
    std::vector<std::uint64_t> due;
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(pending_mu);
      const auto now = Clock::now();
      due = turns.due(now);
      next = turns.next_due(now);
    }
    give_turns(due);
    if (!next) {
      co_await turns_waited.wait(seen);
      continue;
    }
    timer.expires_at(*next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A relay on a host with several addresses must answer from the address a
// request was sent to: an answer from another one is dropped by the NAT in
// front of the device, which expects it from where its request went. So the
// socket reports each request's destination (IP_PKTINFO) and the answer
// leaves with it as its source.
namespace {

struct DiscoveryPacket {
  std::size_t n = 0;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  std::optional<in_pktinfo> to4;
  std::optional<in6_pktinfo> to6;
};

void ask_for_destinations(int fd, bool v6) {
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
}

// -1 with errno when nothing was read.
ssize_t receive_with_destination(int fd, std::span<std::uint8_t> buf, DiscoveryPacket& p) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) std::array<char, 256> control;
  msghdr msg{};
  msg.msg_name = &p.from;
  msg.msg_namelen = sizeof p.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) return n;
  p.n = static_cast<std::size_t>(n);
  p.from_len = msg.msg_namelen;
  p.to4.reset();
  p.to6.reset();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      p.to4 = info;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      p.to6 = info;
    }
  }
  return n;
}

void send_from_destination(int fd, std::span<const std::uint8_t> data, const DiscoveryPacket& p) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) std::array<char, 256> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&p.from);
  msg.msg_namelen = p.from_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (p.to4 || p.to6) {
    msg.msg_control = control.data();
    msg.msg_controllen = p.to4 ? CMSG_SPACE(sizeof(in_pktinfo)) : CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (p.to4) {
      in_pktinfo info{};
      info.ipi_spec_dst = p.to4->ipi_addr;
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
      in6_pktinfo info{};
      info.ipi6_addr = p.to6->ipi6_addr;
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  sendmsg(fd, &msg, MSG_DONTWAIT);  // a full socket loses it, as UDP may
}

}  // namespace

Task<void> ServerState::discovery_loop() {
  std::array<std::uint8_t, 256> buf;
  DiscoveryPacket packet;
  const int fd = discovery->native_handle();
  ask_for_destinations(fd, discovery->local_endpoint().address().is_v6());
  for (;;) {
    auto [ec] = co_await discovery->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || stopping) {
      if (stopping) co_return;
      finish_supervision(fail(Error::from_errno(ec.value(), "receiving address discovery")));
      co_return;
    }
    for (;;) {
      if (receive_with_destination(fd, buf, packet) < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        // ICMP errors of earlier answers surface here on Linux.
        if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EMSGSIZE || e == EINTR) continue;
        finish_supervision(fail(Error::from_errno(e, "receiving address discovery")));
        co_return;
      }
      const auto request = parse_discovery_request(std::span(buf.data(), packet.n));
      if (!request) continue;
      std::shared_ptr<Device> device;
      {
        std::shared_lock lock(table_mu);
        if (auto it = tokens.find(request->token); it != tokens.end()) device = it->second.lock();
      }
      if (!device || !device->allow_discovery(config.limits.discovery_answers_per_sec)) continue;
      const auto seen = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&packet.from), packet.from_len);
      const auto answer = make_discovery_answer(device->token, request->transaction, seen.unmapped());
      send_from_destination(fd, answer, packet);
    }
  }
}

Result<std::shared_ptr<RelayServer>> RelayServer::start(const asio::any_io_executor& executor,
                                                         RelayServerConfig config) {
  auto s = std::make_shared<ServerState>(executor, std::move(config));
  auto& cfg = s->config;
  if (auto r = bind_socket<tcp::acceptor, tcp::endpoint>(s->http, cfg.http_bind, true); !r) return fail(r.error());
  s->http_addr = from_asio(s->http.local_endpoint());
  if (cfg.tls) {
    if (!cfg.tls->certificates) return fail("the HTTPS listener has no certificate source");
    s->https.emplace(s->strand);
    if (auto r = bind_socket<tcp::acceptor, tcp::endpoint>(*s->https, cfg.tls->https_bind, true); !r)
      return fail(r.error());
    s->https_addr = from_asio(s->https->local_endpoint());
  }
  if (cfg.discovery_bind) {
    s->discovery.emplace(s->strand);
    if (auto r = bind_socket<udp::socket, udp::endpoint>(*s->discovery, *cfg.discovery_bind, false); !r)
      return fail(r.error());
    s->discovery->non_blocking(true);
    s->discovery_addr = from_asio(s->discovery->local_endpoint());
  }
  s->spawn(s->strand, s->accept_loop(s->http, false));
  if (s->https) {
    s->spawn(s->strand, s->accept_loop(*s->https, true));
    s->spawn(asio::make_strand(s->ex), s->hand_out_turns());
  }
  if (s->discovery) s->spawn(s->strand, s->discovery_loop());
  server_log().info("relay serving HTTP on {}{}{}", s->http_addr.text(),
                    s->https_addr ? ", HTTPS on " + s->https_addr->text() : std::string(),
                    s->discovery_addr ? ", address discovery on UDP " + s->discovery_addr->text() : std::string());
  return std::shared_ptr<RelayServer>(new RelayServer(std::move(s)));
}

RelayServer::~RelayServer() {
  // A server dropped without stop() still lets its tasks end.
  if (!state_->stopping.exchange(true)) {
    state_->turns_waited.notify_all();
    asio::post(state_->strand, [s = state_] {
      boost::system::error_code ec;
      s->http.close(ec);
      if (s->https) s->https->close(ec);
      if (s->discovery) s->discovery->close(ec);
      std::lock_guard lock(s->conns_mu);
      for (auto& [id, c] : s->conns) {
        asio::post(c.first, [control = c.second] {
          if (control->close_now) control->close_now();
        });
      }
    });
  }
}

SocketAddr RelayServer::http_addr() const { return state_->http_addr; }
std::optional<SocketAddr> RelayServer::https_addr() const { return state_->https_addr; }
std::optional<SocketAddr> RelayServer::discovery_addr() const { return state_->discovery_addr; }

Task<Result<void>> RelayServer::supervised() {
  auto s = state_;
  for (;;) {
    const auto seen = s->supervision_changed.epoch();
    std::optional<Result<void>> done;
    {
      std::lock_guard lock(s->supervision_mu);
      done = s->supervision;
    }
    if (done) co_return std::move(*done);
    co_await s->supervision_changed.wait(seen);
  }
}

Task<Result<void>> RelayServer::stop() {
  auto s = state_;
  s->stopping = true;
  s->turns_waited.notify_all();
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice, which dropped one reference too many to the state.
  auto close_listeners = [s]() -> Task<void> {
    boost::system::error_code ec;
    s->http.close(ec);
    if (s->https) s->https->close(ec);
    if (s->discovery) s->discovery->close(ec);
    co_return;
  };
  // Not bound to the caller's cancellation: closing never waits, a stop
  // whose caller is cancelled meanwhile still closes the listeners, and a
  // caller's slot handed to co_spawn can be used after the caller has let
  // go of it.
  auto alone = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::co_spawn(s->strand, std::move(close_listeners), alone);
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<ConnControl>>> conns;
  {
    std::lock_guard lock(s->conns_mu);
    for (auto& [id, c] : s->conns) conns.push_back(c);
  }
  for (auto& entry : conns) {
    // A named copy: clang 14 cannot capture structured bindings.
    auto control = entry.second;
    asio::post(entry.first, [control] {
      if (control->close_now) control->close_now();
    });
  }
  for (;;) {
    const auto seen = s->tasks_changed.epoch();
    if (s->tasks == 0) break;
    co_await s->tasks_changed.wait(seen);
  }
  s->finish_supervision({});
  co_return Result<void>{};
}

RelayServerStats RelayServer::stats() const {
  RelayServerStats out;
  out.devices = state_->device_count();
  out.pending = state_->pending;
  out.datagrams_forwarded = state_->forwarded;
  out.bytes_forwarded = state_->forwarded_bytes;
  out.datagrams_dropped = state_->dropped;
  out.devices_refused = state_->refused;
  out.devices_admitted = state_->admitted;
  return out;
}

}  // namespace quorvel::p2p::relay
