/*
 * Decides which offered subnets are routed and which machine is the exit, and words the reason
 * when one does not work. Most functions here only compute a value from the settings, offers and
 * reports passed in; UnreachableMarks and KeyChecks alone keep state between calls. For subnets,
 * route_limit finds one cut-off for the whole list, route_problem judges a single index against it
 * and the relays, and routed_subnets keeps the indexes without a problem. The describing functions
 * turn such results, the links' views and quorvel-net's reports into what the person reads.
 */
#include "network/routes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/ed25519.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::network {

namespace {

constexpr std::string_view relays_unknown = "the addresses of the Quorvel network's relays are not known yet";
constexpr std::string_view relay_inside = "a relay of the Quorvel network is in it, which has to be reached directly";
constexpr std::string_view too_many = "there are too many, or they are too large";
// Used as a format string with the exit's name as its one argument. It is parsed at run time, so a
// second placeholder would throw there instead of failing the build.
constexpr std::string_view no_rule_for_exit =
    "no rule lets this device leave through {}, or an admin has not approved it; internet traffic stops until you "
    "choose another exit or turn it off";
constexpr std::string_view no_exit =
    "no exit can be used: an admin has to approve one and a rule has to name this device; internet traffic stops "
    "until then, or until you turn it off";
constexpr std::string_view exit_silent = "the exit does not answer now; internet traffic stops until it does";
constexpr std::string_view net_unreached =
    "quorvel-net does not answer, and its kill switch stops internet traffic until it runs again";
constexpr std::string_view net_unreached_open =
    "quorvel-net does not answer, so internet traffic leaves this computer directly until it runs again";
constexpr std::string_view being_set_up = "it is being set up";
constexpr std::string_view machine_unreachable = "its machine cannot be reached now";

bool within(const proto::Subnet& s, std::string_view base, unsigned length) {
  const auto b = *proto::IpAddr::parse(base);
  return s.address.is_v4() == b.is_v4() && s.length >= length &&
         proto::cut_address(s.address, length) == proto::cut_address(b, length);
}

bool private_v4(const proto::Subnet& s) {
  return within(s, "10.0.0.0", 8) || within(s, "172.16.0.0", 12) || within(s, "192.168.0.0", 16) ||
         within(s, "100.64.0.0", 10);
}

// Names of different length are unequal, since std::equal gets both ends. Bytes outside A to Z are
// compared as they are, whatever the locale.
bool same_ascii_folded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

ExitRouting exit_routing(const ExitSetting& setting, const std::vector<proto::IpAddr>& keep_outside) {
  // Choosing no exit withdraws the kill switch too, also while the exit-on
  // marker still waits for quorvel-net to confirm exactly that.
  if (std::holds_alternative<ExitOff>(setting.choice)) return ExitRouting{};
  // The keep-outside list and the LAN setting count only here. While off both stay at their
  // defaults, so a change in them does not make two off values differ.
  return ExitRouting{ExitRouting::Kind::routed, keep_outside, setting.lan};
}

std::optional<ip::ExitChoice> exit_choice_for(const ExitRouting& routing) {
  switch (routing.kind) {
    case ExitRouting::Kind::off:
      return std::nullopt;
    case ExitRouting::Kind::routed:
      return ip::ExitChoice{routing.lan, routing.keep_outside};
  }
  // Reached only by a value outside the enum, which counts as off.
  return std::nullopt;
}

bool UnreachableMarks::mark(const proto::IpAddr& address, SteadyTime now) {
  auto it = until_.find(address);
  if (it == until_.end()) {
    // Only a new address is refused when the table is full; one already in it gets a fresh 60 s.
    // Passed marks take up room until drop_passed removes them.
    if (until_.size() >= max_unreachable_marks) return false;
    it = until_.emplace(address, SteadyTime{}).first;
  }
  it->second = now + unreachable_mark_time;
  return true;
}

bool UnreachableMarks::reachable(const proto::IpAddr& address, SteadyTime at) const {
  auto it = until_.find(address);
  // The end is exclusive: a mark made at second 100 no longer holds at second 160.
  return it == until_.end() || it->second <= at;
}

void UnreachableMarks::drop_passed(SteadyTime now) {
  // Uses the same boundary as reachable, so dropping an entry does not change the answer for `now`
  // or later.
  std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
}

bool network_unreachable_message(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return false;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    // The low four bits give the IPv4 header's length in 32-bit words: 5 means 20 bytes, and
    // options make it longer.
    const std::size_t header = (packet[0] & 0x0F) * 4u;
    // The size check must come before the indexed reads, which need the two bytes after the
    // header. Protocol 1 is ICMP, and type 3 with code 0 is "network unreachable".
    return header >= 20 && packet.size() >= header + 2 && packet[9] == 1 && packet[header] == 3 &&
           packet[header + 1] == 0;
  }
  // IPv6 has a fixed header of 40 bytes, so type and code are at 40 and 41. Only a packet whose
  // first next-header field is 58, ICMPv6, matches; extension headers are not followed.
  return version == 6 && packet.size() >= 42 && packet[6] == 58 && packet[40] == 1 && packet[41] == 0;
}

