/*
 * Remembers which conversations were opened and lets replies through for those alone. open_flow
 * and open_routed_flow check a packet from the opening side, and record_opening then enters or
 * refreshes its flow; match_reply looks up packets of the other side by the reversed conversation.
 * Age is judged at each lookup against the time the caller passes in, so an expired flow counts as
 * absent even while its entry remains. Entries leave when their port is refused, in drop_expired,
 * or when a full table is pruned.
 */
#include "ip/flow_table.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvel::ip {

using namespace std::chrono_literals;

std::optional<proto::IpAddr> PrivateAddresses::of_family(const proto::IpAddr& ip) const {
  if (ip.is_v6()) return v6.ip();
  if (v4) return v4->ip();
  return std::nullopt;
}

bool PrivateAddresses::holds(const proto::IpAddr& ip) const {
  // The octets compared where they are, without an address built first.
  if (ip.is_v6()) return ip.v6_octets() == v6.octets;
  // Without an IPv4 address of its own, this holds no IPv4 address at all.
  return v4 && ip.v4_octets() == v4->octets;
}

Duration flow_limit(const Conversation& conversation, const Flow& flow) {
  switch (conversation.protocol) {
    case FlowProtocol::tcp:
      // A TCP flow gets the day-long limit only between its first reply and the first FIN or RST
      // from either side; before and after that it has 120 s.
      return flow.answered && !flow.closing ? Duration(86400s) : Duration(120s);
    case FlowProtocol::udp:
      return 180s;
    case FlowProtocol::echo:
      return 30s;
  }
  return 30s;
}

// Both ends of a range belong to it, and an empty list holds no port.
bool port_in(std::span<const proto::PortRange> ranges, std::uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first <= port && port <= r.second; });
}

bool FlowTable::alive(const Conversation& c, const Flow& f, SteadyTime now) const {
  // A packet may carry a `now` slightly older than the last one recorded; the flow is then live.
  if (f.last_seen > now) return true;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - f.last_seen);
  return idle < flow_limit(c, f);
}

// Looks without touching: last_seen stays, so asking does not prolong the flow.
std::optional<Duration> FlowTable::find_flow(const Conversation& conversation, SteadyTime now) const {
  auto it = flows_.find(conversation);
  if (it == flows_.end() || !alive(it->first, it->second, now)) return std::nullopt;
  return flow_limit(it->first, it->second);
}

namespace {
bool closes(const FlowSummary& flow) {
  return flow.conversation.protocol == FlowProtocol::tcp && (flow.tcp_flags & (tcp_fin | tcp_rst)) != 0;
}
// std::get throws on an empty summary, so callers of these two rule out monostate first.
const proto::IpAddr& own_source(const PacketSummary& s) {
  if (const auto* f = std::get_if<FlowSummary>(&s)) return f->source;
  return std::get<IcmpErrorSummary>(s).source;
}
const proto::IpAddr& own_destination(const PacketSummary& s) {
  if (const auto* f = std::get_if<FlowSummary>(&s)) return f->destination;
  return std::get<IcmpErrorSummary>(s).destination;
}
}  // namespace

OpenResult FlowTable::record_opening(const FlowSummary& flow, SteadyTime now) {
  const auto& c = flow.conversation;
  auto it = flows_.find(c);
  if (it != flows_.end() && alive(c, it->second, now)) {
    it->second.last_seen = now;
    // Set here and never cleared: a later packet cannot bring the long limit back. Only a new
    // flow, after this one expires, starts afresh.
    if (closes(flow)) it->second.closing = true;
    return {FlowOutcome::known, std::nullopt};
  }
  // Pruning may erase the entry `it` points to, so `it` is not used after this.
  prune_flows(now);
  flows_[c] = Flow{now, false, closes(flow)};
  return {FlowOutcome::opened, c};
}

