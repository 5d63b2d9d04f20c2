#pragma once
// The connection map: every device reports each of its live connections as a
// Half (its own view of it) on its control stream; the control server keeps
// the latest half per (sender, connection, other end), pairs the two halves
// of a connection, records changes of a connection's way, and answers map
// requests with a ConnectionMap.
//
//   Half            connection(u64) other way direct_open rtt_ms?(u32)
//                   way_leaves_by internet_leaves_by state traffic
//   Traffic         tx_bytes rx_bytes tx_packets rx_packets
//   KeptHalf        half received_ms since_ms unknown_since_ms?
//   MapDevice       id name kind online relays[] public_address
//   MapConnection   connection a(32) b from_a? from_b?
//   MapChange       time_ms a b by connection way_before way_after vpn_before vpn_after
//   ConnectionMap   reports map_size(u32) now_ms devices[] connections[] changes[]
//   ReportNowAnswer device asked
//
// OtherEnd, Way, LeavesBy, HalfState and AskResult end in a catch-all
// `Unknown`: a newer writer's extra variants read as Unknown instead of
// failing the message. DeviceKind has none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

namespace other_end {
struct Device {
  EndpointId id{};
  QV_TUPLE(Device, id)
};
// The control server.
struct Control {
  QV_RECORD(Control)
};
struct Unknown {
  QV_CATCH_ALL(Unknown)
};
}  // namespace other_end
using OtherEnd = std::variant<other_end::Device, other_end::Control, other_end::Unknown>;

namespace way {
// No path is in use.
struct None {
  QV_RECORD(None)
};
struct Direct {
  QV_RECORD(Direct)
};
struct Relayed {
  // As shown_relay_address leaves it; empty when the address had no "://".
  std::string relay;
  QV_RECORD(Relayed, relay)
};
struct Unknown {
  QV_CATCH_ALL(Unknown)
};
}  // namespace way
using Way = std::variant<way::None, way::Direct, way::Relayed, way::Unknown>;

// Which way traffic leaves the machine.
QV_ENUM_CATCH_ALL(LeavesBy, Network, ProbablyOtherVpn, QuorvelExit, Unknown)
QV_ENUM_CATCH_ALL(HalfState, Open, Closed, Unknown)
// What became of a "report now" request to one device.
QV_ENUM_CATCH_ALL(AskResult, Sent, Offline, TooOld, Unknown)

// Counters of the QUIC connection since it opened, over all its paths.
struct Traffic {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;
  QV_RECORD(Traffic, tx_bytes, rx_bytes, tx_packets, rx_packets)
};

struct Half {
  // Unique among the reporting device's connections.
  std::uint64_t connection = 0;
  OtherEnd other;
  Way way;
  // At least one direct path is open, in use or not.
  bool direct_open = false;
  // Of the path in use, in whole milliseconds, saturated.
  std::optional<std::uint32_t> rtt_ms;
  // For a direct path in use; Unknown otherwise.
  LeavesBy way_leaves_by = LeavesBy::Unknown;
  // What a relayed path takes.
  LeavesBy internet_leaves_by = LeavesBy::Unknown;
  HalfState state = HalfState::Open;
  Traffic traffic;
  QV_RECORD(Half, connection, other, way, direct_open, rtt_ms, way_leaves_by, internet_leaves_by, state, traffic)
};

struct KeptHalf {
  Half half;
  std::uint64_t received_ms = 0;
  // Since when the connection has had its current way and VPN flag.
  std::uint64_t since_ms = 0;
  // Set when the control stream that carried the half ended before it closed.
  std::optional<std::uint64_t> unknown_since_ms;
  QV_RECORD(KeptHalf, half, received_ms, since_ms, unknown_since_ms)
};

struct MapDevice {
  EndpointId id{};
  std::string name;
  DeviceKind kind = DeviceKind::Agent;
  // Connected to the control server now.
  bool online = false;
  // Its home relay addresses.
  std::vector<std::string> relays;
  bool public_address = false;
  QV_RECORD(MapDevice, id, name, kind, online, relays, public_address)
};

struct MapConnection {
  std::uint64_t connection = 0;
  // Of two devices, the one whose id is lower in byte order.
  EndpointId a{};
  OtherEnd b;
  std::optional<KeptHalf> from_a;
  std::optional<KeptHalf> from_b;
  QV_RECORD(MapConnection, connection, a, b, from_a, from_b)
};

struct MapChange {
  std::uint64_t time_ms = 0;
  EndpointId a{};
  OtherEnd b;
  // Whose report showed the change, and its number for the connection there.
  EndpointId by{};
  std::uint64_t connection = 0;
  Way way_before;
  Way way_after;
  bool vpn_before = false;
  bool vpn_after = false;
  QV_RECORD(MapChange, time_ms, a, b, by, connection, way_before, way_after, vpn_before, vpn_after)
};

struct ConnectionMap {
  Reports reports;
  std::uint32_t map_size = 0;
  // The control server's clock: ages are measured against it, not the reader's.
  std::uint64_t now_ms = 0;
  std::vector<MapDevice> devices;
  std::vector<MapConnection> connections;
  std::vector<MapChange> changes;
  QV_RECORD(ConnectionMap, reports, map_size, now_ms, devices, connections, changes)
};

struct ReportNowAnswer {
  EndpointId device{};
  AskResult asked = AskResult::Unknown;
  QV_RECORD(ReportNowAnswer, device, asked)
};

// What the way detection knows of one network path of a connection.
struct PathFacts {
  bool relay = false;
  // The path the connection uses now.
  bool selected = false;
  // For a relay path: the relay's address as the endpoint names it.
  std::string relay_address;
  std::uint64_t rtt_secs = 0;
  std::uint32_t rtt_nanos = 0;
  // For a direct path, when known.
  std::optional<LeavesBy> leaves_by;
};

// Whole milliseconds, saturated at the largest u32.
std::uint32_t rtt_ms_of(std::uint64_t secs, std::uint32_t nanos);

// A connection's Half from its paths: the first selected path gives the way,
// its round-trip time and (for a direct one) how it leaves the machine; any
// direct path sets direct_open. A connection without a selected path has
// the way None and no round-trip time.
Half half_from_paths(std::uint64_t connection, OtherEnd other, std::span<const PathFacts> paths,
                     std::optional<LeavesBy> internet_leaves_by, bool closed, Traffic traffic);

// The VPN flag that changes are recorded on: for a relayed way, whether the
// internet traffic leaves by another VPN; otherwise whether the path in use does.
bool vpn_flag(const Half& half);

// The relay address without what may carry a secret: no query, no fragment
// (a relay's access key travels after "#") and no user information.
std::string shown_relay_address(std::string_view address);

}  // namespace quorvel::proto
