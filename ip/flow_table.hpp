#pragma once
// The conversations that one side opened towards one other machine, so that
// their answers pass without a new decision. The side that opens decides;
// replies only need a live flow. Flows expire after an idle limit that
// depends on the protocol and on how far the conversation got:
//
//   TCP answered and not closing   86400 s
//   TCP otherwise                    120 s
//   UDP                              180 s
//   echo                              30 s
//
// Not shared by itself: its owner holds it under the owner's lock.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "ip/packet.hpp"
#include "proto/address.hpp"

namespace quorvel::ip {

// A table never holds more than this many flows.
inline constexpr std::size_t max_flows = 8191;
// How many of the least recently seen flows go when every flow is alive.
inline constexpr std::size_t flows_pruned_at_once = 1024;

struct Flow {
  SteadyTime last_seen{};
  bool answered = false;
  bool closing = false;
};

// The addresses one side may use: its IPv6 address and, when it has one, its
// IPv4 address.
struct PrivateAddresses {
  std::optional<proto::Ipv4Addr> v4;
  proto::Ipv6Addr v6;
  bool operator==(const PrivateAddresses&) const = default;
  // The address of `ip`'s family, if any.
  std::optional<proto::IpAddr> of_family(const proto::IpAddr& ip) const;
  bool holds(const proto::IpAddr& ip) const;
};

enum class FlowOutcome : std::uint8_t { known = 0, opened = 1, port_refused = 2, refused = 3 };

struct OpenResult {
  FlowOutcome outcome = FlowOutcome::refused;
  // For opened and port_refused.
  std::optional<Conversation> conversation;
};

class FlowTable {
 public:
  // A packet that this side sends.
  OpenResult open_flow(const PacketSummary& summary, const PrivateAddresses& sources,
                       const PrivateAddresses& destinations, std::span<const proto::PortRange> ports, SteadyTime now);
  // A packet that this side sends beyond the peer: into a subnet that the
  // caller found the peer offers, or through it as the exit, where only TCP
  // and UDP may open a flow (port_refused for anything else).
  OpenResult open_routed_flow(const PacketSummary& summary, const PrivateAddresses& sources, bool exit,
                              SteadyTime now);
  // A packet that the other side sends: known or refused.
  FlowOutcome match_reply(const PacketSummary& summary, SteadyTime now);
  // Whether the flow exists and is alive, and its idle limit.
  std::optional<Duration> find_flow(const Conversation& conversation, SteadyTime now) const;
  // The flow, alive or not; none when the table has no such flow.
  const Flow* flow_of(const Conversation& conversation) const;
  void erase(const Conversation& conversation) { flows_.erase(conversation); }
  // Bounds the size before an insertion.
  void prune_flows(SteadyTime now);
  void drop_expired(SteadyTime now);
  // Drops every flow for which `drop` says yes.
  template <class Pred>
  void drop_if(Pred drop) {
    std::erase_if(flows_, [&](const auto& entry) { return drop(entry.first); });
  }

  std::size_t size() const { return flows_.size(); }
  bool empty() const { return flows_.empty(); }

 private:
  // A flow-opening packet that passed its checks: known or opened.
  OpenResult record_opening(const FlowSummary& flow, SteadyTime now);
  bool alive(const Conversation& c, const Flow& f, SteadyTime now) const;
  std::unordered_map<Conversation, Flow> flows_;
};

Duration flow_limit(const Conversation& conversation, const Flow& flow);
bool port_in(std::span<const proto::PortRange> ranges, std::uint16_t port);

}  // namespace quorvel::ip
