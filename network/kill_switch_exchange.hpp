#pragma once
// The short exchange with quorvel-net that withdraws the exit when no
// private network runs, on a connection of its own to quorvel-net's pipe:
//
//   service -> net   Introduce { version 3, role Client }   00 03 01 00 03 01
//   service -> net   UseExit (none)                         00 02 01 05 00
//   service -> net   UseAddresses (none)                    00 02 01 01 00
//   net -> service   PipeVersion(3), then reports until an ExitState with
//                    neither exit routes nor the kill switch in force
//
//   NetPipeMessage   0 PipeVersion(u16)   1 AdapterState   2 PipeRefusal(text)
//                    3 (none)   4 RouteList([Route])   5 ExitState(routed, blocked, problem?)
//
// Only version 3 is spoken here; raw frames and the other reports are skipped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/service_pipe.hpp"
#include "proto/address.hpp"
#include "proto/record.hpp"

namespace quorvel::network {

inline constexpr std::uint16_t net_pipe_version = 3;

namespace net_message {
struct PipeVersion {
  std::uint16_t version = 0;
  QV_TUPLE(PipeVersion, version)
};
struct AdapterState {
  std::optional<proto::Ipv4Addr> here;
  bool names = false;
  std::vector<std::string> problems;
  std::optional<mesh::AdapterMachine> machine;
  QV_RECORD(AdapterState, here, names, problems, machine)
};
struct PipeRefusal {
  std::string text;
  QV_TUPLE(PipeRefusal, text)
};
struct Unused {
  QV_RECORD(Unused)
};
namespace route_problem {
struct ReachedOtherwise {
  proto::Subnet network;
  QV_TUPLE(ReachedOtherwise, network)
};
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
  std::optional<proto::Subnet> except;
  QV_RECORD(Route, subnet, problem, except)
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

using NetPipeMessage = std::variant<net_message::PipeVersion, net_message::AdapterState, net_message::PipeRefusal,
                                    net_message::Unused, net_message::RouteList, net_message::ExitState>;

// No time limit of its own: the caller bounds it.
Task<Result<void>> kill_switch_off_exchange(const std::filesystem::path& net_pipe);

}  // namespace quorvel::network
