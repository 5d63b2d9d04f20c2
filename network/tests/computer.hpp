#pragma once
// quorvel-network on a computer of its own, for the tests that need one: a
// network namespace with the real `quorvel-net run` of this build, reached
// from the test world's control plane (in another namespace) over a veth.
// Needs root.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/world.hpp"
#include "mesh/control/service_pipe.hpp"
#include "mesh/network_map_cache.hpp"
#include "net/tests/helper_world.hpp"
#include "network/tests/service_status.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::network::testing {

namespace fs = std::filesystem;
using namespace quorvel::testing;

using p2p::testing::InNamespace;

// A world whose control plane is reached at `address` (a veth's), without a
// relay: the computers reach it from namespaces of their own.
inline WorldOptions world_at(const std::string& address) {
  WorldOptions options;
  options.relay = false;
  p2p::EndpointOptions control;
  control.bind = must(p2p::SocketAddr::parse(address + ":0"));
  options.control_endpoint = control;
  return options;
}

// The world's control plane and relay on the router, as machines have them.
inline WorldOptions with_relay_at(const std::string& address) {
  WorldOptions options = world_at(address);
  options.relay = true;
  options.relay_address = address;
  return options;
}

// quorvel-network of this build in the namespace of `at`, on its quorvel-net.
struct ComputerService {
  TempDir dir;
  fs::path pipe = dir / "pipe";
  fs::path state = dir / "state";
  std::unique_ptr<Program> program;
  mesh::ServicePipe client{pipe.string(), nullptr};
  std::map<std::string, std::string> env{{"QUORVEL_DEVICE_NAME", "laptop"}};
};

// Starts the service (again, after it stopped) in the namespace of `at`;
// whether it answers on its pipe.
inline Task<bool> start_service(const net::testing::HelperWorld& at, ComputerService& service) {
  service.program = std::make_unique<Program>(
      service.dir.path(),
      std::vector<std::string>{"netns", "exec", at.ns().name(), program_path("quorvel-network").string(),
                               "--state-dir", service.state.string(), "--pipe", service.pipe.string(), "--net-pipe",
                               at.pipe().string()},
      service.env, "/usr/sbin/ip");
  auto any = [](const mesh::ServiceStatus&) { return true; };
  auto started = co_await status_when(service.client, any);
  if (!started) ADD_FAILURE() << "the service does not answer: " << service.program->err();
  co_return started.has_value();
}

// Starts the service as "laptop" and joins it with a ticket of `n`; the
// status the join answered, or none after a failure of the test.
inline Task<std::optional<mesh::ServiceStatus>> start_and_join(World& n, const net::testing::HelperWorld& at,
                                                        ComputerService& service) {
  const bool started = co_await start_service(at, service);
  if (!started) co_return std::nullopt;
  const std::string ticket = World::text_of(n.ticket(proto::DeviceKind::Client, proto::Role::Member));
  const ip::NetworkServiceRequest join = ip::service_request::Join{ticket};
  auto joined = co_await mesh::ask_service_checked(service.client, join);
  if (!joined || !*joined) {
    ADD_FAILURE() << (joined ? std::string("no answer") : joined.error().text()) << "\n" << service.program->err();
    co_return std::nullopt;
  }
  co_return **joined;
}

inline const proto::Peer* peer_in(const proto::Map& map, const proto::EndpointId& id) {
  for (const auto& p : map.peers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The computer's namespace behind a router's, on a /30 of its own made of
// this process's id: the router at `subnet` + "1", the computer at + "2".
struct RoutedComputer {
  // `resolv_conf`: the computer's own name settings.
  explicit RoutedComputer(const std::string& resolv_conf = "nameserver 192.0.2.53\n") : computer("pc", resolv_conf) {
    const int pid = ::getpid();
    subnet = "10." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + ".";
    p2p::testing::link(router, "r0", subnet + "1/30", computer.ns(), "eth0", subnet + "2/30");
  }
  std::string subnet;
  p2p::testing::Netns router{"router"};
  net::testing::HelperWorld computer;
};

// What quorvel-net may change in `computer`, once the kernel finished the
// link-local addresses of its links (eth0, and lan1 where a test gives it
// one), which bring their routes only then: later only what the service and
// quorvel-net do differs from it.
inline std::string settled_snapshot(const net::testing::HelperWorld& computer) {
  net::testing::eventually([&] {
    return computer.in_ns("ip -6 route show dev eth0").find("fe80::/64") != std::string::npos &&
           computer.in_ns("ip -6 addr show tentative").find("tentative") == std::string::npos;
  });
  return computer.snapshot();
}

// The network map the computer's service kept, once it holds machine `id`
// with a private IPv4 address; none when it does not within 30 seconds.
inline Task<std::optional<proto::Map>> map_holding(const World& n, const ComputerService& service,
                                                   const proto::EndpointId& id) {
  for (int i = 0; i < 300; ++i) {
    auto map = mesh::read_network_map(service.state, n.control_id());
    if (map && peer_in(*map, id) && peer_in(*map, id)->v4) co_return map;
    co_await real_clock().sleep(std::chrono::milliseconds(100));
  }
  co_return std::nullopt;
}

}  // namespace quorvel::network::testing
