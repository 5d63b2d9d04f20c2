#include "mesh/halves.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <random>
#include <tuple>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "mesh/connection_half.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/socket_addr.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::mesh {

namespace {

// Names that tunnels and point-to-point links are usually given, for an
// interface whose kernel signals could not be read.
constexpr std::array<std::string_view, 6> tunnel_prefixes{"tun", "tap", "wg", "ppp", "ipsec", "vti"};
// The `uevent` line of the kernel's in-tree encrypted tunnel link.
constexpr std::string_view tunnel_link_devtype = "DEVTYPE=wireguard";
constexpr std::uint8_t first_kind = 0, changed_kind = 1, again_kind = 2, closed_kind = 3;

// The local address a datagram socket would use towards `remote`; none when
// there is no route. Nothing is sent.
std::optional<proto::IpAddr> local_address_towards(const p2p::SocketAddr& remote) {
  const p2p::SocketAddr to = remote.unmapped();
  const int fd = ::socket(to.sa()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<proto::IpAddr> out;
  if (::connect(fd, to.sa(), to.len()) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      out = p2p::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), len).ip();
    }
  }
  ::close(fd);
  return out;
}

// The interface a datagram towards an address of the internet would leave
// by: towards 192.0.2.1, or else 2001:db8::1 (documentation addresses;
// nothing is sent).
std::optional<std::string> internet_interface() {
  const std::vector<NetworkInterface> interfaces = network_interfaces();
  for (const char* probe : {"192.0.2.1:9", "[2001:db8::1]:9"}) {
    auto remote = p2p::SocketAddr::parse(probe);
    if (!remote) continue;
    auto local = local_address_towards(*remote);
    if (!local) continue;
    if (const NetworkInterface* nic = interface_of(interfaces, *local)) return nic->name;
  }
  return std::nullopt;
}

bool other_matches(const proto::OtherEnd& other, const std::optional<proto::OtherEnd>& asked) {
  if (!asked) return true;
  if (const auto* device = std::get_if<proto::other_end::Device>(&*asked)) {
    const auto* mine = std::get_if<proto::other_end::Device>(&other);
    return mine && mine->id == device->id;
  }
  return other.index() == asked->index();
}

bool marked(const proto::OtherEnd& other) { return std::holds_alternative<proto::other_end::Control>(other); }

// The ones in a netmask.
unsigned prefix_length(const sockaddr* mask) {
  unsigned bits = 0;
  auto count = [&](const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bits += static_cast<unsigned>(__builtin_popcount(b[i]));
  };
  if (mask->sa_family == AF_INET)
    count(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
  if (mask->sa_family == AF_INET6)
    count(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr), 16);
  return bits;
}

}  // namespace

Task<void> halves_loop(std::shared_ptr<HalvesRegistry> registry, std::weak_ptr<p2p::Connection> weak, std::uint64_t id,
                       proto::OtherEnd other, std::shared_ptr<HalvesRegistry::Record> record);
Task<void> halves_refresh(std::shared_ptr<HalvesRegistry> registry, std::uint64_t generation);

// ---- paths ----

std::vector<NetworkInterface> network_interfaces() {
  std::vector<NetworkInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NetworkInterface& n) { return n.name == a->ifa_name; });
    if (it == out.end()) it = out.insert(out.end(), NetworkInterface{a->ifa_name, {}, {}});
    if (a->ifa_flags & IFF_LOOPBACK) it->loopback = true;
    if (!a->ifa_addr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const proto::IpAddr address = p2p::SocketAddr::from_sockaddr(a->ifa_addr, len).ip();
    it->addresses.push_back(address);
    const unsigned width = family == AF_INET ? 32 : 128;
    const unsigned length = a->ifa_netmask ? std::min(prefix_length(a->ifa_netmask), width) : width;
    proto::Subnet network;
    network.address = proto::cut_address(address, length);
    network.length = static_cast<std::uint8_t>(length);
    it->networks.push_back(network);
  }
  ::freeifaddrs(list);
  return out;
}

