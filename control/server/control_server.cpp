/*
 * Keeps the control server's shared state and serves its connections. A connection passes accept
 * in order: the store says whether the peer is a device, a stranger's address pays from its
 * budget, admit_connection takes a place, and then a loop starts one task per request stream. The
 * limiters take the current time as an argument and refill their buckets only when asked, so no
 * timer runs for them. The live tables each guard themselves with a mutex and hand out copies. The
 * announce functions update the cached rows first, then send the notice and wake the watches.
 */
#include "control/server/control_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <limits>
#include <random>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "control/server/request_stream.hpp"
#include "control/server/rows_cache.hpp"
#include "control/server/watch_wakes.hpp"
#include "control/store/devices.hpp"
#include "control/store/server_start.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

std::uint64_t random_u64() {
  static thread_local std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// The shifts bring high bits down, since a multiplication carries changes only upward. Overflow
// wraps, as unsigned arithmetic defines.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

double seconds_between(SteadyTime from, SteadyTime to) {
  // A time that is not later counts as no time, so a refill can never take tokens away.
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The seed is drawn once per hasher and copied with it; a map needs it unchanged for as long as it
// holds keys.
KeyHash::KeyHash() : seed(random_u64()) {}

std::size_t KeyHash::operator()(const EndpointId& key) const noexcept {
  std::uint64_t h = seed;
  // Reads whole 8-byte words, so the key size must be a multiple of 8; 32 bytes take four rounds.
  // Feeding h into each round makes the order of the words count.
  for (std::size_t i = 0; i < key.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    h = mix(h ^ word);
  }
  return static_cast<std::size_t>(h);
}

// ---- rate limits ---------------------------------------------------------------

Limiter::Limiter(Rate device, Rate strangers) : device_(device), strangers_(strangers) {}

bool Limiter::allow(const EndpointId& key, bool is_device, SteadyTime now) {
  std::lock_guard lock(mutex_);
  // Computes the level a bucket has by now without storing it. At 0.2 tokens a second, 0.5 tokens
  // become 1.1 after 3 seconds: one call passes and leaves 0.1.
  auto refilled = [&](const Bucket& b, const Rate& rate) {
    return std::min(rate.burst, b.tokens + rate.per_sec * seconds_between(b.at, now));
  };
  if (table_.size() > 1023) {
    // A full bucket equals the one a new key starts with, so dropping it changes no later answer.
    // Buckets still refilling stay, and the table can grow past 1024 with them.
    std::erase_if(table_, [&](const auto& entry) { return refilled(entry.second, device_) >= device_.burst; });
  }
  Bucket bucket{device_.burst, now};
  if (auto it = table_.find(key); it != table_.end()) bucket = it->second;
  const double tokens = refilled(bucket, device_);
  // Refused before anything is written: the old level and time stay, so refused calls do not delay
  // the refill. It also comes before the shared bucket, so a key without tokens cannot drain what
  // all strangers share.
  if (tokens < 1) return false;
  if (!is_device) {
    Bucket shared = shared_.value_or(Bucket{strangers_.burst, now});
    shared.tokens = refilled(shared, strangers_);
    shared.at = now;
    if (shared.tokens < 1) {
      // The shared refill is saved, but the key's own bucket is not charged for a call that the
      // shared one refused.
      shared_ = shared;
      return false;
    }
    shared.tokens -= 1;
    shared_ = shared;
  }
  table_[key] = Bucket{tokens - 1, now};
  return true;
}

std::size_t Limiter::keys() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

// Each limiter gets its burst and tokens per second, first for one key, then for the bucket
// strangers share. For offers, 0.05 a second means one token back every 20 seconds.
Limits::Limits()
    : joins({10, 0.2}, {200, 10}),
      ticketed_joins({10, 0.2}, {200, 10}),
      sign_ins({5, 0.05}, {30, 0.5}),
      offers({20, 0.05}, {20, 0.05}),
      emails({5, 0.001}, {50, 0.02}),
      halves(std::make_shared<Limiter>(Rate{60, 0.5}, Rate{60, 0.5})),
      waiting(std::make_shared<Semaphore>(64)),
      connections(std::make_shared<ConnectionTable>()) {}

// ---- admission -------------------------------------------------------------------

Admission::Admission(Admission&& other) noexcept
    : table_(std::move(other.table_)),
      peer_(other.peer_),
      stranger_(std::exchange(other.stranger_, false)),
      place_(std::exchange(other.place_, 0)) {}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first, or it would stay counted after its ticket is
    // overwritten. The moved-from ticket has no table left, so its own release does nothing.
    release();
    table_ = std::move(other.table_);
    peer_ = other.peer_;
    stranger_ = std::exchange(other.stranger_, false);
    place_ = std::exchange(other.place_, 0);
  }
  return *this;
}