bool subnets_used(SubnetChoice choice, bool by_default) {
  switch (choice) {
    case SubnetChoice::on: return true;
    case SubnetChoice::off: return false;
    case SubnetChoice::not_chosen: return by_default;
  }
  return by_default;
}

// Counts routes from the start and stops at the first that breaks a limit. Later routes are then
// out too, even small ones, so the result is a cut-off index rather than a selection.
std::size_t route_limit(std::span<const SubnetRoute> routes) {
  // 2^24 addresses are one /8, and 2^98 below are one /30 of IPv6.
  constexpr std::uint64_t most_v4 = std::uint64_t{1} << 24;
  constexpr unsigned __int128 most_v6 = static_cast<unsigned __int128>(1) << 98;
  std::uint64_t v4 = 0;
  unsigned __int128 v6 = 0;
  std::size_t n = 0;
  for (const auto& route : routes) {
    if (n == max_subnet_routes) break;
    const auto& s = route.subnet;
    if (s.address.is_v4()) {
      // A public /16 adds 65536, so 256 of them fill the /8 exactly and still fit, while one more
      // stops the count. Private subnets add nothing here but still count towards the 200 routes.
      if (!private_v4(s)) v4 += std::uint64_t{1} << (32 - std::min<unsigned>(s.length, 32));
      if (v4 > most_v4) break;
    } else {
      if (!within(proto::Subnet{s.address, 128}, "fc00::", 7)) {
        v6 += static_cast<unsigned __int128>(1) << (128 - std::min<unsigned>(s.length, 128));
      }
      if (v6 > most_v6) break;
    }
    ++n;
  }
  return n;
}

// `limit` must be route_limit of the same list, and `index` must lie within it. Unknown relays
// come first, so no route passes until the addresses are published; a relay inside is named before
// the limits are.
std::optional<std::string> route_problem(std::span<const SubnetRoute> routes, std::size_t index, std::size_t limit,
                                         const RelayAddresses& relays) {
  if (!relays) return std::string(relays_unknown);
  const auto& subnet = routes[index].subnet;
  if (std::any_of(relays->begin(), relays->end(), [&](const proto::IpAddr& a) { return subnet.contains(a); })) {
    return std::string(relay_inside);
  }
  if (index >= limit) return std::string(too_many);
  return std::nullopt;
}

std::vector<proto::Subnet> routed_subnets(std::span<const SubnetRoute> routes, bool used,
                                          const RelayAddresses& relays) {
  std::vector<proto::Subnet> out;
  if (!used) return out;
  const std::size_t limit = route_limit(routes);
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // A route refused for a relay inside it has still used up its share of the limits, as
    // route_limit does not look at relays.
    if (!route_problem(routes, i, limit, relays)) out.push_back(routes[i].subnet);
  }
  return out;
}

std::optional<proto::EndpointId> choose_exit(const ExitChoosing& in) {
  if (std::holds_alternative<ExitOff>(in.choice)) return std::nullopt;
  // A named exit is returned even while in back-off, and when it is not offered the answer is
  // none: traffic is not moved to a machine the person did not name.
  if (const auto* named = std::get_if<ExitMachine>(&in.choice)) {
    for (const auto& id : in.offers) {
      const auto name = in.name_of(id);
      if (name && same_ascii_folded(*name, named->name)) return id;
    }
    return std::nullopt;
  }
  if (in.offers.empty()) return std::nullopt;
  // Staying with the current exit avoids needless switching: with offers A and B and A in
  // back-off, B is chosen, and B stays when A recovers.
  if (in.current && std::find(in.offers.begin(), in.offers.end(), *in.current) != in.offers.end() &&
      !in.in_backoff(*in.current)) {
    return in.current;
  }
  for (const auto& id : in.offers) {
    if (!in.in_backoff(id)) return id;
  }
  // With each offer in back-off, the first is still chosen, so that there is an exit to try.
  return in.offers.front();
}