InterfaceSignals interface_signals(std::string_view name, const std::filesystem::path& class_net) {
  InterfaceSignals out;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return out;
  const std::filesystem::path dir = class_net / std::string(name);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return out;
  out.read = true;
  out.tun_or_tap = std::filesystem::exists(dir / "tun_flags", ec);
  if (std::ifstream uevent(dir / "uevent"); uevent) {
    std::string line;
    while (std::getline(uevent, line))
      if (line == tunnel_link_devtype) out.tunnel_link = true;
  }
  if (std::ifstream flags(dir / "flags"); flags) {
    unsigned long bits = 0;
    if (flags >> std::hex >> bits) out.point_to_point = (bits & IFF_POINTOPOINT) != 0;
  }
  return out;
}

proto::LeavesBy interface_leaves_by(std::string_view name, const InterfaceSignals& signals) {
  if (name == proto::private_network_tunnel) return proto::LeavesBy::QuorvelExit;
  if (signals.tun_or_tap || signals.tunnel_link || signals.point_to_point) return proto::LeavesBy::ProbablyOtherVpn;
  if (!signals.read) {
    for (auto prefix : tunnel_prefixes)
      if (name.starts_with(prefix)) return proto::LeavesBy::ProbablyOtherVpn;
  }
  if (name.find("vpn") != std::string_view::npos) return proto::LeavesBy::ProbablyOtherVpn;
  return proto::LeavesBy::Network;
}

proto::LeavesBy interface_leaves_by(std::string_view name) {
  return interface_leaves_by(name, interface_signals(name));
}

const NetworkInterface* interface_of(std::span<const NetworkInterface> interfaces, const proto::IpAddr& local) {
  for (const NetworkInterface& n : interfaces)
    if (std::find(n.addresses.begin(), n.addresses.end(), local) != n.addresses.end()) return &n;
  return nullptr;
}

std::vector<ConnectionPath> connection_paths(const p2p::Connection& conn,
                                             std::span<const NetworkInterface> interfaces) {
  std::vector<ConnectionPath> out;
  for (const p2p::PathInfo& info : conn.paths()) {
    ConnectionPath path;
    path.description = info.remote;
    path.facts.relay = info.kind == p2p::PathKind::relay;
    path.facts.selected = info.selected;
    if (path.facts.relay) path.facts.relay_address = info.remote;
    const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(info.rtt.count(), 0));
    path.facts.rtt_secs = micros / 1'000'000;
    path.facts.rtt_nanos = static_cast<std::uint32_t>((micros % 1'000'000) * 1000);
    if (!path.facts.relay) {
      if (auto remote = p2p::SocketAddr::parse(info.remote)) {
        if (auto local = local_address_towards(*remote)) {
          if (const NetworkInterface* nic = interface_of(interfaces, *local)) {
            path.interface = nic->name;
            path.facts.leaves_by = interface_leaves_by(nic->name);
          }
        }
      }
    }
    out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end(), [](const ConnectionPath& a, const ConnectionPath& b) {
    return std::tuple(!a.facts.selected, a.facts.relay, a.description) <
           std::tuple(!b.facts.selected, b.facts.relay, b.description);
  });
  return out;
}

std::vector<ConnectionPath> connection_paths_now(const p2p::Connection& conn) {
  const std::vector<NetworkInterface> interfaces = network_interfaces();
  return connection_paths(conn, interfaces);
}

std::optional<proto::LeavesBy> internet_leaves_by() {
  auto name = internet_interface();
  if (!name) return std::nullopt;
  return interface_leaves_by(*name);
}

std::optional<proto::Adapter> internet_adapter() {
  auto name = internet_interface();
  if (!name) return std::nullopt;
  proto::Adapter adapter{*name, proto::AdapterKind::Network};
  switch (interface_leaves_by(*name)) {
    case proto::LeavesBy::QuorvelExit:
      adapter.kind = proto::AdapterKind::Quorvel;
      break;
    case proto::LeavesBy::ProbablyOtherVpn:
      adapter.kind = proto::AdapterKind::OtherVpn;
      break;
    default:
      break;
  }
  return adapter;
}