Admission::~Admission() { release(); }

// Lowers only the strangers' total. The count per peer stays until release, and no device place is
// taken. Clearing stranger_ makes a second call do nothing.
void Admission::count_as_device() {
  if (!table_ || !stranger_) return;
  std::lock_guard lock(table_->mutex);
  if (table_->strangers > 0) --table_->strangers;
  stranger_ = false;
}

void Admission::release() {
  if (!table_) return;
  // A nonzero place means the connection was admitted as a device and was never in the stranger
  // counts, so those are left alone.
  if (place_ != 0) {
    table_->devices.give_back(std::exchange(place_, 0));
    table_.reset();
    return;
  }
  // Must run before the block below: it locks the same mutex, which is not recursive.
  count_as_device();
  {
    std::lock_guard lock(table_->mutex);
    if (auto it = table_->per_peer.find(peer_); it != table_->per_peer.end()) {
      // A peer leaves the map with its last connection, so the map holds only peers with
      // connections open.
      if (--it->second == 0) table_->per_peer.erase(it);
    }
  }
  table_.reset();
}

std::optional<Admission> admit_connection(Limits& limits, const EndpointId& peer, bool is_device,
                                          std::weak_ptr<p2p::Connection> conn, PlaceHolder holder) {
  auto& table = *limits.connections;
  std::optional<Admission> admission;
  if (is_device) {
    auto taken = table.devices.take(peer, std::move(conn), holder);
    if (!taken) return std::nullopt;
    // The new connection took this one's place, so the older connection is closed.
    if (taken->displaced) taken->displaced->close(too_many_connections_code, too_many_connections);
    admission.emplace();
    admission->place_ = taken->place;
  } else {
    // Check and count happen under one lock, so two connections arriving together cannot both take
    // the last place.
    std::lock_guard lock(table.mutex);
    std::uint64_t open = 0;
    // Looks up without inserting, so a refused peer leaves no entry with a zero count.
    if (auto it = table.per_peer.find(peer); it != table.per_peer.end()) open = it->second;
    if (open >= max_stranger_connections || table.strangers >= max_all_stranger_connections) return std::nullopt;
    ++table.strangers;
    ++table.per_peer[peer];
    admission.emplace();
    admission->stranger_ = true;
  }
  admission->table_ = limits.connections;
  admission->peer_ = peer;
  return admission;
}

std::optional<SourceKey> source_key(std::string_view address) {
  std::string host(address);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  // Cuts an IPv6 zone, as in "fe80::1%eth0", which inet_pton would not parse.
  if (const auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  SourceKey key;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    key.v4 = true;
    // The other four bytes stay zero, so the same address always gives an equal key; v4 keeps it
    // apart from an IPv6 prefix with the same bytes.
    std::memcpy(key.bytes.data(), &v4, 4);
    return key;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v6);
    // An IPv4 peer seen through an IPv6 socket is that IPv4 address.
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, mapped, 12) == 0) {
      key.v4 = true;
      std::memcpy(key.bytes.data(), b + 12, 4);
      return key;
    }
    // Addresses with the same first 64 bits share a budget: 2001:db8::1 and 2001:db8::2 give one
    // key.
    std::memcpy(key.bytes.data(), b, 8);
    return key;
  }
  return std::nullopt;
}

bool check_stranger_address(Limits& limits, const SourceKey& key, SteadyTime now) {
  auto& ips = limits.stranger_ips;
  std::lock_guard lock(ips.mutex);
  auto level_of = [&](const StrangerIps::Bucket& b) {
    return std::min(stranger_ip_burst, b.level + stranger_ip_per_sec * seconds_between(b.at, now));
  };
  if (ips.table.size() >= stranger_ip_prune_at) {
    // Full buckets can go, as an unknown address starts full anyway.
    std::erase_if(ips.table, [&](const auto& entry) { return level_of(entry.second) >= stranger_ip_burst; });
  }
  double level = stranger_ip_burst;
  if (auto it = ips.table.find(key); it != ips.table.end()) level = level_of(it->second);
  // A new address passes 60 times at one instant and is refused the 61st time; half a second later
  // one more passes. A refusal writes nothing, so the refill runs on.
  if (level < 1) return false;
  ips.table[key] = StrangerIps::Bucket{level - 1, now};
  return true;
}

// ---- live tables -----------------------------------------------------------------

std::uint64_t CountTable::add(const EndpointId& id) {
  std::lock_guard lock(mutex_);
  return ++table_[id];
}