OpenResult FlowTable::open_flow(const PacketSummary& summary, const PrivateAddresses& sources,
                                const PrivateAddresses& destinations, std::span<const proto::PortRange> ports,
                                SteadyTime now) {
  if (std::holds_alternative<std::monostate>(summary)) return {};
  if (!sources.holds(own_source(summary)) || !destinations.holds(own_destination(summary))) return {};
  if (const auto* error = std::get_if<IcmpErrorSummary>(&summary)) {
    // An ICMP error opens nothing and refreshes nothing; it counts as known only while the
    // conversation it quotes is live.
    return {find_flow(error->quoted, now) ? FlowOutcome::known : FlowOutcome::refused, std::nullopt};
  }
  const auto& flow = std::get<FlowSummary>(summary);
  if (!flow.opens) return {};
  const auto& c = flow.conversation;
  // Echo has no port, so any non-empty list of ranges admits it.
  const bool allowed = c.protocol == FlowProtocol::echo ? !ports.empty() : port_in(ports, c.to.port);
  if (!allowed) {
    // A flow opened while its port was still allowed ends here, so its replies are refused from
    // now on instead of until it expires.
    flows_.erase(c);
    return {FlowOutcome::port_refused, c};
  }
  return record_opening(flow, now);
}

// Unlike open_flow, this checks neither destination nor ports, as routed packets go to addresses
// beyond the private ones.
OpenResult FlowTable::open_routed_flow(const PacketSummary& summary, const PrivateAddresses& sources, bool exit,
                                       SteadyTime now) {
  if (std::holds_alternative<std::monostate>(summary)) return {};
  if (!sources.holds(own_source(summary))) return {};
  if (const auto* error = std::get_if<IcmpErrorSummary>(&summary)) {
    return {find_flow(error->quoted, now) ? FlowOutcome::known : FlowOutcome::refused, std::nullopt};
  }
  const auto& flow = std::get<FlowSummary>(summary);
  if (!flow.opens) return {};
  const auto& c = flow.conversation;
  if (exit && c.protocol == FlowProtocol::echo) return {FlowOutcome::port_refused, c};
  return record_opening(flow, now);
}

FlowOutcome FlowTable::match_reply(const PacketSummary& summary, SteadyTime now) {
  if (const auto* error = std::get_if<IcmpErrorSummary>(&summary)) {
    // Only the host the quoted packet was sent to may report on it; an error from a router on the
    // way is refused.
    if (error->source != error->quoted.to.ip) return FlowOutcome::refused;
    return find_flow(error->quoted, now) ? FlowOutcome::known : FlowOutcome::refused;
  }
  const auto* flow = std::get_if<FlowSummary>(&summary);
  if (!flow) return FlowOutcome::refused;
  // An echo request is no reply, though its reversed conversation could match a flow in the table.
  if (flow->conversation.protocol == FlowProtocol::echo && flow->opens) return FlowOutcome::refused;
  auto it = flows_.find(flow->conversation.reversed());
  if (it == flows_.end() || !alive(it->first, it->second, now)) return FlowOutcome::refused;
  it->second.last_seen = now;
  // For TCP this raises the idle limit from 120 s to 86400 s.
  it->second.answered = true;
  if (closes(*flow)) it->second.closing = true;
  return FlowOutcome::known;
}

// Age is not checked, so an expired flow may be returned. The pointer leads into the table and
// must not be kept across calls that change it.
const Flow* FlowTable::flow_of(const Conversation& conversation) const {
  auto it = flows_.find(conversation);
  return it == flows_.end() ? nullptr : &it->second;
}

void FlowTable::drop_expired(SteadyTime now) {
  std::erase_if(flows_, [&](const auto& e) { return !alive(e.first, e.second, now); });
}

void FlowTable::prune_flows(SteadyTime now) {
  if (flows_.size() < max_flows) return;
  drop_expired(now);
  if (flows_.size() < max_flows) return;
  // Dropping expired flows was not enough, so the longest idle go, though still live. Keys are
  // copied out first, so nothing is erased during the walk over the table.
  std::vector<std::pair<SteadyTime, Conversation>> by_age;
  by_age.reserve(flows_.size());
  for (const auto& [c, f] : flows_) by_age.emplace_back(f.last_seen, c);
  const std::size_t n = std::min(flows_pruned_at_once, by_age.size());
  // Brings the n oldest to the front in no particular order, which is cheaper than a full sort.
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(n), by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) flows_.erase(by_age[i].second);
}

}  // namespace quorvel::ip