proto::Half half_of_connection(std::uint64_t connection, proto::OtherEnd other, const p2p::Connection& conn,
                               std::optional<proto::LeavesBy> internet) {
  std::vector<proto::PathFacts> facts;
  for (auto& path : connection_paths_now(conn)) facts.push_back(std::move(path.facts));
  const p2p::ConnectionStats stats = conn.stats();
  const proto::Traffic traffic{stats.bytes_sent, stats.bytes_received, stats.packets_sent, stats.packets_received};
  // The paths were sorted for people; the way is the path in use wherever it stands.
  return proto::half_from_paths(connection, std::move(other), facts, internet, conn.close_reason().has_value(),
                                traffic);
}

// ---- the registry ----

struct HalvesRegistry::Record {
  Notifier wake;
  std::mutex mutex;
  std::optional<proto::Half> recorded;
  std::optional<SteadyTime> recorded_at;
  // Set by report_again and new reporting periods: record the next sample.
  bool again = false;
};

HalvesRegistry::HalvesRegistry(boost::asio::any_io_executor executor, HalvesSettings settings, Clock& clock)
    : executor_(std::move(executor)), settings_(settings), clock_(clock) {
  pending_.limit = settings_.pending_limit;
  queue_.limit = settings_.report_limit;
  queue_.window_length = settings_.report_window;
  queue_.hold = settings_.report_hold;
}

HalvesRegistry::~HalvesRegistry() = default;

std::uint64_t HalvesRegistry::track(const std::shared_ptr<p2p::Connection>& conn, proto::OtherEnd other) {
  const std::uint64_t id = connection_map_hash(*conn);
  auto record = std::make_shared<Record>();
  {
    std::lock_guard lock(tracked_mutex_);
    if (tracked_.contains(id)) return id;
    tracked_.emplace(id, Entry{conn, other, record});
  }
  boost::asio::co_spawn(
      executor_,
      halves_loop(shared_from_this(), conn, id, std::move(other), std::move(record), conn->endpoint_closing()),
      boost::asio::detached);
  return id;
}

std::size_t HalvesRegistry::tracked() const {
  std::lock_guard lock(tracked_mutex_);
  return tracked_.size();
}

void HalvesRegistry::untrack(std::uint64_t id) {
  std::lock_guard lock(tracked_mutex_);
  tracked_.erase(id);
}

std::uint64_t HalvesRegistry::new_writer() {
  std::lock_guard lock(wishes_mutex_);
  return next_writer_++;
}

bool HalvesRegistry::set_wish(std::uint64_t writer, bool on) {
  std::optional<std::uint64_t> start;
  bool switched = false;
  {
    std::lock_guard lock(wishes_mutex_);
    wishes_[writer] = on;
    switched = update_reporting_locked(start);
  }
  // Spawned after the lock: a spawn may run the task at once on this thread.
  if (start) boost::asio::co_spawn(executor_, halves_refresh(shared_from_this(), *start), boost::asio::detached);
  return switched;
}

bool HalvesRegistry::remove_wish(std::uint64_t writer) {
  std::optional<std::uint64_t> start;
  bool switched = false;
  {
    std::lock_guard lock(wishes_mutex_);
    wishes_.erase(writer);
    switched = update_reporting_locked(start);
  }
  if (start) boost::asio::co_spawn(executor_, halves_refresh(shared_from_this(), *start), boost::asio::detached);
  return switched;
}

bool HalvesRegistry::reporting() const { return reporting_on_.get(); }

