#pragma once
// What the Map tab draws, as plain values: the live flows between devices
// (one per connection, built from the network's connection map and from
// this computer's own halves, with their rates worked out from one sample
// to the next), the relays of the middle column, each device's home relay,
// and the rules between machines. Nothing here draws; the drawing and the
// node details read these values for one frame.
//
// Relay addresses are kept as their host part (relay_host) everywhere in
// the map, so that a flow's relay, a device's home relay and the network's
// relay list name one relay by the same text.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proto/address.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

using MapClock = std::chrono::steady_clock;

// One end of a flow: a device, or (none) the control plane.
using FlowEnd = std::optional<proto::EndpointId>;

struct LiveFlow {
  std::string key;
  std::optional<std::string> relay;
  std::optional<std::uint32_t> rtt_ms;
  // Bytes a second from end a to end b, and back.
  double rate_forward = 0, rate_back = 0;
  // Datagrams from a to b and back: what tells a flow at work from one
  // that only keeps its connection open.
  std::uint64_t count_forward = 0, count_back = 0;
  // Bytes from a to b and back since the connection opened.
  std::uint64_t bytes_sent = 0, bytes_received = 0;
  std::optional<MapClock::time_point> last_activity;
  FlowEnd a, b;
  // The ends' number for the connection: with them, what the key says.
  std::uint64_t connection = 0;
  // Sampled often (this computer's own): live for 6 s after its last
  // activity instead of 65.
  bool short_window = false;
  bool relayed = false;
  // When the counters above were taken: rates come from two samples.
  MapClock::time_point sampled{};
};

struct MapRelayEntry {
  std::string address;
  std::string label;
  std::uint64_t homed = 0;
  bool own = false;
  bool fallback = false;
};

struct IdHash {
  std::size_t operator()(const proto::EndpointId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | id[i];
    return h;
  }
};
using IdSet = std::unordered_set<proto::EndpointId, IdHash>;
// Each device's home relay (its host).
using HomeRelays = std::unordered_map<proto::EndpointId, std::string, IdHash>;

// "{a}-{b}-{n}": an end is "control" or its id's bytes as "[1, 2, …]".
std::string flow_key_text(const FlowEnd& a, const FlowEnd& b, std::uint64_t connection);
// The host part of a relay address: cut at "?" or "#", the scheme up to
// "://" dropped, everything from the first "/" dropped.
std::string relay_host(std::string_view address);
// Without a leading "https://" or "http://" (lower case only) and without
// trailing "/".
std::string url_without_scheme(std::string_view url);

// Traffic seen within the flow's window (6 or 65 s) of now.
bool map_entry_is_live(const LiveFlow& flow, MapClock::time_point now);
// "↑ 1.2 KB/s · ↓ 300 B/s · 4 ms"; the rates only with `live`.
std::string link_stats_text(const LiveFlow& flow, bool live);
// Live and moving data in either direction.
bool flow_is_sending(const LiveFlow& flow, MapClock::time_point now);

// What one rebuild takes from the reports, before rates: the ends in the
// map's order (the lower device id first; the control plane last).
struct FlowSample {
  FlowEnd a, b;
  std::uint64_t connection = 0;
  std::optional<std::string> relay;
  bool relayed = false;
  std::optional<std::uint32_t> rtt_ms;
  // Datagrams and bytes, from a to b and back.
  std::uint64_t forward = 0, back = 0;
  std::uint64_t bytes_forward = 0, bytes_back = 0;
  bool short_window = false;
};

// Which ends may be drawn: the visible devices, and the control plane when
// its links are shown.
struct VisibleEnds {
  const IdSet* devices = nullptr;
  bool control = true;
  bool has(const FlowEnd& end) const { return end ? devices->count(*end) > 0 : control; }
};

// The open connections of the network's map whose two ends are visible, and
// that at least one end still reports over a live report stream.
std::vector<FlowSample> samples_of_map(const proto::ConnectionMap& map, const VisibleEnds& visible);
// This computer's own open connections, ends put in the map's order so that
// a connection the map reports too is the same flow.
std::vector<FlowSample> samples_of_halves(const proto::EndpointId& me, std::span<const proto::Half> halves,
                                          const VisibleEnds& visible);

// The new flow table: one flow per sample (a later sample of the same key
// replaces an earlier one), each carrying on from the previous table's
// flow of its key. Rates and the last activity move when at least 0.4 s
// passed since that flow's sample and either direction sent more than 63
// datagrams or any bytes; the rates are the bytes each direction sent
// since, a second. After such a sample without growth the rates are 0.
// Flows no longer reported go.
std::vector<LiveFlow> merge_flows(std::vector<LiveFlow> previous, std::vector<FlowSample> samples,
                                  MapClock::time_point now);

// The middle column: the network's own relays in its order, then the other
// relays devices are homed at, in the order of `devices`; "Encrypted
// Relays" without an address when there is none.
std::vector<MapRelayEntry> relay_entries(const std::optional<proto::NetworkRelays>& network,
                                         std::span<const proto::Device* const> devices, const HomeRelays& homes);

// Either side of the rule names the device as a machine.
bool rule_mentions_device(const proto::Device& device, const proto::PortRule& rule);

}  // namespace quorvel::desktop
