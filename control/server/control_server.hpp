#pragma once
// The control server's shared state. Every service of the control server
// (quorvel/control/4 and the services beside it) holds a ControlServer: a
// cheap, copyable handle to the one Inner of the process.
//
// Each field of Inner synchronises itself (its own mutex, a broadcast ring, a
// cell set once); no path holds two of those locks at once, and none is held
// across a wait. The store has its own lock: store().lock() for each store
// step, released before the caller logs, audits or announces.
//
// Admission of a connection (every service):
//   is the peer an enrolled device?   device_exists(server, id)
//   a peer that is no device          check_stranger_address(limits, address, now)
//                                     (quorvel/control/4 only)
//   all peers                         admit_connection(limits, id, is_device, conn)
//   refusal                           close with 429 "too many connections"
//
// Services that need state of their own in the server (sign-in codes,
// website consoles, the HTTP client) keep it in a typed part: server.part<T>()
// makes one T on first use and gives every caller the same one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/deadline_list.hpp"
#include "base/error.hpp"
#include "base/notifier.hpp"
#include "base/semaphore.hpp"
#include "base/stream.hpp"
#include "control/server/broadcast.hpp"
#include "control/server/device_places.hpp"
#include "control/store/store.hpp"
#include "p2p/router.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

using proto::EndpointId;

inline constexpr std::string_view control_protocol = "quorvel/control/4";
inline constexpr std::string_view too_many_connections = "too many connections";
inline constexpr std::uint64_t too_many_connections_code = 429;
inline constexpr std::uint64_t idle_code = 408;
inline constexpr std::string_view idle_reason = "idle";
// The depth of the change and halves broadcasts.
inline constexpr std::size_t broadcast_depth = 256;

// A hash of 32-byte keys with a seed of its own per table, so that peers who
// choose their keys cannot aim at one bucket.
struct KeyHash {
  KeyHash();
  std::size_t operator()(const EndpointId& key) const noexcept;
  std::uint64_t seed;
};

template <class V>
using KeyMap = std::unordered_map<EndpointId, V, KeyHash>;

// ---- rate limits ---------------------------------------------------------------

struct Rate {
  double burst = 0;
  double per_sec = 0;
};

// Token buckets per 32-byte key, and one bucket shared by every caller that
// is not an enrolled device.
class Limiter {
 public:
  Limiter(Rate device, Rate strangers);
  // True when the caller may go on; takes a token from the key's bucket (and
  // from the shared one for a caller that is no enrolled device).
  bool allow(const EndpointId& key, bool is_device, SteadyTime now);
  std::size_t keys() const;

 private:
  struct Bucket {
    double tokens = 0;
    SteadyTime at{};
  };
  Rate device_;
  Rate strangers_;
  mutable std::mutex mutex_;
  std::optional<Bucket> shared_;
  KeyMap<Bucket> table_;
};

inline bool limiter_allow(Limiter& limiter, const EndpointId& key, bool is_device, SteadyTime now) {
  return limiter.allow(key, is_device, now);
}

// The open admitted connections: of enrolled devices, their places; of
// other peers, the count per peer and of all of them together.
struct ConnectionTable {
  explicit ConnectionTable(DevicePlaceLimits places = {}) : devices(places) {}
  std::mutex mutex;
  KeyMap<std::uint64_t> per_peer;
  std::uint64_t strangers = 0;
  DevicePlaces devices;
};

inline constexpr std::uint64_t max_stranger_connections = 4;
inline constexpr std::uint64_t max_all_stranger_connections = 256;

// A source address as the per-address budget keys it: an IPv4 address whole,
// an IPv6 address by its first 64 bits.
struct SourceKey {
  std::array<std::uint8_t, 8> bytes{};
  bool v4 = false;
  bool operator==(const SourceKey&) const = default;
  bool operator<(const SourceKey& o) const {
    return v4 != o.v4 ? v4 < o.v4 : bytes < o.bytes;
  }
};
// From an address text such as "192.0.2.1:4433", "[2001:db8::1]:4433" or a
// bare address; nothing when it names no IP address (a relay's URL).
std::optional<SourceKey> source_key(std::string_view address);

struct StrangerIps {
  struct Bucket {
    double level = 0;
    SteadyTime at{};
  };
  std::mutex mutex;
  std::map<SourceKey, Bucket> table;
};