bool HalvesRegistry::update_reporting_locked(std::optional<std::uint64_t>& start_refresh) {
  const bool wanted = std::any_of(wishes_.begin(), wishes_.end(), [](const auto& w) { return w.second; });
  if (!reporting_on_.set_if_changed(wanted)) return false;
  {
    std::unique_lock lock(switch_.mutex);
    switch_.recording = wanted;
  }
  // The running refresh task ends at its next look.
  const std::uint64_t generation = ++refresh_generation_;
  if (wanted) {
    // Everything is reported afresh in the new period.
    forget_reported(std::nullopt);
    start_refresh = generation;
  } else {
    std::lock_guard lock(pending_.mutex);
    pending_.entries.clear();
  }
  return true;
}

void HalvesRegistry::forget_reported(const std::optional<proto::OtherEnd>& other) {
  std::vector<std::shared_ptr<Record>> records;
  {
    std::lock_guard lock(tracked_mutex_);
    for (const auto& [id, entry] : tracked_)
      if (other_matches(entry.other, other)) records.push_back(entry.record);
  }
  for (const auto& record : records) {
    {
      std::lock_guard lock(record->mutex);
      record->again = true;
    }
    record->wake.notify_all();
  }
}

void HalvesRegistry::report_again(const std::optional<proto::OtherEnd>& other) { forget_reported(other); }

void HalvesRegistry::record(const proto::Half& half, std::uint8_t kind) {
  record_half(switch_, pending_, half, kind, marked(half.other));
}

std::optional<proto::Half> HalvesRegistry::pick_due_half(SteadyTime now) {
  std::lock_guard lock(pending_.mutex);
  return take_half_report(queue_, pending_.entries, now);
}

std::optional<SteadyTime> HalvesRegistry::next_due_time(SteadyTime now) const {
  auto& self = const_cast<HalvesRegistry&>(*this);
  std::lock_guard lock(self.pending_.mutex);
  return next_half_report_time(queue_, pending_.entries, now);
}

std::size_t HalvesRegistry::pending() const {
  auto& self = const_cast<HalvesRegistry&>(*this);
  std::lock_guard lock(self.pending_.mutex);
  return pending_.entries.size();
}

std::vector<proto::Half> HalvesRegistry::local_connection_halves() const {
  const std::optional<proto::LeavesBy> way_out = internet();
  std::vector<std::pair<std::uint64_t, Entry>> entries;
  {
    std::lock_guard lock(tracked_mutex_);
    entries.assign(tracked_.begin(), tracked_.end());
  }
  std::vector<proto::Half> halves;
  for (const auto& [id, entry] : entries) {
    auto conn = entry.connection.lock();
    if (!conn || conn->close_reason()) continue;
    halves.push_back(half_of_connection(id, entry.other, *conn, way_out));
  }
  return halves;
}

std::optional<proto::LeavesBy> HalvesRegistry::internet() const {
  std::lock_guard lock(internet_mutex_);
  return internet_;
}

