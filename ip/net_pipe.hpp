#pragma once
// The privileged helper's network pipe /run/quorvel-net/pipe, served by
// `quorvel-net run`. Its callers are the daemon (role Machine) and the network
// service (role Client); frames are the pipe frames of ip/wire.hpp: kind 0
// carries one IP packet (to the tunnel device, or read from it), kind 1 one
// message in the body encoding.
//
//   caller -> net   Introduce { version, role }          first, within 10 s
//   net -> caller   PipeVersion(v)                       v = the caller's version for 1 to 3,
//                                                        else 3, and then the end of the connection
//   caller -> net   UseAddresses, UseNames, UseNetworks,  whenever what the caller wants changes
//                   UseExit, UseAuthorities, StrictSubnetMode
//   net -> caller   AdapterState, RouteList, ExitState    what is in force after each change
//   net -> caller   PipeRefusal(text)                    a request it refuses; the connection ends
//   net -> caller   Ping          caller -> net   Pong   liveness, every 20 s
//   either          kind-0 frames                        packets between the tunnel and the caller
//
// CallerMessage, by variant index:
//   0 Introduce        version (u16), role (CallerRole: 0 Machine, 1 Client)
//   1 UseAddresses     optional AdapterSettings: the caller's addresses on the tunnel
//                      (absent: none); marker 0, or 1 and range_v4(4) range_v6(16) ipv4?(4) ipv6(16) flag
//   2 Pong
//   3 UseNames         all_names, names[], search_domains[]: what this computer asks the
//                      private network's name server (Client only)
//   4 UseNetworks      Subnet[]: subnets routed into the tunnel (Client only)
//   5 UseExit          optional ExitChoice { lan, bypass[] }: internet traffic into the tunnel,
//                      the kill switch on, `bypass` still reached directly and, with `lan`,
//                      this computer's own networks too (absent: both off; Client only)
//   6 UseAuthorities   byte strings: the network's HTTPS authorities (DER) that this computer
//                      trusts while the caller is connected (version 2 and later)
//   7 StrictSubnetMode bool: the routed subnets are reached through the tunnel only, never
//                      by another road (version 3 and later; Client only)
//
// NetMessage, by variant index:
//   0 PipeVersion      u16
//   1 AdapterState     here? (the /20 block the network's IPv4 addresses use on this
//                      computer), names (the name settings are in force), problems[],
//                      machine? (the caller's own addresses on the tunnel)
//   2 PipeRefusal      text
//   3 Ping
//   4 RouteList        Route[]: one per subnet of UseNetworks, with its problem or the
//                      part of it that stays outside the tunnel
//   5 ExitState        routed (internet routes into the tunnel are in force), blocked (the
//                      kill switch is in force), problem? (a change that failed)
//
// The exit routes need the tunnel device and go with it; the kill switch stays
// until a Client withdraws it (UseExit absent) or the helper's journal is
// undone, also while no caller is connected and across a crash of the helper.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/address.hpp"
#include "proto/body.hpp"
#include "proto/ip_addr.hpp"
#include "proto/record.hpp"
#include "ip/wire.hpp"