inline constexpr double stranger_ip_burst = 60;
inline constexpr double stranger_ip_per_sec = 2;
inline constexpr std::size_t stranger_ip_prune_at = 1024;

struct Limits {
  Limits();
  Limiter joins;
  Limiter ticketed_joins;
  Limiter sign_ins;
  Limiter offers;
  Limiter emails;
  std::shared_ptr<Limiter> halves;
  // Sign-ins of strangers waiting in a flow; none free: refused at once.
  std::shared_ptr<Semaphore> waiting;
  std::shared_ptr<ConnectionTable> connections;
  StrangerIps stranger_ips;
};

// The ticket of one admitted connection; it gives its place back when it
// is destroyed.
class Admission {
 public:
  Admission() = default;
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

  // Whether it still counts among the connections of peers that are no devices.
  bool counts_as_stranger() const { return stranger_; }
  const EndpointId& peer() const { return peer_; }
  // The connection stops counting toward the strangers' total.
  void count_as_device();
  void release();

 private:
  friend std::optional<Admission> admit_connection(Limits& limits, const EndpointId& peer, bool is_device,
                                                   std::weak_ptr<p2p::Connection> conn, PlaceHolder holder);
  std::shared_ptr<ConnectionTable> table_;
  EndpointId peer_{};
  bool stranger_ = false;
  std::uint64_t place_ = 0;  // a device's place; 0 for other peers
};

// Nothing: refused (too many connections). An enrolled device's connection
// takes a place (device_places.hpp); one whose place it took from another
// device is closed here with 429 "too many connections".
std::optional<Admission> admit_connection(Limits& limits, const EndpointId& peer, bool is_device,
                                          std::weak_ptr<p2p::Connection> conn = {},
                                          PlaceHolder holder = PlaceHolder::device);
inline void count_as_device(Admission& admission) { admission.count_as_device(); }
// True: admitted, and the address's bucket gave a token.
bool check_stranger_address(Limits& limits, const SourceKey& key, SteadyTime now);

// ---- live tables ---------------------------------------------------------------

// A map from endpoint id to a count, behind its own lock.
class CountTable {
 public:
  // The count after adding one.
  std::uint64_t add(const EndpointId& id);
  // Lowers the count; the key leaves the table at 0. True when it did.
  bool remove(const EndpointId& id);
  std::uint64_t count(const EndpointId& id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  KeyMap<std::uint64_t> table_;
};

// The addresses each device last reported on its watch. A device leaves the
// network in many ways (an admin's removal, its person's, the signed rules)
// and none of them tells the table: once it has grown to twice its size
// after the last look (and to 64 at least), set() says it is time to drop
// the addresses of devices that are no longer enrolled.
inline constexpr std::size_t addresses_first_look = 64;
class AddrTable {
 public:
  // True when the table should be looked through (see above).
  bool set(const EndpointId& id, proto::DeviceAddrs addrs);
  void erase(const EndpointId& id);
  std::optional<proto::DeviceAddrs> get(const EndpointId& id) const;
  std::vector<EndpointId> ids() const;
  std::size_t size() const;
  // After a look: the next one once the table has doubled.
  void looked();