// The watcher of one tracked connection.
Task<void> halves_loop(std::shared_ptr<HalvesRegistry> registry, std::weak_ptr<p2p::Connection> weak, std::uint64_t id,
                       proto::OtherEnd other, std::shared_ptr<HalvesRegistry::Record> record,
                       Watch<bool> endpoint_closing) {
  Clock& clock = registry->clock();
  std::optional<proto::Half> last;
  for (;;) {
    const std::uint64_t seen = record->wake.epoch();
    std::optional<proto::Half> half;
    // A closed endpoint has closed every connection of its own (and its run
    // time may be going).
    auto conn = endpoint_closing.get() ? nullptr : weak.lock();
    if (conn) {
      const std::optional<proto::LeavesBy> internet = registry->internet();
      half = co_await run_blocking([&] { return half_of_connection(id, other, *conn, internet); });
      conn.reset();
    }
    // A connection that is gone or closed is reported closed once, then left.
    if (!half || half->state == proto::HalfState::Closed) {
      proto::Half closed = half ? *half : last.value_or(proto::Half{});
      if (!half) {
        closed.connection = id;
        closed.other = other;
        closed.state = proto::HalfState::Closed;
        closed.way = proto::way::None{};
        closed.rtt_ms.reset();
      }
      registry->record(closed, closed_kind);
      break;
    }
    last = half;
    std::optional<std::uint8_t> kind;
    {
      std::lock_guard lock(record->mutex);
      const SteadyTime now = clock.steady_now();
      if (record->again) {
        kind = again_kind;
      } else if (!record->recorded) {
        kind = first_kind;
      } else if (half_changed(*record->recorded, *half) ||
                 (record->recorded_at && now - *record->recorded_at >= registry->settings().resend_after)) {
        kind = changed_kind;
      }
      if (kind && registry->reporting()) {
        record->again = false;
        record->recorded = half;
        record->recorded_at = now;
      } else {
        kind.reset();
      }
    }
    if (kind) registry->record(*half, *kind);
    // The next sample after the sampling period, or at once when woken or
    // when the endpoint closes.
    auto sleeping = clock.sleep(registry->settings().sampling);
    auto waking = [](std::shared_ptr<HalvesRegistry::Record> r, std::uint64_t at, Watch<bool> closing) -> Task<void> {
      auto closes = closing.reader();
      auto woken = r->wake.wait(at);
      auto closed = [](Watch<bool>::Reader& reader) -> Task<void> {
        (void)co_await reader.wait_for([](bool c) { return c; });
      }(closes);
      (void)co_await detail::race_first(std::move(woken), std::move(closed));
    }(record, seen, endpoint_closing);
    (void)co_await detail::race_first(std::move(sleeping), std::move(waking));
  }
  registry->untrack(id);
}

// The refresh task of one reporting period.
Task<void> halves_refresh(std::shared_ptr<HalvesRegistry> registry, std::uint64_t generation) {
  Clock& clock = registry->clock();
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(registry->wishes_mutex_);
      if (registry->refresh_generation_ != generation) co_return;
    }
    std::vector<std::pair<std::uint64_t, HalvesRegistry::Entry>> entries;
    {
      std::lock_guard lock(registry->tracked_mutex_);
      entries.assign(registry->tracked_.begin(), registry->tracked_.end());
    }
    const auto way_out = co_await run_blocking([] { return internet_leaves_by(); });
    {
      std::lock_guard lock(registry->internet_mutex_);
      registry->internet_ = way_out;
    }
    if (first) {
      // The watchers sample again now, with the internet way known.
      for (const auto& [id, entry] : entries) entry.record->wake.notify_all();
      first = false;
    }
    // Until the next round, or until reporting switches (a task of an older
    // period then ends at once).
    auto sleeping = clock.sleep(registry->settings().refresh);
    auto switching = [](Watch<bool> on) -> Task<void> {
      auto reader = on.reader();
      (void)co_await reader.changed();
    }(registry->reporting_on_);
    (void)co_await detail::race_first(std::move(sleeping), std::move(switching));
  }
}

std::shared_ptr<HalvesRegistry> halves_registry(const p2p::Endpoint& endpoint, boost::asio::any_io_executor executor) {
  // Never destroyed: a registry outlives the run time of its endpoint, and
  // its parts must not be taken apart after that run time is gone.
  struct User {
    const p2p::Endpoint* endpoint = nullptr;
    Watch<bool> closing;
  };
  struct Kept {
    std::shared_ptr<HalvesRegistry> registry;
    // The endpoints of the key that asked for the registry and still run.
    // No endpoint is ever preferred to another: an old one that finishes a
    // dial after a new one took over must not take the registry back, nor
    // end the new one's connections when it closes (each connection ends
    // with its own endpoint).
    std::vector<User> users;
  };
  static std::mutex& mutex = *new std::mutex;
  static auto& registries = *new std::map<p2p::EndpointId, Kept>;
  std::lock_guard lock(mutex);
  auto& kept = registries[endpoint.id()];
  // A closed endpoint is gone from the list before any address is compared:
  // a live one's address is its own.
  std::erase_if(kept.users, [](const User& u) { return u.closing.get(); });
  // A new endpoint with the key of closed ones (an app opened again in the
  // same process) gets a registry of its own: the old one's executor may
  // belong to a run time that is gone, and work spawned there never runs.
  // The old registry is kept too, as every registry is. A closed endpoint
  // that asks again takes what is there: its connections are closed.
  static auto& closed = *new std::vector<std::shared_ptr<HalvesRegistry>>;
  const bool live = !endpoint.closing().get();
  if (!kept.registry || (kept.users.empty() && live)) {
    if (kept.registry) closed.push_back(std::move(kept.registry));
    kept.registry = std::make_shared<HalvesRegistry>(std::move(executor));
  }
  const bool known =
      std::any_of(kept.users.begin(), kept.users.end(), [&](const User& u) { return u.endpoint == &endpoint; });
  if (!known && live) kept.users.push_back(User{&endpoint, endpoint.closing()});
  return kept.registry;
}

