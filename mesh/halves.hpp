#pragma once
// The halves of this device's connections, for the network's connection map.
// One registry per local endpoint (halves_registry) holds:
//
//   tracked     connection id -> a weak handle, the other end, the entry's
//               record; a watcher task per entry samples its connection
//               every 5 s and records the half when it is new, changed
//               enough (half_changed), closed, or 600 s old
//   reporting   on while at least one control-plane writer wishes it; while
//               on, one refresh task runs: every 30 s it works out how this
//               computer's internet traffic leaves it; the map page takes its
//               own view of the live connections' halves when it wants one
//   pending     the halves waiting to be reported (pending_halves.hpp: one
//               per connection, at most 256), paced by the report queue
//               (half_report_queue.hpp): at most 30 leave in any 60 s, first
//               and closed halves first, and a connection's changed halves
//               at most once in 30 s
//
// Reports are recorded with a kind: 0 the first half of a connection, 1 a
// changed (or long unchanged) one, 2 one asked for again (a new watch stream,
// the control server's ReportConnections), 3 the half of a closed
// connection. Halves of connections to the control plane are marked: a new
// control connection's report replaces the waiting one of the last.
//
// Tracking never keeps a connection open: entries and watchers hold weak
// handles only, and a watcher ends (recording the closed half) once its
// connection is closed or gone.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/notifier.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "mesh/half_report_queue.hpp"
#include "mesh/pending_halves.hpp"
#include "proto/address.hpp"
#include "proto/agent.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"

namespace quorvel::p2p {
class Connection;
class Endpoint;
}  // namespace quorvel::p2p

namespace quorvel::mesh {

// ---- paths of a connection ----

// A network interface of this computer and its addresses.
struct NetworkInterface {
  std::string name;
  std::vector<proto::IpAddr> addresses;
  // The network of each address, in the same order, from its netmask and
  // unchecked: a /0 or a host route still names a network.
  std::vector<proto::Subnet> networks;
  bool loopback = false;
};

// The system's interfaces now (getifaddrs); empty when they cannot be read.
std::vector<NetworkInterface> network_interfaces();

// What the kernel says of an interface, from /sys/class/net/<name>: a tun
// or tap device has `tun_flags`, the kernel's own encrypted tunnel link
// names itself in `uevent`'s DEVTYPE, and `flags` holds IFF_POINTOPOINT for
// point-to-point links.
struct InterfaceSignals {
  // The interface's folder was there to read.
  bool read = false;
  bool tun_or_tap = false;
  bool tunnel_link = false;
  bool point_to_point = false;
};
InterfaceSignals interface_signals(std::string_view name, const std::filesystem::path& class_net = "/sys/class/net");

// How traffic that leaves by the interface called `name` leaves this
// computer: this system's own tunnel is QuorvelExit; a tun or tap device, a
// kernel tunnel link, a point-to-point link or a name with "vpn" in it is
// ProbablyOtherVpn, and so is, when the kernel's signals could not be read,
// a name that tunnels usually get (tun, tap, wg, ppp, ipsec, vti); every
// other is Network.
proto::LeavesBy interface_leaves_by(std::string_view name, const InterfaceSignals& signals);
// The same with the signals read now.
proto::LeavesBy interface_leaves_by(std::string_view name);

// The interface whose addresses hold `local`, if any.
const NetworkInterface* interface_of(std::span<const NetworkInterface> interfaces, const proto::IpAddr& local);

// One path of a connection as the map and the machines page see it.
struct ConnectionPath {
  proto::PathFacts facts;
  // The peer's address, or the relay's URL.
  std::string description;
  // For a direct path: the local interface it leaves by, when known.
  std::optional<std::string> interface;
};

// The connection's paths that answered, with the round trip measured on
// each (p2p/path.hpp), each matched against `interfaces` (the local
// address a socket would use towards the peer's address), sorted: the path
// in use first, then direct paths before relay paths, then by description.
// Never fails. Blocking: it asks the system for routes.
std::vector<ConnectionPath> connection_paths(const p2p::Connection& conn, std::span<const NetworkInterface> interfaces);
// The same with the interfaces read now.
std::vector<ConnectionPath> connection_paths_now(const p2p::Connection& conn);

// How this computer's internet traffic leaves it: the interface of the local
// address that a socket would use towards 192.0.2.1, or else towards
// 2001:db8::1 (nothing is sent). None when neither has a route. Blocking.
std::optional<proto::LeavesBy> internet_leaves_by();
// The same interface by name, with the kind of adapter it is (a machine's
// answer to "info"). Blocking.
std::optional<proto::Adapter> internet_adapter();

// The Half of a live connection: its paths, its state (Closed once it has a
// close reason) and its traffic. Blocking (see connection_paths).
proto::Half half_of_connection(std::uint64_t connection, proto::OtherEnd other, const p2p::Connection& conn,
                               std::optional<proto::LeavesBy> internet);

// ---- the registry ----

struct HalvesSettings {
  std::size_t report_limit = 30;    // reports within one report window
  std::size_t pending_limit = 256;  // halves waiting at most
  Duration sampling = std::chrono::seconds(5);
  Duration refresh = std::chrono::seconds(30);
  Duration resend_after = std::chrono::seconds(600);
  Duration report_window = std::chrono::seconds(60);
  // A changed half of a connection waits this long after the last changed
  // one of it (half_report_queue.hpp).
  Duration report_hold = std::chrono::seconds(30);
};

class HalvesRegistry : public std::enable_shared_from_this<HalvesRegistry> {
 public:
  HalvesRegistry(boost::asio::any_io_executor executor, HalvesSettings settings = {}, Clock& clock = real_clock());
  ~HalvesRegistry();

