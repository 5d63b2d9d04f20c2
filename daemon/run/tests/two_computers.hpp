#pragma once
// Two computers with addresses of their own for the programs of a test:
// network namespaces "home" (10.61.1.2) and "away" (10.61.2.2), each on a
// link of its own to a third one where the test and its world run (the
// control plane and its relay at 10.61.1.1, reached from away through its
// link's 10.61.2.1). Needs root.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/world/world.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::daemon::testing {

struct TwoComputers {
  TwoComputers() {
    p2p::testing::link(world, "rh", "10.61.1.1/24", home, "eth0", "10.61.1.2/24");
    p2p::testing::link(world, "ra", "10.61.2.1/24", away, "eth0", "10.61.2.2/24");
    home.sh("ip route add default via 10.61.1.1");
    away.sh("ip route add default via 10.61.2.1");
  }
  // The launcher that starts a program on the computer `ns`.
  static std::vector<std::string> on(const p2p::testing::Netns& ns) {
    return {"/usr/sbin/ip", "netns", "exec", ns.name()};
  }
  // The world's control plane, relay and devices on the address both
  // computers reach.
  static quorvel::testing::WorldOptions world_options() {
    quorvel::testing::WorldOptions options;
    p2p::EndpointOptions at;
    at.bind = *p2p::SocketAddr::parse("10.61.1.1:0");
    options.control_endpoint = at;
    options.device_endpoint = at;
    options.relay_address = "10.61.1.1";
    return options;
  }
  // `quorveld run` on the state folder `state` (a copy, say), on the
  // computer `ns`.
  static std::unique_ptr<quorvel::testing::Program> run_quorveld(const std::filesystem::path& state,
                                                                 const p2p::testing::Netns& ns) {
    auto [name, command] = launched("quorveld", {"--state-dir", state.string(), "run"}, on(ns));
    return std::make_unique<quorvel::testing::Program>(
        state.parent_path(), std::move(command), std::map<std::string, std::string>{{"SPDLOG_LEVEL", "\x01unset"}},
        name);
  }
  p2p::testing::Netns world{"tw"}, home{"th"}, away{"ta"};
};

}  // namespace quorvel::daemon::testing