void track_connection(const p2p::Endpoint& endpoint, boost::asio::any_io_executor executor,
                      const std::shared_ptr<p2p::Connection>& conn) {
  (void)track_connection_as(*halves_registry(endpoint, std::move(executor)), conn,
                            proto::other_end::Device{conn->remote_id()});
}

std::uint64_t track_connection_as(HalvesRegistry& registry, const std::shared_ptr<p2p::Connection>& conn,
                                  proto::OtherEnd other) {
  return registry.track(conn, std::move(other));
}

// ---- the report writer's wait ----

namespace {

std::array<int, 3> random_order() {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::array<int, 3> order{0, 1, 2};
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

template <class Reader>
Task<void> changed_into(Reader& reader, std::optional<bool>& out) {
  out = co_await reader.changed();
}

Task<void> never_ends() {
  Notifier none;
  co_await none.wait(none.epoch());
}

// Waits until a half may be due: a new record, or the time one becomes due.
Task<void> half_may_be_due(HalvesRegistry& registry, Watch<std::uint64_t>::Reader& changes,
                           std::optional<SteadyTime> due) {
  std::optional<bool> changed;
  auto recorded = changed_into(changes, changed);
  if (!due) {
    co_await std::move(recorded);
    co_return;
  }
  auto sleeping = registry.clock().sleep_until(*due);
  (void)co_await detail::race_first(std::move(recorded), std::move(sleeping));
}

}  // namespace

Task<ReportEvent> next_report_event(HalvesRegistry& registry, ServerReports::Reader& server,
                                    RulesReports::Reader& rules, bool& rules_watched, bool want_halves) {
  for (;;) {
    // Armed before the report state is looked at, so that a half recorded in
    // between still wakes this wait.
    auto changes = registry.pending_changes().reader();
    std::optional<SteadyTime> due;
    for (const int branch : random_order()) {
      if (branch == 0 && server.has_changed()) co_return report_event::SettingChanged{false};
      if (branch == 1 && rules_watched && rules.has_changed()) co_return report_event::SecondSettingChanged{};
      if (branch == 2 && want_halves) {
        const SteadyTime now = registry.clock().steady_now();
        if (auto half = registry.pick_due_half(now)) co_return report_event::HalfDue{std::move(*half)};
        due = registry.next_due_time(now);
      }
    }
    std::optional<bool> server_changed, rules_changed;
    auto server_wait = changed_into(server, server_changed);
    auto rules_wait = rules_watched ? changed_into(rules, rules_changed) : never_ends();
    auto half_wait = want_halves ? half_may_be_due(registry, changes, due) : never_ends();
    auto settings_wait = [](Task<void> a, Task<void> b) -> Task<void> {
      (void)co_await detail::race_first(std::move(a), std::move(b));
    }(std::move(server_wait), std::move(rules_wait));
    (void)co_await detail::race_first(std::move(settings_wait), std::move(half_wait));
    if (server_changed && !*server_changed) co_return report_event::SettingChanged{true};
    if (rules_changed && !*rules_changed) rules_watched = false;
    // Whatever woke it, the branches are looked at again in a random order.
  }
}

}  // namespace quorvel::mesh
