#pragma once
// `quorvel-control run` as a process beside the one test world: its commands
// on its state folder, its start and its end, and the waits and the devices
// of the tests that reach the program by its UDP port alone.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/tests/program.hpp"
#include "control/world/world.hpp"
#include "mesh/join_ticket.hpp"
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

// The world beside the program: no network (the program makes its own) and
// no relay (devices reach the program by its UDP port).
inline WorldOptions beside_the_program() {
  WorldOptions options;
  options.network = "";
  options.relay = false;
  return options;
}

// The program on one state folder, its commands and its server run from
// `dir`, logging as they do for a person at a terminal.
struct ControlFolder {
  std::filesystem::path dir;
  std::filesystem::path state;

  Ran command(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--state-dir", state.string()});
    return run(dir, std::move(args), {{"SPDLOG_LEVEL", "\x01unset"}});
  }
  Program server() const {
    return Program(dir, {"--state-dir", state.string(), "run"}, {{"SPDLOG_LEVEL", "\x01unset"}});
  }
};

// The join ticket on the first line that a command printed; a command that
// failed fails the test.
inline Result<mesh::JoinTicket> ticket_of(const Ran& printed) {
  EXPECT_EQ(printed.status, 0) << printed.err;
  return mesh::decode_join_ticket(printed.out.substr(0, printed.out.find('\n')));
}

// The UDP port of the server once it has started and bound one; 0 when it
// did not within the guard.
inline Task<std::uint16_t> serving_port(const Program& server) {
  if (!server.wait_for_lines(3)) ADD_FAILURE() << server.out() << server.err();
  std::uint16_t port = 0;
  if (!server.running()) co_return port;
  (void)co_await eventually([&] {
    const auto ports = p2p::testing::udp_ports_of(server.pid());
    if (ports.size() == 1) port = *ports.begin();
    return port != 0;
  });
  co_return port;
}

// The server asked to end as its unit asks it, and ended well.
inline Task<void> stop_server(Program& server) {
  server.signal(SIGTERM);
  const bool ended = co_await eventually([&] { return !server.running(); });
  EXPECT_TRUE(ended);
  EXPECT_EQ(server.wait(), 0) << server.err();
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

}  // namespace quorvel::testing
