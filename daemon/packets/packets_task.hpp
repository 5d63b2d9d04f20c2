#pragma once
// The packets task of `quorveld run`: started once for a machine in a
// network, it keeps the packet path's state current and carries the packets
// that programs on this machine send.
//
//   pipe link      to quorvel-net (mesh/ip/network_link.hpp) with this
//                  machine's adapter settings, from the map and the rules
//   map follower   the network map (mesh/names/map_follower.hpp), told whether this
//                  machine can be reached (the pipe link is ready)
//   authorities    the network's HTTPS authorities while this computer
//                  trusts them (the `https/trust` choice); the list goes
//                  empty when the machine leaves or is removed, which makes
//                  quorvel-net forget them
//
// A change of the access rules recomputes the addresses and routes and
// takes lost rights away at once; every 60 seconds idle flows and links go.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/packets/packet_path.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view default_net_pipe = "/run/quorvel-net/pipe";

struct PacketsStart {
  Packets packets;
  mesh::RulesClient client;
  std::shared_ptr<mesh::rules::Keeper> keeper;
  std::string pipe{default_net_pipe};
  std::optional<std::filesystem::path> state_dir;
  // Where the pipe link and the private links' readers run (a lane of the
  // run time); none: where the packets task runs.
  boost::asio::io_context* lane = nullptr;
};

// Starts the packets task and its helpers in `tasks`.
void start_packets_task(TaskGroup& tasks, PacketsStart start);

}  // namespace quorvel::daemon