bool CountTable::remove(const EndpointId& id) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(id);
  if (it == table_.end()) return false;
  // True comes only with the last removal: from a count of 2, the first call returns false and the
  // second true. An unknown id also returns false.
  if (--it->second > 0) return false;
  table_.erase(it);
  return true;
}

std::uint64_t CountTable::count(const EndpointId& id) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(id);
  return it == table_.end() ? 0 : it->second;
}

std::size_t CountTable::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

bool AddrTable::set(const EndpointId& id, proto::DeviceAddrs addrs) {
  std::lock_guard lock(mutex_);
  table_[id] = std::move(addrs);
  // Stays true on every later set while the table is this large, until looked() moves the
  // threshold.
  return table_.size() >= look_at_;
}

std::vector<EndpointId> AddrTable::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<EndpointId> out;
  out.reserve(table_.size());
  for (const auto& [id, addrs] : table_) out.push_back(id);
  return out;
}

std::size_t AddrTable::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

void AddrTable::looked() {
  std::lock_guard lock(mutex_);
  // Call it after the erasing, as it counts what is left: 100 entries put the next look at 200, 10
  // entries at 64.
  look_at_ = std::max(addresses_first_look, 2 * table_.size());
}

void AddrTable::erase(const EndpointId& id) {
  std::lock_guard lock(mutex_);
  table_.erase(id);
}

std::optional<proto::DeviceAddrs> AddrTable::get(const EndpointId& id) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

void Asks::ask(std::optional<proto::OtherEnd> other) {
  {
    std::lock_guard lock(mutex);
    // A waiting "every connection" already covers any end, so nothing is added to it.
    const bool every = std::find(waiting.begin(), waiting.end(), std::nullopt) != waiting.end();
    if (!every) {
      const bool there = std::find(waiting.begin(), waiting.end(), other) != waiting.end();
      // With 16 ends waiting, asking again for one of them changes nothing; a 17th different end
      // turns the set into "every connection".
      if (other && (there || waiting.size() < max_asked_ends)) {
        if (!there) waiting.push_back(std::move(other));
      } else {
        waiting.assign(1, std::nullopt);
      }
    }
  }
  // Notifies after the lock is released, so the woken stream does not run into a mutex still held
  // here.
  wake.notify_all();
}

std::vector<std::optional<proto::OtherEnd>> Asks::take() {
  std::lock_guard lock(mutex);
  // Reads and empties in one step under the lock: an ask lands either in this batch or in the
  // next, never in neither.
  return std::exchange(waiting, {});
}

Streams::Streams(std::uint64_t first) : next_(first) {}

std::shared_ptr<Stream> Streams::open(const EndpointId& device, std::string network,
                                      std::weak_ptr<p2p::Connection> connection) {
  auto stream = std::make_shared<Stream>();
  stream->device = device;
  stream->network = std::move(network);
  stream->connection = std::move(connection);
  // The stream is filled in before it is listed, so of_device never returns one half set up.
  // Number and listing share the lock, which keeps a device's streams in number order.
  std::lock_guard lock(mutex_);
  stream->id = next_++;
  open_[device].push_back(stream);
  return stream;
}

void Streams::close(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(stream->device);
  if (it == open_.end()) return;
  // Closing a stream that is no longer listed does nothing.
  std::erase(it->second, stream);
  if (it->second.empty()) open_.erase(it);
}

std::vector<std::shared_ptr<Stream>> Streams::of_device(const EndpointId& device) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(device);
  if (it == open_.end()) return {};
  // The copy shares ownership, so the streams stay valid for the caller even if they are closed
  // meanwhile.
  return it->second;
}

// ---- the state ---------------------------------------------------------------------

namespace {

std::uint64_t first_stream_number(std::uint64_t now_ms) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // A start 1 ms later begins 1000 numbers higher, so numbers keep rising across restarts while
  // the clock does not go back and fewer than 1000 streams open per millisecond on average. A
  // product too large becomes the maximum instead of wrapping to a low number.
  return now_ms > max / 1000 ? max : now_ms * 1000;
}

}  // namespace

Inner::Inner(std::unique_ptr<store::Store> s, Clock& c)
    : store(std::move(s)),
      clock(&c),
      changes(broadcast_depth),
      halves(broadcast_depth),
      streams(first_stream_number(c.now_ms())),
      deadlines(c) {}

