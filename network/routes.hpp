#pragma once
// The computer's routes beyond the network's own addresses: the subnets
// that machines offer and the exit that carries its internet traffic, as
// the packet engine decides them from the rules and the person's settings,
// and the sentences that tell the person why one does not work.
//
//   subnets   the rules' routes in their order, while subnets are used;
//             a route is left out while the relays' addresses are not
//             known, when a relay is inside it, and from the first route
//             past the limits on (200 routes, one public IPv4 /8, one
//             public IPv6 /30 in all)
//   exit      off: internet traffic leaves directly, the kill switch
//             withdrawn; any: the current exit while it is offered and
//             not in back-off, else the first such offer, else the first
//             offer; a name: the offer of that name (ASCII case folded)

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "ip/net_pipe.hpp"
#include "ip/network_service.hpp"
#include "mesh/names/network_map.hpp"
#include "network/flag_files.hpp"
#include "network/relay_addresses.hpp"

namespace quorvel::network {

inline constexpr std::size_t max_subnet_routes = 200;
inline constexpr std::size_t reported_routes = 40;
inline constexpr auto keep_outside_period = std::chrono::seconds(5);
// A machine's "network unreachable" for an address keeps the address away
// from that machine this long; one machine marks at most this many.
inline constexpr auto unreachable_mark_time = std::chrono::seconds(60);
inline constexpr std::size_t max_unreachable_marks = 1000;

using mesh::names::SubnetRoute;

// The running network's share of the exit report.
struct RunningExit {
  std::vector<std::string> machines;
  // The exit that internet traffic leaves through now: none while the
  // chosen one does not answer, and while quorvel-net is not reached.
  std::optional<std::string> through;
  bool routed = false;
  bool blocked = false;
  std::optional<std::string> problem;
  bool operator==(const RunningExit&) const = default;
};

// The running network's share of the subnets report.
struct RunningSubnets {
  std::vector<ip::SubnetEntry> routes;
  std::uint32_t count = 0;
  bool used = false;
  bool operator==(const RunningSubnets&) const = default;
};

// What the engine publishes of the exit.
struct ExitRouting {
  enum class Kind { off, routed };
  Kind kind = Kind::off;
  // Still reached directly while internet traffic goes into the tunnel.
  std::vector<proto::IpAddr> keep_outside;
  bool lan = false;
  bool operator==(const ExitRouting&) const = default;
};

ExitRouting exit_routing(const ExitSetting& setting, const std::vector<proto::IpAddr>& keep_outside);
// What quorvel-net is asked for: none while off, else internet traffic into
// the tunnel with the kill switch, the keep-outside addresses reached directly.
std::optional<ip::ExitChoice> exit_choice_for(const ExitRouting& routing);

// The addresses that one machine answered as unreachable, each avoided
// through that machine until its mark's time passes.
class UnreachableMarks {
 public:
  // Marks `address` until `now` + 60 s; false, and nothing marked, while
  // 1000 other addresses are marked.
  bool mark(const proto::IpAddr& address, SteadyTime now);
  // No mark of `address` lasts past `at`.
  bool reachable(const proto::IpAddr& address, SteadyTime at) const;
  void drop_passed(SteadyTime now);

 private:
  std::unordered_map<proto::IpAddr, SteadyTime> until_;
};

// Whether `packet` is an ICMP "network unreachable" or ICMPv6 "no route to
// destination" message.
bool network_unreachable_message(std::span<const std::uint8_t> packet);

// Subnets are used when the person chose so, else by the rules' default.
bool subnets_used(SubnetChoice choice, bool by_default);

// How many routes from the start fit every limit.
std::size_t route_limit(std::span<const SubnetRoute> routes);
// Why the route at `index` is not routed, or nothing.
std::optional<std::string> route_problem(std::span<const SubnetRoute> routes, std::size_t index, std::size_t limit,
                                         const RelayAddresses& relays);
// The routes without a problem, in order, while subnets are used.
std::vector<proto::Subnet> routed_subnets(std::span<const SubnetRoute> routes, bool used,
                                          const RelayAddresses& relays);

// What the engine knows of a machine's link, for the sentences: no_answer
// from a failed connection attempt or a connection that the machine's going
// ended, until a connection to it is up again.
enum class LinkView { none, connected, no_answer, other };

struct ExitChoosing {
  const ExitChoice& choice;
  std::optional<proto::EndpointId> current;
  std::span<const proto::EndpointId> offers;
  std::function<bool(const proto::EndpointId&)> in_backoff;
  std::function<std::optional<std::string>(const proto::EndpointId&)> name_of;
};
std::optional<proto::EndpointId> choose_exit(const ExitChoosing& in);

struct ExitDescribing {
  const ExitSetting& setting;
  const std::optional<ip::net_message::ExitState>& net;
  std::span<const proto::EndpointId> offers;
  std::optional<proto::EndpointId> current;
  std::function<std::optional<std::string>(const proto::EndpointId&)> name_of;
  std::function<LinkView(const proto::EndpointId&)> link_of;
  // quorvel-net is out of reach (mesh::ip::out_of_reach): nothing leaves
  // through the exit.
  bool net_unreached = false;
  // quorvel-net's kill switch is in force by its mark beside its pipe,
  // which tells while quorvel-net has not reported (it holds through every
  // stop of quorvel-net until a restore takes it away): nothing leaves
  // beside the exit either.
  bool kill_switch_marked = false;
};
RunningExit describe_exit_state(const ExitDescribing& in);
// Whether the exit-on marker may go: the choice is off and quorvel-net has
// confirmed that neither exit routes nor the kill switch are in force.
bool exit_marker_done(const ExitSetting& setting, const std::optional<ip::net_message::ExitState>& net);

struct RouteDescribing {
  const SubnetRoute& route;
  bool used = false;
  // The engine's own reason (route_problem), if any.
  std::optional<std::string> problem;
  // quorvel-net's report of this subnet, if any.
  const ip::Route* reported = nullptr;
  std::function<std::optional<std::string>(const proto::EndpointId&)> name_of;
  std::function<LinkView(const proto::EndpointId&)> link_of;
};
ip::SubnetEntry describe_subnet_route(const RouteDescribing& in);

// Whether machines' keys are valid public keys, each key checked once: the
// check is a multiplication on the curve, which a computer cannot afford for
// every packet it sends. The engine clears it with every new map.
class KeyChecks {
 public:
  bool valid(const proto::EndpointId& id);
  void clear() { known_.clear(); }
  // How many times a key was checked since the start.
  std::size_t checked() const { return checked_; }

 private:
  std::map<proto::EndpointId, bool> known_;
  std::size_t checked_ = 0;
};

}  // namespace quorvel::network
