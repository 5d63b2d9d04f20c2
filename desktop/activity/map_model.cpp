/*
 * Turns connection reports into the flows and relays that a map shows. samples_of_map and
 * samples_of_halves reduce reports to samples, and merge_flows joins these with the previous table
 * to work out rates and the last activity, which the live, sending and text functions then read.
 * Nothing is remembered here between calls: the caller must hand the last table back, or every
 * flow starts again without a rate. relay_entries is separate, but matches relays by the same host
 * text.
 */
#include "desktop/activity/map_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "desktop/ui/texts.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto short_window = 6s;
constexpr auto long_window = 65s;
constexpr auto least_between_samples = 400ms;
// Keep-alives and acknowledgements of an idle connection stay below this.
constexpr std::uint64_t least_growth_datagrams = 63;

// Writes the digits by hand, without a temporary string for each byte. 205 gives 2, then 20 % 10 =
// 0, then 5; 7 skips both tests and gives one digit.
void append_end(std::string& out, const FlowEnd& end) {
  if (!end) {
    out += "control";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < end->size(); ++i) {
    if (i) out += ", ";
    const unsigned v = (*end)[i];
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  }
  out += ']';
}

std::string rate_text(double rate) {
  const double whole = std::floor(rate);
  // Casting a double of 2^64 or more to a 64-bit integer is undefined. The largest integer rounds
  // up to exactly 2^64 as a double, so >= catches every such rate.
  const auto bytes = whole >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                         ? std::numeric_limits<std::uint64_t>::max()
                         : static_cast<std::uint64_t>(whole);
  return byte_size_text(bytes) + "/s";
}

bool is_closed(const std::optional<proto::KeptHalf>& half) {
  return half && half->half.state == proto::HalfState::Closed;
}

// Reported by an end whose report stream is still there. A half whose stream
// ended before it closed (the device went, or made its endpoint anew for
// other relays) may speak of a connection long gone: its way and counters
// are those of then.
bool is_vouched(const std::optional<proto::KeptHalf>& half) { return half && !half->unknown_since_ms; }

// The relay of a half that goes through one, as its host; none for an
// address that has no host.
std::optional<std::string> relay_of(const proto::Half& half, bool& relayed) {
  // relayed is set before the host is looked at, so a relay whose address yields no host still
  // marks the flow as relayed. It is never reset to false, which lets two halves of one connection
  // share the flag.
  const auto* way = std::get_if<proto::way::Relayed>(&half.way);
  if (!way) return std::nullopt;
  relayed = true;
  std::string host = relay_host(way->relay);
  if (host.empty()) return std::nullopt;
  return host;
}

// A missing value does not count as 0: with one side empty the other is returned, and only two
// empty sides give none.
std::optional<std::uint32_t> larger(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

}  // namespace

std::string flow_key_text(const FlowEnd& a, const FlowEnd& b, std::uint64_t connection) {
  std::string out;
  // Room for the longest key with 32-byte ids: a byte takes up to five characters with its comma
  // and space, and 24 are left for the two dashes and up to 20 digits.
  out.reserve(2 * 32 * 5 + 24);
  append_end(out, a);
  out += '-';
  append_end(out, b);
  out += '-';
  out += std::to_string(connection);
  return out;
}

std::string relay_host(std::string_view address) {
  if (auto cut = address.find_first_of("?#"); cut != std::string_view::npos) address = address.substr(0, cut);
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  if (auto slash = address.find('/'); slash != std::string_view::npos) address = address.substr(0, slash);
  return std::string(address);
}