ControlServer new_control_server(std::unique_ptr<store::Store> store, Clock& clock) {
  // Start-up only: no watch runs yet, and none of the halves' reporters is
  // still connected.
  {
    auto locked = store->lock();
    auto closed = store::store_close_control_halves(locked);
    if (!closed) {
      log().warn("marking halves unknown: {}", closed.error().display());
    } else {
      const auto now = std::min<std::uint64_t>(clock.now_ms(), std::numeric_limits<std::int64_t>::max());
      // Tried only once the closing above succeeded. Either failure is logged and the server still
      // starts.
      auto marked = store::store_mark_open_halves_unknown(locked, now);
      if (!marked) log().warn("marking halves unknown: {}", marked.error().display());
    }
  }
  return ControlServer(std::make_shared<Inner>(std::move(store), clock));
}

store::StoreResult<ControlServer> open_control_server(const std::filesystem::path& database, Clock& clock) {
  auto store = store::store_open(database);
  if (!store) return unexpected<store::StoreError>(std::move(store).error());
  return new_control_server(std::move(*store), clock);
}

bool device_exists(const ControlServer& server, const EndpointId& id) {
  auto locked = server.lock_store();
  auto device = store::store_get_device(locked, id);
  // The outer result is the read, the inner optional the row; both must be there. In accept, a
  // failed read therefore treats the peer as a stranger.
  return device && device->has_value();
}

namespace {

// The notice goes into the ring before the control watches it concerns wake
// to read it.
void send_change(const ControlServer& server, NetworkChange change) {
  server.inner().changes.send(change);
  server.part<WatchWakes>()->wake(change);
}

}  // namespace

void announce_change(const ControlServer& server, std::string_view network) {
  // Comes before the notice, so a watch woken by it reads after this step.
  next_generation(server, network);
  send_change(server, NetworkChange{std::string(network), std::nullopt, std::nullopt});
}

void announce_join(const ControlServer& server, std::string_view network, Joined joined) {
  next_generation(server, network);
  send_change(server, NetworkChange{std::string(network), std::nullopt, joined});
}

void announce_device_change(const ControlServer& server, std::string_view network, const EndpointId& id) {
  // Touches this device's row only, where the other two announcements move the whole network on.
  device_row_changed(server, network, id);
  send_change(server, NetworkChange{std::string(network), id, std::nullopt});
}

// ---- serving one connection ----------------------------------------------------------

inline constexpr std::size_t request_slots = 16;
inline constexpr auto stranger_idle_limit = std::chrono::seconds(60);

Task<void> ControlServer::accept(std::shared_ptr<p2p::Connection> conn) {
  const EndpointId peer = conn->remote_id();
  const bool is_device = device_exists(*this, peer);
  if (!is_device) {
    for (const auto& path : conn->paths()) {
      // Only the first direct path with a readable IP address is charged, so a connection with
      // several paths pays once.
      if (path.kind != p2p::PathKind::direct) continue;
      auto key = source_key(path.remote);
      if (!key) continue;
      if (!check_stranger_address(limits(), *key, clock().steady_now())) {
        conn->close(too_many_connections_code, too_many_connections);
        co_return;
      }
      break;
    }
  }
  // Lives as long as this coroutine, so every way out below gives the place back.
  auto admission = admit_connection(limits(), peer, is_device, conn);
  if (!admission) {
    conn->close(too_many_connections_code, too_many_connections);
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  Semaphore slots(request_slots);
  for (;;) {
    // The slot is taken before the stream: with 16 requests running, no further stream is accepted
    // until a slot is free.
    auto slot = co_await slots.acquire();
    if (!slot) break;
    Result<p2p::QuicBiStream> stream = fail("no stream");
    if (admission->counts_as_stranger()) {
      auto next = conn->accept_bi_stream();
      auto waited = co_await with_timeout(clock(), stranger_idle_limit, std::move(next));
      // Only a timeout on a connection still open is handled here; other errors reach the check
      // below and end the loop.
      if (!waited && waited.error().kind() == ErrorKind::timed_out && !conn->close_reason()) {
        // The peer may have been enrolled since it connected. It then stops counting as a stranger
        // and waits without the idle limit.
        if (device_exists(*this, peer)) {
          admission->count_as_device();
          continue;
        }
        // The loop holds the 16th slot: 15 free means no request runs.
        if (slots.available() >= request_slots - 1) {
          conn->close(idle_code, idle_reason);
          break;
        }
        // A request is still running, so the stranger gets another full wait.
        continue;
      }
      stream = std::move(waited);
    } else {
      stream = co_await conn->accept_bi_stream();
    }
    if (!stream) break;
    // The task gets its own handle, which keeps the shared state alive even if this coroutine ends
    // first.
    auto self = *this;
    auto send = std::unique_ptr<SendStream>(std::move(stream->send));
    auto recv = std::unique_ptr<RecvStream>(std::move(stream->recv));
    auto task =
        control_stream_task(std::move(self), std::move(*slot), peer, conn, std::move(send), std::move(recv));
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  }
}

}  // namespace quorvel::server