  const HalvesSettings& settings() const { return settings_; }
  Clock& clock() const { return clock_; }

  // Enters the connection once (the same id for every later call) and starts
  // its watcher, which looks at it at once when the connection's own
  // endpoint closes (and ends with it). Returns the connection id.
  std::uint64_t track(const std::shared_ptr<p2p::Connection>& conn, proto::OtherEnd other);
  std::size_t tracked() const;

  // The reporting wishes of the control-plane writers. A writer's wish is
  // set (or dropped); the answer is whether reporting switched on or off.
  std::uint64_t new_writer();
  bool set_wish(std::uint64_t writer, bool on);
  bool remove_wish(std::uint64_t writer);
  bool reporting() const;
  Watch<bool> reporting_on() const { return reporting_on_; }

  // The halves `other` names (all when none; a device by its id, any other
  // kind by its kind) are recorded again now, with kind 2.
  void report_again(const std::optional<proto::OtherEnd>& other);

  // Records one half (only while reporting is on) and wakes the writers.
  void record(const proto::Half& half, std::uint8_t kind);

  // The half to report now, which counts as sent at `now`; none while the
  // window is full or nothing waits.
  std::optional<proto::Half> pick_due_half(SteadyTime now);
  // When pick_due_half may give a half next (never before `now`); none when
  // nothing waits.
  std::optional<SteadyTime> next_due_time(SteadyTime now) const;
  // Raised whenever a half is recorded.
  Watch<std::uint64_t> pending_changes() const { return pending_.changes; }
  std::size_t pending() const;

  // One half per live tracked connection, taken now (with the last internet
  // way the refresh task found). Blocking (see connection_paths).
  std::vector<proto::Half> local_connection_halves() const;
  // The last internet way the refresh task found.
  std::optional<proto::LeavesBy> internet() const;

  // What the registry keeps of a tracked connection (its watcher shares the record).
  struct Record;
  struct Entry {
    std::weak_ptr<p2p::Connection> connection;
    proto::OtherEnd other;
    std::shared_ptr<Record> record;
  };

 private:
  friend Task<void> halves_loop(std::shared_ptr<HalvesRegistry> registry, std::weak_ptr<p2p::Connection> conn,
                                std::uint64_t id, proto::OtherEnd other, std::shared_ptr<Record> record,
                                Watch<bool> endpoint_closing);
  friend Task<void> halves_refresh(std::shared_ptr<HalvesRegistry> registry, std::uint64_t generation);

  // `start_refresh` gets the number of a refresh task to start after the lock.
  bool update_reporting_locked(std::optional<std::uint64_t>& start_refresh);
  void forget_reported(const std::optional<proto::OtherEnd>& other);
  void untrack(std::uint64_t id);

  boost::asio::any_io_executor executor_;
  HalvesSettings settings_;
  Clock& clock_;

  mutable std::mutex tracked_mutex_;
  std::map<std::uint64_t, Entry> tracked_;

  std::mutex wishes_mutex_;
  std::map<std::uint64_t, bool> wishes_;
  std::uint64_t next_writer_ = 1;
  Watch<bool> reporting_on_{false};
  // The refresh task of the current reporting period; a task whose number
  // is not this one ends at its next look.
  std::uint64_t refresh_generation_ = 0;

  HalvesSwitch switch_;
  PendingHalves pending_;
  HalfReportQueue queue_;  // under pending_.mutex

  mutable std::mutex internet_mutex_;
  std::optional<proto::LeavesBy> internet_;
};

// The registry of the endpoint, made on first use with its tasks on
// `executor` (the program's run time); one per endpoint id in the process.
// Endpoints of one key that run at the same time (a program that rebuilt
// its endpoint lets the old one finish its work) share it, whichever of
// them asks first or last; an endpoint of the key that comes once all of
// them have closed gets a new one.
std::shared_ptr<HalvesRegistry> halves_registry(const p2p::Endpoint& endpoint, boost::asio::any_io_executor executor);

// Tracks a connection to another device in its endpoint's registry.
void track_connection(const p2p::Endpoint& endpoint, boost::asio::any_io_executor executor,
                      const std::shared_ptr<p2p::Connection>& conn);
std::uint64_t track_connection_as(HalvesRegistry& registry, const std::shared_ptr<p2p::Connection>& conn,
                                  proto::OtherEnd other);

// ---- the report writer's wait ----

using ServerReports = Watch<std::optional<proto::Reports>>;
using RulesReports = Watch<std::optional<bool>>;

namespace report_event {
// The control server's setting changed; `gone` when its sender is gone.
struct SettingChanged {
  bool gone = false;
};
struct SecondSettingChanged {};
struct HalfDue {
  proto::Half half;
};
}  // namespace report_event
using ReportEvent =
    std::variant<report_event::SettingChanged, report_event::SecondSettingChanged, report_event::HalfDue>;

// One wait of a report writer: the server's setting (always), the rules'
// setting (while `*rules_watched`; cleared once its sender is gone) and, when
// `want_halves`, the next due half. Ready branches are taken in a random
// order. Dropping the wait loses nothing: a half leaves the registry only
// when it is given.
Task<ReportEvent> next_report_event(HalvesRegistry& registry, ServerReports::Reader& server,
                                    RulesReports::Reader& rules, bool& rules_watched, bool want_halves);

}  // namespace quorvel::mesh