 private:
  mutable std::mutex mutex_;
  KeyMap<proto::DeviceAddrs> table_;
  std::size_t look_at_ = addresses_first_look;
};

// Report requests waiting for one watch stream: each an optional other end
// (none: every connection of the device). The set holds at most 16 single
// ends; an ask beyond that, or one about every connection, replaces the set
// by "every connection", which then stays until the stream takes it.
inline constexpr std::size_t max_asked_ends = 16;
struct Asks {
  std::mutex mutex;
  std::vector<std::optional<proto::OtherEnd>> waiting;
  Notifier wake;
  // Adds `other` as above, and wakes the stream.
  void ask(std::optional<proto::OtherEnd> other);
  std::vector<std::optional<proto::OtherEnd>> take();
};

// One open watch stream of a device.
struct Stream {
  std::uint64_t id = 0;
  EndpointId device{};
  std::string network;
  std::weak_ptr<p2p::Connection> connection;  // the one it runs on
  std::atomic<bool> sent_half{false};
  Asks asks;
};

class Streams {
 public:
  explicit Streams(std::uint64_t first);
  // Registers a new stream under the device; the stream takes the next number.
  std::shared_ptr<Stream> open(const EndpointId& device, std::string network,
                               std::weak_ptr<p2p::Connection> connection = {});
  void close(const std::shared_ptr<Stream>& stream);
  std::vector<std::shared_ptr<Stream>> of_device(const EndpointId& device) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_;
  KeyMap<std::vector<std::shared_ptr<Stream>>> open_;
};

// A half of a connection as a device reported it (cleaned), for live map watches.
struct HalfReport {
  EndpointId device{};
  proto::Half half;
};

// A value set once (the endpoint after start-up has bound it).
template <class T>
class Once {
 public:
  // False when it was set before (the first value stays).
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// ---- the state ------------------------------------------------------------------

// A notice to the watches: the state of `network` changed. With `device`,
// only that device's own row, its live presence or its addresses changed:
// a watch whose answer cannot show that device need not look again.
// With `joined`, a device came into the network and nothing else changed.
struct Joined {
  EndpointId id{};
  // Whether a machine's view can hold it: only an active client, or any
  // device where signed rules decide whom a machine sees.
  bool machines_may_see = true;
};
struct NetworkChange {
  std::string network;
  std::optional<EndpointId> device;
  std::optional<Joined> joined;
};

struct Inner {
  Inner(std::unique_ptr<store::Store> store, Clock& clock);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  std::unique_ptr<store::Store> store;
  Clock* clock;
  CountTable presence;  // live watch streams per device
  CountTable serving;   // consulted while a connection-map watch loads its state
  AddrTable addrs;
  Broadcast<NetworkChange> changes;
  Once<std::shared_ptr<p2p::Endpoint>> endpoint;
  Limits limits;
  std::mutex recovering_mutex;
  KeyMap<std::pair<EndpointId, EndpointId>> recovering;
  std::mutex lost_mutex;
  std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::uint64_t, std::uint64_t>> lost;
  Broadcast<HalfReport> halves;  // connection halves that devices report
  Streams streams;
  DeadlineList deadlines;  // the watches' waits with a time limit, on `clock`

  // The typed part of the state that a service keeps here (see above).
  template <class T>
  std::shared_ptr<T> part() {
    std::lock_guard lock(parts_mutex_);
    auto& slot = parts_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  std::mutex parts_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> parts_;
};

// The handle every service holds, and the protocol handler of
// quorvel/control/4: router.add(control_protocol, std::make_shared<ControlServer>(server)).
class ControlServer : public p2p::ProtocolHandler {
 public:
  explicit ControlServer(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  Inner& inner() const { return *inner_; }
  const std::shared_ptr<Inner>& shared() const { return inner_; }
  store::Store& store() const { return *inner_->store; }
  store::LockedStore lock_store() const { return inner_->store->lock(); }
  Clock& clock() const { return *inner_->clock; }
  Limits& limits() const { return inner_->limits; }
  template <class T>
  std::shared_ptr<T> part() const {
    return inner_->template part<T>();
  }
  // Wall time in Unix milliseconds.
  std::uint64_t now_ms() const { return inner_->clock->now_ms(); }

  // Serves one connection of quorvel/control/4: admission, then one task per
  // request stream. Every outcome is handled inside.
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  std::shared_ptr<Inner> inner_;
};

// Builds the state around an open store: the stored halves of connections
// that were open before the start are closed or marked of unknown state.
ControlServer new_control_server(std::unique_ptr<store::Store> store, Clock& clock = real_clock());
// Opens the store with its files secured, then new_control_server.
store::StoreResult<ControlServer> open_control_server(const std::filesystem::path& database,
                                                      Clock& clock = real_clock());

// Whether the store knows a device with this id (any network, approved or
// waiting); a store failure counts as no.
bool device_exists(const ControlServer& server, const EndpointId& id);

// Sends the network's id to every watch, so that each rebuilds its state.
void announce_change(const ControlServer& server, std::string_view network);
// The same for a device that joined: a watch whose answer cannot show it
// (a machine's, for a device no machine sees) need not look again.
void announce_join(const ControlServer& server, std::string_view network, Joined joined);
// The same where what changed is one device's own row or its live presence
// and addresses (the watches then read that row alone again).
void announce_device_change(const ControlServer& server, std::string_view network, const EndpointId& id);

}  // namespace quorvel::server