std::string url_without_scheme(std::string_view url) {
  if (url.starts_with("https://"))
    url.remove_prefix(8);
  else if (url.starts_with("http://"))
    url.remove_prefix(7);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

bool map_entry_is_live(const LiveFlow& flow, MapClock::time_point now) {
  if (!flow.last_activity) return false;
  // An activity time later than now counts as no time passed, rather than giving a negative span.
  const auto elapsed = now > *flow.last_activity ? now - *flow.last_activity : MapClock::duration::zero();
  if (elapsed > (flow.short_window ? MapClock::duration(short_window) : MapClock::duration(long_window))) return false;
  // Counters alone are enough here, so a flow that has just gone quiet stays live until its window
  // ends, though its rates are already 0.
  return flow.rate_forward > 0 || flow.rate_back > 0 || flow.count_forward != 0 || flow.count_back != 0;
}

// The round trip time is shown for a flow that is not live too. With no part to show the text is
// empty.
std::string link_stats_text(const LiveFlow& flow, bool live) {
  std::vector<std::string> parts;
  if (live && flow.rate_forward > 0) parts.push_back("\u2191 " + rate_text(flow.rate_forward));
  if (live && flow.rate_back > 0) parts.push_back("\u2193 " + rate_text(flow.rate_back));
  if (flow.rtt_ms) parts.push_back(fmt::format("{} ms", *flow.rtt_ms));
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

// Stricter than live: the rates drop to 0 at the first full sample without growth, while the
// window may still be open.
bool flow_is_sending(const LiveFlow& flow, MapClock::time_point now) {
  return (flow.rate_forward > 0 || flow.rate_back > 0) && map_entry_is_live(flow, now);
}

namespace {

// One half's counters into the sample, the larger of each direction's: a
// half of end b counts a's sending as what it received.
void take_traffic(FlowSample& s, const proto::Traffic& t, bool of_b) {
  s.forward = std::max(s.forward, of_b ? t.rx_packets : t.tx_packets);
  s.back = std::max(s.back, of_b ? t.tx_packets : t.rx_packets);
  s.bytes_forward = std::max(s.bytes_forward, of_b ? t.rx_bytes : t.tx_bytes);
  s.bytes_back = std::max(s.bytes_back, of_b ? t.tx_bytes : t.rx_bytes);
}

}  // namespace

std::vector<FlowSample> samples_of_map(const proto::ConnectionMap& map, const VisibleEnds& visible) {
  std::vector<FlowSample> out;
  out.reserve(map.connections.size());
  for (const auto& c : map.connections) {
    FlowSample s;
    s.a = c.a;
    // For the control plane s.b stays empty, which is how FlowEnd names it. Another kind of end
    // cannot be drawn, so its connection is skipped.
    if (const auto* device = std::get_if<proto::other_end::Device>(&c.b))
      s.b = device->id;
    else if (!std::holds_alternative<proto::other_end::Control>(c.b))
      continue;
    if (!visible.has(s.a) || !visible.has(s.b)) continue;
    // One closed half is enough to drop the connection, while one vouched half is enough to keep
    // it. A missing half is neither closed nor vouched, so a connection without halves is dropped.
    if (is_closed(c.from_a) || is_closed(c.from_b) || (!is_vouched(c.from_a) && !is_vouched(c.from_b))) continue;
    s.connection = c.connection;
    if (c.from_a) s.relay = relay_of(c.from_a->half, s.relayed);
    // The half of b is asked only when that of a gave no relay host.
    if (!s.relay && c.from_b) s.relay = relay_of(c.from_b->half, s.relayed);
    // a's half counts a's sending as its tx, b's half counts it as its rx.
    if (c.from_a) {
      s.rtt_ms = c.from_a->half.rtt_ms;
      take_traffic(s, c.from_a->half.traffic, false);
    }
    if (c.from_b) {
      s.rtt_ms = larger(s.rtt_ms, c.from_b->half.rtt_ms);
      take_traffic(s, c.from_b->half.traffic, true);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<FlowSample> samples_of_halves(const proto::EndpointId& me, std::span<const proto::Half> halves,
                                          const VisibleEnds& visible) {
  std::vector<FlowSample> out;
  for (const auto& half : halves) {
    if (half.state == proto::HalfState::Closed) continue;
    FlowSample s;
    bool swapped = false;
    if (const auto* device = std::get_if<proto::other_end::Device>(&half.other)) {
      // With the other device's id below ours, it becomes end a and we become b. The same flag
      // then tells take_traffic that our sent packets run from b to a.
      swapped = device->id < me;
      s.a = swapped ? device->id : me;
      s.b = swapped ? me : device->id;
    } else if (std::holds_alternative<proto::other_end::Control>(half.other)) {
      s.a = me;
    } else {
      continue;
    }
    if (!visible.has(s.a) || !visible.has(s.b)) continue;
    s.connection = half.connection;
    s.relay = relay_of(half, s.relayed);
    s.rtt_ms = half.rtt_ms;
    take_traffic(s, half.traffic, swapped);
    s.short_window = true;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// A flow's identity as its key text says it, without the text: rebuilding
// thousands of flows twice a second compares these.
struct FlowIdentity {
  FlowEnd a, b;
  std::uint64_t connection = 0;
  bool operator==(const FlowIdentity&) const = default;
};
// Equal identities hash alike, as the table needs. An absent end adds nothing, and a and b are
// mixed in one after the other, so their order counts.
struct FlowIdentityHash {
  std::size_t operator()(const FlowIdentity& f) const noexcept {
    const IdHash id;
    std::size_t h = f.connection * 0x9e3779b97f4a7c15ull;
    if (f.a) h ^= id(*f.a) + 0x7f4a7c15 + (h << 6) + (h >> 2);
    if (f.b) h ^= id(*f.b) + 0x9e3779b9 + (h << 6) + (h >> 2);
    return h;
  }
};
using FlowIndex = std::unordered_map<FlowIdentity, std::size_t, FlowIdentityHash>;

}  // namespace

// A flow first seen has rates of 0 and no last activity, so it is not live until a later sample
// shows growth. The previous table is taken by value because its key texts are moved out.
std::vector<LiveFlow> merge_flows(std::vector<LiveFlow> previous, std::vector<FlowSample> samples,
                                  MapClock::time_point now) {
  // before holds positions in previous, at holds positions in out.
  FlowIndex before, at;
  before.reserve(previous.size());
  for (std::size_t i = 0; i < previous.size(); ++i)
    before.emplace(FlowIdentity{previous[i].a, previous[i].b, previous[i].connection}, i);
  std::vector<LiveFlow> out;
  out.reserve(samples.size());
  at.reserve(samples.size());
  for (auto& s : samples) {
    const FlowIdentity identity{s.a, s.b, s.connection};
    const auto seen = at.find(identity);
    const auto old_at = before.find(identity);
    LiveFlow f;
    // out must be asked first: when a key comes twice, the first sample has already moved the text
    // out of previous.
    if (seen != at.end())
      f.key = out[seen->second].key;
    else if (old_at != before.end())
      f.key = std::move(previous[old_at->second].key);
    else
      f.key = flow_key_text(s.a, s.b, s.connection);
    f.a = s.a;
    f.b = s.b;
    f.connection = s.connection;
    f.relay = std::move(s.relay);
    f.relayed = s.relayed;
    f.rtt_ms = s.rtt_ms;
    f.short_window = s.short_window;
    f.count_forward = s.forward;
    f.count_back = s.back;
    f.bytes_sent = s.bytes_forward;
    f.bytes_received = s.bytes_back;
    f.sampled = now;
    if (old_at != before.end()) {
      // Everything but the key is still intact in the old flow, so a second sample of the same
      // identity is measured against the same start.
      const LiveFlow& old = previous[old_at->second];
      f.rate_forward = old.rate_forward;
      f.rate_back = old.rate_back;
      f.last_activity = old.last_activity;
      f.sampled = old.sampled;
      const auto elapsed = now - old.sampled;
      if (elapsed >= least_between_samples) {
        // A counter that fell, as after a restart, counts as no growth; plain unsigned subtraction
        // would wrap to a huge number.
        const auto growth = [](std::uint64_t now_value, std::uint64_t before) {
          return now_value > before ? now_value - before : 0;
        };
        const std::uint64_t forward = growth(f.count_forward, old.count_forward);
        const std::uint64_t back = growth(f.count_back, old.count_back);
        const std::uint64_t sent = growth(f.bytes_sent, old.bytes_sent);
        const std::uint64_t received = growth(f.bytes_received, old.bytes_received);
        const double secs = std::chrono::duration<double>(elapsed).count();
        // Datagrams can pass the threshold while no bytes grew: the flow then counts as active
        // with rates of 0. As an example of rates, sent bytes going from 1000 to 6000 in 2 s give
        // 2500 a second.
        if (forward > least_growth_datagrams || back > least_growth_datagrams || sent > 0 || received > 0) {
          f.rate_forward = static_cast<double>(sent) / secs;
          f.rate_back = static_cast<double>(received) / secs;
          f.last_activity = now;
        } else {
          f.rate_forward = f.rate_back = 0;
        }
        // Moves together with the counters. A sample after 300 ms keeps both old, so one at 600 ms
        // is measured over the whole 600 ms.
        f.sampled = now;
      } else {
        // Too soon to tell a rate: the counters stay those of the sample
        // the next rate is measured from.
        f.count_forward = old.count_forward;
        f.count_back = old.count_back;
        f.bytes_sent = old.bytes_sent;
        f.bytes_received = old.bytes_received;
      }
    }
    if (seen == at.end()) {
      at.emplace(identity, out.size());
      out.push_back(std::move(f));
    } else {
      out[seen->second] = std::move(f);
    }
  }
  return out;
}

std::vector<MapRelayEntry> relay_entries(const std::optional<proto::NetworkRelays>& network,
                                         std::span<const proto::Device* const> devices, const HomeRelays& homes) {
  std::vector<MapRelayEntry> out;
  auto find = [&](const std::string& host) {
    return std::find_if(out.begin(), out.end(), [&](const MapRelayEntry& e) { return e.address == host; });
  };
  const bool has_own = network && !network->relays.empty();
  if (network)
    for (const auto& relay : network->relays) {
      std::string host = relay_host(relay);
      // Two addresses with one host make one entry, in the place of the first.
      if (host.empty() || find(host) != out.end()) continue;
      out.push_back({host, host, 0, true, false});
    }
  for (const auto* d : devices) {
    auto home = homes.find(d->id);
    // A device without a known home relay is counted nowhere.
    if (home == homes.end()) continue;
    auto entry = find(home->second);
    if (entry == out.end()) {
      // Beside the network's own relays, another is the system's default
      // one that the network allows as a fallback.
      out.push_back({home->second, home->second, 0, false, has_own && network->fallback});
      // push_back may move the vector's storage, so the iterator is taken anew before it is used.
      entry = out.end() - 1;
    }
    ++entry->homed;
  }
  if (out.empty()) out.push_back({"", "Encrypted Relays", 0, false, false});
  return out;
}

bool rule_mentions_device(const proto::Device& device, const proto::PortRule& rule) {
  return mesh::rules::selector_names_machine(rule.spec.from, device) ||
         mesh::rules::selector_names_machine(rule.spec.to, device);
}

}  // namespace quorvel::desktop