namespace quorvel::ip {

// The version a caller introduces itself with, and the oldest one that the
// helper still speaks.
inline constexpr std::uint16_t net_pipe_version = 3;
inline constexpr std::uint16_t oldest_net_pipe_version = 1;
// What each end lets wait in its sending direction of the pipe. The other
// end takes packets in turns, and on a busy computer a turn can come many
// milliseconds late; the system's usual 208 KiB is 160 full packets, a
// millisecond of a fast stream, and past that the sender's queue fills and
// drops. 4 MiB holds a late turn's worth of a stream of some Gbit/s.
inline constexpr int net_pipe_send_buffer_bytes = 4 * 1024 * 1024;

QV_ENUM(CallerRole, Machine, Client)

// What the tunnel adapter should carry for one caller.
struct AdapterSettings {
  // The first address of the network's IPv4 block (a /20).
  proto::Ipv4Addr range_v4;
  // The network's IPv6 prefix (its first 6 octets, a /48).
  proto::Ipv6Addr range_v6;
  std::optional<proto::Ipv4Addr> ipv4;
  proto::Ipv6Addr ipv6;
  bool flag = true;
  QV_RECORD(AdapterSettings, range_v4, range_v6, ipv4, ipv6, flag)
};

struct ExitChoice {
  // This computer's own networks stay reached directly.
  bool lan = false;
  // Addresses that are always reached directly (the relays, the exit itself).
  std::vector<proto::IpAddr> bypass;
  QV_RECORD(ExitChoice, lan, bypass)
};

namespace caller_message {
struct Introduce {
  std::uint16_t version = net_pipe_version;
  CallerRole role = CallerRole::Machine;
  QV_RECORD(Introduce, version, role)
};
struct UseAddresses {
  std::optional<AdapterSettings> settings;
  QV_TUPLE(UseAddresses, settings)
};
struct Pong {
  QV_RECORD(Pong)
};
struct UseNames {
  bool all_names = false;
  std::vector<std::string> names;
  std::vector<std::string> search_domains;
  QV_RECORD(UseNames, all_names, names, search_domains)
};
struct UseNetworks {
  std::vector<proto::Subnet> subnets;
  QV_TUPLE(UseNetworks, subnets)
};
struct UseExit {
  std::optional<ExitChoice> exit;
  QV_TUPLE(UseExit, exit)
};
struct UseAuthorities {
  std::vector<std::vector<std::uint8_t>> certificates;
  QV_TUPLE(UseAuthorities, certificates)
};
struct StrictSubnetMode {
  bool on = false;
  QV_TUPLE(StrictSubnetMode, on)
};
}  // namespace caller_message

using CallerMessage =
    std::variant<caller_message::Introduce, caller_message::UseAddresses, caller_message::Pong,
                 caller_message::UseNames, caller_message::UseNetworks, caller_message::UseExit,
                 caller_message::UseAuthorities, caller_message::StrictSubnetMode>;

// The addresses a caller has on the tunnel device.
struct AdapterMachine {
  std::optional<proto::Ipv4Addr> v4;
  proto::Ipv6Addr v6;
  QV_TUPLE(AdapterMachine, v4, v6)
};

namespace route_problem {
// This computer reaches that network another way already.
struct ReachedOtherwise {
  proto::Subnet network;
  QV_TUPLE(ReachedOtherwise, network)
};
// A name server of this computer lies inside the subnet.
struct NameServerInside {
  proto::IpAddr address;
  QV_TUPLE(NameServerInside, address)
};
struct SettingsFailed {
  QV_RECORD(SettingsFailed)
};
}  // namespace route_problem
using RouteProblem =
    std::variant<route_problem::ReachedOtherwise, route_problem::NameServerInside, route_problem::SettingsFailed>;

struct Route {
  proto::Subnet subnet;
  std::optional<RouteProblem> problem;
  // The part of the subnet that stays outside the tunnel.
  std::optional<proto::Subnet> except;
  QV_RECORD(Route, subnet, problem, except)
};

namespace net_message {
struct PipeVersion {
  std::uint16_t version = 0;
  QV_TUPLE(PipeVersion, version)
};
struct AdapterState {
  std::optional<proto::Ipv4Addr> here;
  bool names = false;
  std::vector<std::string> problems;
  std::optional<AdapterMachine> machine;
  QV_RECORD(AdapterState, here, names, problems, machine)
};
struct PipeRefusal {
  std::string text;
  QV_TUPLE(PipeRefusal, text)
};
struct Ping {
  QV_RECORD(Ping)
};
struct RouteList {
  std::vector<Route> routes;
  QV_TUPLE(RouteList, routes)
};
struct ExitState {
  bool routed = false;
  bool blocked = false;
  std::optional<std::string> problem;
  QV_RECORD(ExitState, routed, blocked, problem)
};
}  // namespace net_message

using NetMessage = std::variant<net_message::PipeVersion, net_message::AdapterState, net_message::PipeRefusal,
                                net_message::Ping, net_message::RouteList, net_message::ExitState>;

using CallerItem = PipeItem<CallerMessage>;
using NetItem = PipeItem<NetMessage>;

// The oldest version that carries each message a caller may send.
std::uint16_t first_version_of(const CallerMessage& message);

}  // namespace quorvel::ip