RunningExit describe_exit_state(const ExitDescribing& in) {
  RunningExit out;
  for (const auto& id : in.offers) {
    if (auto name = in.name_of(id)) out.machines.push_back(std::move(*name));
  }
  LinkView link = LinkView::none;
  std::optional<std::string> name;
  if (in.current) {
    name = in.name_of(*in.current);
    link = in.link_of(*in.current);
  }
  std::optional<std::string> net_problem = in.net ? in.net->problem : std::nullopt;
  // Comes before the other cases and returns early, because quorvel-net's last report cannot be
  // relied on while it is out of reach. With the exit off and no kill switch marked, its absence
  // changes nothing for the exit and is not reported.
  if (in.net_unreached && (in.kill_switch_marked || !std::holds_alternative<ExitOff>(in.setting.choice))) {
    out.problem = std::string(in.kill_switch_marked ? net_unreached : net_unreached_open);
    out.blocked = in.kill_switch_marked;
    return out;
  }
  if (std::holds_alternative<ExitOff>(in.setting.choice)) {
    out.through = name;
    // Also covers a current exit whose name is not known, not just the lack of one.
    out.problem = net_problem;
  } else if (!name) {
    if (const auto* named = std::get_if<ExitMachine>(&in.setting.choice)) {
      out.problem = fmt::format(fmt::runtime(no_rule_for_exit), named->name);
    } else {
      out.problem = std::string(no_exit);
    }
  } else if (link == LinkView::no_answer) {
    // Still the chosen exit, but nothing leaves through it now: the kill
    // switch holds the traffic.
    out.problem = std::string(exit_silent);
  } else {
    out.through = name;
    out.problem = net_problem;
  }
  out.routed = in.net && in.net->routed;
  // The report counts once there is one; until then the mark tells. `routed` has no such fallback
  // and stays false without a report.
  out.blocked = in.net ? in.net->blocked : in.kill_switch_marked;
  return out;
}

bool exit_marker_done(const ExitSetting& setting, const std::optional<ip::net_message::ExitState>& net) {
  // Without a report the answer is false: silence from quorvel-net is no confirmation, and the
  // marker has to stay.
  return std::holds_alternative<ExitOff>(setting.choice) && setting.exit_on && net && !net->routed && !net->blocked;
}

ip::SubnetEntry describe_subnet_route(const RouteDescribing& in) {
  ip::SubnetEntry out;
  out.subnet = in.route.subnet;
  std::optional<proto::EndpointId> shown;
  // Holds only if each machine has a valid key and gave no answer; one machine with another state
  // clears it.
  bool unreachable = true;
  for (const auto& id : in.route.machines) {
    const bool valid = crypto::is_valid_public_key(id);
    // An invalid key is sorted out first, so link_of is not asked about it.
    const LinkView link = valid ? in.link_of(id) : LinkView::none;
    if (!valid || link != LinkView::no_answer) unreachable = false;
    if (!valid) continue;
    if (!shown && link == LinkView::connected) shown = id;
  }
  // The first connected machine is shown, else simply the first in the rules' order.
  if (!shown && !in.route.machines.empty()) shown = in.route.machines.front();
  if (shown) out.text = in.name_of(*shown).value_or("");
  // While subnets are not used, the entry carries just the subnet and the machine's name, without
  // a reason.
  if (!in.used) return out;
  if (in.reported && in.reported->except) {
    out.second = fmt::format("{}/{}", in.reported->except->address.to_string(), in.reported->except->length);
  }
  // The first reason that applies wins: the engine's own, then a report still to come, then
  // quorvel-net's problem, and the machine's link last.
  if (in.problem) {
    out.first = in.problem;
  } else if (!in.reported) {
    out.first = std::string(being_set_up);
  } else if (in.reported->problem) {
    out.first = std::visit(
        [](const auto& p) -> std::string {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, ip::route_problem::ReachedOtherwise>) {
            return fmt::format("this computer reaches {}/{} in another way already, and that counts",
                               p.network.address.to_string(), p.network.length);
          } else if constexpr (std::is_same_v<P, ip::route_problem::NameServerInside>) {
            return fmt::format("{} is in it, where this computer asks for names and which it has to reach directly",
                               p.address.to_string());
          } else {
            return "this computer's settings could not be changed";
          }
        },
        *in.reported->problem);
  } else if (unreachable) {
    out.first = std::string(machine_unreachable);
  }
  return out;
}

bool KeyChecks::valid(const proto::EndpointId& id) {
  // The false is a placeholder, replaced at once for a new key. Bad keys are remembered as well,
  // so a repeated one costs no second check.
  auto [it, added] = known_.try_emplace(id, false);
  if (added) {
    it->second = crypto::is_valid_public_key(id);
    // Not reset by clear(), so it keeps counting across maps.
    ++checked_;
  }
  return it->second;
}

}  // namespace quorvel::network
