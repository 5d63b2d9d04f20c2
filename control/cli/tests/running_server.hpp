#pragma once
// `quorvel-control run` as a process beside the one test world: the waits
// and the devices of the tests that reach the program by its UDP port alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/tests/program.hpp"
#include "control/world/world.hpp"
#include "p2p/tests/junk_initials.hpp"

namespace quorvel::testing {

// Until `pred` holds, checked every 20 ms; false after the world's guard.
inline Task<bool> eventually(std::function<bool()> pred) {
  const auto until = std::chrono::steady_clock::now() + hang_guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await p2p::testing::sleep_ms(20);
  }
  co_return true;
}

// A device without a relay, which reaches the server only by its UDP port.
inline WorldDevice direct_device(World& world, const std::filesystem::path& state) {
  WorldDevice d;
  d.endpoint = p2p::testing::must(
      p2p::Endpoint::bind(world.executor(), crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
  world.adopt(d.endpoint);
  d.state = state;
  return d;
}

// The UDP port of the running program, once it has bound one; 0 when it
// did not within the guard.
inline Task<std::uint16_t> udp_port_of(const Program& server) {
  std::uint16_t port = 0;
  (void)co_await eventually([&] {
    const auto ports = p2p::testing::udp_ports_of(server.pid());
    if (ports.size() == 1) port = *ports.begin();
    return port != 0;
  });
  co_return port;
}

}  // namespace quorvel::testing
